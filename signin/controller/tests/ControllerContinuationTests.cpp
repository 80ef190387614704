// The controller's continuation after a workflow, the post-spinner continuation, jump URLs, access-token
// requests and authorisation results, on a scripted library.
#include <json/reader.h>
#include <json/value.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "signin/controller/MockedWorkflows.h"
#include "signin/services/VekLibFactory.h"
#include "support/ControllerFixture.h"
#include "support/TokenEntry.h"

namespace zubro::vekcontroller::test {
namespace {

using zubro::vek::GetTyxAccessTokenApiResult;
using zubro::vek::GetVekProfileResult;
using zubro::vek::ProcessAuthResultApiResult;
using zubro::vek::WorkflowEntity;
using zubro::vek::WorkflowResult;

constexpr const char* kSecretToken = "at-Zq93-secret";

std::string TokenAnswer() { return std::string(R"({"access_token":")") + kSecretToken + R"(","expires_in":3600})"; }

const char* kJumpWorkflow =
    R"({"id":"TYX_JUMP","instanceId":"inst-317","type":"EMBEDDED_BROWSER_WORKFLOW","version":"1",)"
    R"("entryUrl":"https://id.example.test/page"})";

WorkflowResult Finished(const std::string& instanceId, const std::string& response) {
  return WorkflowResult("wf-result", instanceId, "1", "EMBEDDED_BROWSER_WORKFLOW", response);
}

std::unique_ptr<WorkflowEntity> Entity(const std::string& json) {
  bool ok = false;
  auto entity = WorkflowEntity::FromJsonString(json, ok);
  EXPECT_TRUE(ok) << json;
  return entity;
}

std::string Member(const std::string& json, const char* name) {
  Json::Value root;
  std::istringstream in(json);
  Json::CharReaderBuilder builder;
  std::string errors;
  if (!Json::parseFromStream(builder, in, &root, &errors) || !root.isObject()) return "<unparsable>";
  return root.isMember(name) ? root[name].asString() : "<absent>";
}

class ControllerContinuationTest : public ControllerFixture {
 protected:
  void MakeWithTokens() {
    controller = std::make_unique<VekController>(zubro::vek::VekAppLibConfig{},
                                                 std::make_unique<TokenEntry>(script, tokens), clock);
  }
  void Ready() {
    MakeWithTokens();
    Init();
    Workflows();
    // The initial profile's answer (a 401 without workflow: data for request 2).
    ASSERT_TRUE(Eventually([&] { return recorder.Count('d', 2) + recorder.Count('w', 2) == 1; }));
  }
  std::string LibraryLog() {
    std::ifstream in(sandbox.home() + "/Library/Logs/Vek/VekClient_default.log", std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Calls seen for one request, in order.
  std::string CallsFor(unsigned long id) {
    std::string kinds;
    for (const auto& call : recorder.Calls()) {
      if (call.second == id) kinds.push_back(call.first);
    }
    return kinds;
  }
  std::shared_ptr<Request> RequestOf(unsigned long id) { return controller->RequestMap().GetRequest(id); }
  // Waits until the request's callbacks named in `calls` have all been seen.
  bool AwaitCalls(unsigned long id, const std::string& calls) {
    return Eventually([&] { return CallsFor(id).size() >= calls.size(); });
  }

  std::shared_ptr<TokenScript> tokens = std::make_shared<TokenScript>();
};

// A request whose runs record the run count they saw and the browser result they were handed.
struct RunLog {
  std::mutex mutex;
  std::vector<uint32_t> counts;
  std::vector<std::string> pending;
  size_t Size() {
    std::lock_guard<std::mutex> guard(mutex);
    return counts.size();
  }
};

TEST_F(ControllerContinuationTest, TheBrowsersResultDecidesHowTheRequestGoesOnByKind) {
  Ready();
  struct Case {
    int api;
    int kind;  // result kind: 1 profile, 2 access token, 6 authorisation
    const char* response;
    std::vector<uint32_t> counts;  // executeCount seen by each run
    const char* pending;           // the browser result the second run was handed ("" none)
    const char* callbacks;         // data callbacks told for the request, in order
  };
  const Case cases[] = {
      // A retry repeats the phase: the re-run sees the same executeCount and no browser result.
      {1, 1, "vek_lib://workflow_result?retry_request=true", {1, 1}, "", ""},
      // A window closed: the request's own callback, then the controller's; no further run.
      {1, 1, "abort:://retry_request=false", {1}, "", "rd"},
      {0, 1, "abort:://retry_request=false", {1}, "", "rd"},
      // A profile request continuing with a sign-out goes on with the mocked sign-out result.
      {0, 1, "vek_lib://workflow_result?trigger_code=signout_menu_click", {1, 2}, "signout_user_without_confirmation", ""},
      {12, 1, "https://cb.example.test/?code=c-1", {1, 2}, "wf-result", ""},
      // Access-token requests: only their own callback, and no mocked sign-out.
      {2, 2, "abort:://retry_request=false", {1}, "", "r"},
      {2, 2, "vek_lib://signout", {1, 2}, "wf-result", ""},
      {2, 2, "retry_request=true", {1, 1}, "", ""},
      // An asynchronous authorisation never runs again, whatever the response.
      {7, 6, "retry_request=true", {1}, "", "r"},
      {7, 6, "https://cb.example.test/?device_token=d", {1}, "", "r"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.api) + " " + c.response);
    auto log = std::make_shared<RunLog>();
    VekController* self = controller.get();
    auto body = [self, log](unsigned long id) {
      auto request = self->RequestMap().GetRequest(id);
      auto pending = request->TakePendingWorkflowResult();
      std::lock_guard<std::mutex> guard(log->mutex);
      log->counts.push_back(request->executeCount.load());
      log->pending.push_back(pending ? pending->GetId() : "");
    };
    unsigned long id = 0;
    if (c.kind == 1) id = controller->ExecuteRequest<GetVekProfileResult>(c.api, recorder.Make('r'), nullptr, body);
    if (c.kind == 2) id = controller->ExecuteRequest<GetTyxAccessTokenApiResult>(c.api, recorder.Make('r'), nullptr, body);
    if (c.kind == 6) id = controller->ExecuteRequest<ProcessAuthResultApiResult>(c.api, recorder.Make('r'), nullptr, body);
    ASSERT_TRUE(Eventually([&] { return log->Size() == 1; }));
    const std::string instance = "inst-" + std::to_string(++n);
    controller->RequestMap().AddWorkflowId(instance, id);
    controller->ContinueRequestAfterWorkflow(Finished(instance, c.response));
    ASSERT_TRUE(Eventually([&] { return log->Size() == c.counts.size(); }));
    std::lock_guard<std::mutex> guard(log->mutex);
    EXPECT_EQ(c.counts, log->counts);
    if (c.counts.size() > 1) {
      EXPECT_EQ(c.pending, log->pending[1]);
    }
    EXPECT_EQ(c.callbacks, CallsFor(id));
    EXPECT_EQ(c.counts.back(), RequestOf(id)->executeCount.load());
  }
  // A result whose instance id names no request changes nothing.
  const size_t before = recorder.Calls().size();
  controller->ContinueRequestAfterWorkflow(Finished("inst-unknown", "abort:://retry_request=false"));
  EXPECT_EQ(before, recorder.Calls().size());
}

TEST_F(ControllerContinuationTest, ASignInWorkflowRetriedRepeatsTheSignInQuery) {
  // The sign-in answers with its page; a retry asks again with the sign-in result, a continuation hands
  // the browser's result to the library.
  script->latest = [](const LatestCall&) {
    return Latest(401, R"({"id":"SIGNIN","instanceId":"inst-s","type":"SYSTEM_BROWSER_WORKFLOW"})", "", 0);
  };
  Ready();
  const unsigned long id = controller->SignInWithoutSpinner();
  ASSERT_TRUE(recorder.Await('w', id));
  const size_t first = script->LatestCalls();
  EXPECT_EQ("signin_user", script->Calls().back().workflowId);
  controller->ContinueRequestAfterWorkflow(Finished("inst-s", "vek_lib://workflow_result?retry_request=true"));
  ASSERT_TRUE(recorder.Await('w', id, 2));
  EXPECT_EQ(first + 1, script->LatestCalls());
  EXPECT_EQ("signin_user", script->Calls().back().workflowId);
  EXPECT_EQ(1u, RequestOf(id)->executeCount.load());
  EXPECT_EQ(0u, recorder.Count('d', id));

  StorePrincipal("device-token-1");
  controller->ContinueRequestAfterWorkflow(Finished("inst-s", "https://cb.example.test/?code=c-1"));
  ASSERT_TRUE(recorder.Await('w', id, 3));
  EXPECT_EQ("wf-result", script->Calls().back().workflowId);
  EXPECT_EQ(2u, RequestOf(id)->executeCount.load());
}

// The installer's workflow callback reads the workflow at once, on the request thread that holds the
// profile lock; a profile request's workflow read elsewhere while no profile is usable sends its usage
// event.
TEST_F(ControllerContinuationTest, AWorkflowCallbackReadsItsWorkflowAtOnce) {
  const std::string page = R"({"id":"SIGNIN","instanceId":"inst-c","type":"SYSTEM_BROWSER_WORKFLOW"})";
  // A provisional answer: no profile is usable yet.
  script->latest = [page](const LatestCall&) { return Latest(401, page, "", 0); };
  MakeWithTokens();
  std::mutex mutex;
  std::vector<std::string> read;
  controller->InitializeProfileUpdates(recorder.Make('d'), [&](unsigned long id) {
    const std::string workflow = controller->GetWorkflow(id);
    std::lock_guard<std::mutex> guard(mutex);
    read.push_back(workflow);
  }, 5000);
  Workflows();
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> guard(mutex);
    return !read.empty();
  }));
  {
    std::lock_guard<std::mutex> guard(mutex);
    EXPECT_EQ(page, read[0]);
  }
  auto workflowEvents = [] {
    size_t n = 0;
    for (const auto& event : zubro::vek::internal::VekIngestManager::QueuedEvents()) {
      auto* workflow = dynamic_cast<zubro::vek::internal::VekIngestWorkflowEvent*>(event.get());
      n += (workflow && workflow->subcategory == 12) ? 1 : 0;
    }
    return n;
  };
  // Once the request thread has let the profile lock go.
  const size_t before = workflowEvents();
  EXPECT_TRUE(Eventually([&] {
    EXPECT_EQ(page, controller->GetWorkflow(2));
    return workflowEvents() > before;
  }));
}

TEST_F(ControllerContinuationTest, SyncAuthStoresTheAuthorisationBeforeTheRequestGoesOn) {
  for (const bool syncAuth : {true, false}) {
    SCOPED_TRACE(syncAuth);
    const std::string folder = sandbox.home() + "/Library/Preferences";
    ASSERT_EQ(0, ::system(("mkdir -p '" + folder + "'").c_str()));
    std::ofstream(folder + "/com.zubro.VekPrefs.plist", std::ios::trunc)
        << "<plist><dict><key>SyncAuth</key><" << (syncAuth ? "true" : "false") << "/></dict></plist>";
    zubro::vek::internal::VekLibFactory::Shutdown();
    tokens = std::make_shared<TokenScript>();
    recorder.calls.clear();
    Ready();
    const size_t logStart = LibraryLog().size();
    EXPECT_EQ(syncAuth, controller->IsSyncAuthEnabled());

    auto runs = std::make_shared<RunLog>();
    VekController* self = controller.get();
    auto tokensSeen = tokens;
    const unsigned long id = controller->ExecuteRequest(kApiGetProfile, recorder.Make('r'), nullptr,
                                                        [self, runs, tokensSeen](unsigned long number) {
                                                          auto request = self->RequestMap().GetRequest(number);
                                                          auto pending = request->TakePendingWorkflowResult();
                                                          std::lock_guard<std::mutex> guard(runs->mutex);
                                                          // How many authorisations were stored before this run.
                                                          runs->counts.push_back(static_cast<uint32_t>(
                                                              tokensSeen->Read(tokensSeen->authResponses).size()));
                                                          runs->pending.push_back(pending ? pending->GetResponse() : "");
                                                        });
    ASSERT_TRUE(Eventually([&] { return runs->Size() == 1; }));
    controller->RequestMap().AddWorkflowId("inst-a", id);
    WorkflowResult result = Finished("inst-a", "vek_lib://workflow_result?code=c-2");
    result.SetAuthTerminationUrl("https://cb.example.test/?device_token=dt-9");
    controller->ContinueRequestAfterWorkflow(result);
    ASSERT_TRUE(Eventually([&] { return runs->Size() == 2; }));
    const auto stored = tokens->Read(tokens->authResponses);
    if (syncAuth) {
      ASSERT_EQ(1u, stored.size());
      EXPECT_EQ("https://cb.example.test/?device_token=dt-9", stored[0]);
      EXPECT_EQ(1u, runs->counts[1]);  // stored before the run
    } else {
      EXPECT_TRUE(stored.empty());
    }
    // The run goes on with the browser's own response either way.
    EXPECT_EQ("vek_lib://workflow_result?code=c-2", runs->pending[1]);
    const std::string added = LibraryLog().substr(std::min(logStart, LibraryLog().size()));
    EXPECT_EQ(syncAuth, added.find("ContinueRequestAfterWorkflow: Saving Auth synchronously 0") != std::string::npos);
    // The device token never reaches the log.
    EXPECT_EQ(std::string::npos, LibraryLog().find("dt-9"));
    controller.reset();
  }
}

TEST_F(ControllerContinuationTest, AnUnusableDeviceTokenForcesAProfileCheck) {
  struct Case {
    int principalStatus;
    bool check;
  } cases[] = {{218, true}, {242, true}, {237, true}, {0, false}, {503, false}};
  Ready();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.principalStatus);
    {
      std::lock_guard<std::mutex> guard(script->mutex);
      script->principalStatus = c.principalStatus;
    }
    const unsigned long id = controller->GetProfile(recorder.Make('r'), nullptr);
    ASSERT_TRUE(recorder.Await('r', id));
    const std::string instance = "inst-t" + std::to_string(++n);
    controller->RequestMap().AddWorkflowId(instance, id);
    WorkflowResult result = Finished(instance, "abort:://retry_request=false");
    result.SetDeviceTokenInvalidationCheckRequired(true);
    const auto count = [&] {
      const std::string log = LibraryLog();
      size_t found = 0;
      for (size_t at = log.find("ForceProfileRefresh: cause: 1, delay: 0"); at != std::string::npos;
           at = log.find("ForceProfileRefresh: cause: 1, delay: 0", at + 1)) {
        ++found;
      }
      return found;
    };
    const size_t before = count();
    controller->ContinueRequestAfterWorkflow(result);
    if (c.check) {
      EXPECT_TRUE(Eventually([&] { return count() == before + 1; }));
    } else {
      std::this_thread::sleep_for(20ms);
      EXPECT_EQ(before, count());
    }
  }
}

TEST_F(ControllerContinuationTest, PostSpinnerContinuation) {
  Ready();
  // No callback: a fatal error.
  const auto spinner = Entity(R"({"id":"SPIN","instanceId":"inst-sp","type":"EMBEDDED_BROWSER_SPINNER_WORKFLOW"})");
  try {
    controller->ContinueReqAfterSpinner(*spinner, nullptr);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ("Spinner is up but no callback provided by wf module", e.what());
  }

  // A workflow that names no request: the browser is called back with 0, on another thread.
  const auto stray = Entity(R"({"id":"X","instanceId":"inst-none","type":"EMBEDDED_BROWSER_WORKFLOW"})");
  controller->ContinueReqAfterSpinner(*stray, recorder.Make('s'));
  EXPECT_TRUE(recorder.Await('s', 0));
  EXPECT_NE(std::string::npos, LibraryLog().find("ContinueReqAfterSpinner: Bad NotificationId, Bring the browser down"));

  // A spinner of an access-token request: the request runs again and the token answer takes the spinner
  // down through the spinner's callback; the token is not handed on as a workflow.
  tokens->accessToken = Tyx(0, TokenAnswer());
  const unsigned long id = controller->GetTyxAccessToken(recorder.Make('r'), recorder.Make('x'), false);
  ASSERT_TRUE(recorder.Await('r', id));
  controller->RequestMap().AddWorkflowId("inst-sp", id);
  controller->ContinueReqAfterSpinner(*spinner, recorder.Make('s'));
  ASSERT_TRUE(recorder.Await('s', id));
  EXPECT_EQ("rrs", CallsFor(id));
  EXPECT_EQ(2u, RequestOf(id)->executeCount.load());
  EXPECT_FALSE(RequestOf(id)->spinnerUp.load());
  EXPECT_EQ("", controller->GetWorkflow(id));

  // Another workflow with an initial authentication: its jump form is added to the request's workflows
  // before the browser is called back.
  tokens->cached = {Code(0), "cached-at"};
  const auto withAuth = Entity(R"({"id":"ACCOUNT","instanceId":"inst-sp","type":"EMBEDDED_BROWSER_WORKFLOW",)"
                               R"("version":"1","entryUrl":"https://accounts.example.test/page?x=1",)"
                               R"("initialAuth":{"clientId":"kv-app","scope":"openid","responseType":"code"}})");
  controller->ContinueReqAfterSpinner(*withAuth, recorder.Make('s'));
  ASSERT_TRUE(recorder.Await('s', id, 2));
  const std::string shown = controller->GetWorkflow(id);
  EXPECT_EQ("https://id.example.test/jump/j-1", Member(shown, "entryUrl"));
  EXPECT_EQ("<absent>", Member(shown, "initialAuth"));
  EXPECT_EQ(2u, RequestOf(id)->executeCount.load());  // not run again
}

TEST_F(ControllerContinuationTest, JumpUrlsComeFromTheCachedThenAFreshToken) {
  struct Case {
    int cachedStatus;
    const char* cachedToken;
    int freshStatus;
    const char* freshAnswer;
    const char* continueAnswer;
    const char* entryUrl;  // after the update
    const char* tokensUsed;  // access tokens handed to the continue-token calls, in order
  };
  const Case cases[] = {
      {0, "cached-at", 0, R"({"access_token":"fresh-at"})", R"({"jump":"https://id.example.test/jump/j-1"})",
       "https://id.example.test/jump/j-1", "cached-at,"},
      {218, "", 0, R"({"access_token":"fresh-at"})", R"({"jump":"https://id.example.test/jump/j-2"})",
       "https://id.example.test/jump/j-2", "fresh-at,"},
      // The cached token gives no jump: a fresh one is fetched and tried.
      {0, "cached-at", 0, R"({"access_token":"fresh-at"})", "{}", "https://unauth.example.test/", "cached-at,fresh-at,"},
      // No token at all: the unauthenticated entry URL.
      {218, "", 102, "", "", "https://unauth.example.test/", ""},
  };
  Ready();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entryUrl);
    {
      std::lock_guard<std::mutex> guard(tokens->mutex);
      tokens->cached = {Code(c.cachedStatus), c.cachedToken};
      tokens->accessToken = Tyx(c.freshStatus, c.freshAnswer);
      tokens->continueToken = {Code(0), std::make_shared<zubro::vek::GetTyxContinueTokenApiResult>(c.continueAnswer, "")};
      tokens->continueCalls.clear();
      tokens->accessTokenCalls.clear();
    }
    auto workflow = Entity(
        R"({"id":"ACCOUNT","instanceId":"i","type":"EMBEDDED_BROWSER_WORKFLOW","version":"1",)"
        R"("entryUrl":"https://accounts.example.test/a b?x=1&y=~z","unauthenticatedEntryUrl":"https://unauth.example.test/",)"
        R"("initialAuth":{"clientId":"kv-app","scope":"openid profile","responseType":"code"}})");
    controller->UpdateWorkflowWithJumpUrl(*workflow);
    EXPECT_EQ(c.entryUrl, workflow->GetEntryUrl());
    EXPECT_FALSE(workflow->HasInitialAuth());
    std::string used;
    for (const auto& call : tokens->Read(tokens->continueCalls)) {
      used += std::get<0>(call) + ",";
      EXPECT_EQ("kv-app", std::get<1>(call));
      EXPECT_EQ("https%3a%2f%2faccounts.example.test%2fa+b%3fx%3d1%26y%3d~z", std::get<2>(call));
      EXPECT_EQ("openid profile", std::get<3>(call));
      EXPECT_EQ("token", std::get<4>(call));
      EXPECT_FALSE(std::get<5>(call));
    }
    EXPECT_EQ(c.tokensUsed, used);
    for (const auto& call : tokens->Read(tokens->accessTokenCalls)) {
      EXPECT_TRUE(call.first);    // forced
      EXPECT_FALSE(call.second);  // not throttled
    }
  }
  EXPECT_EQ("https://id.example.test/jump/j-3",
            VekController::ParseJumpUrl(R"({"jump":"https://id.example.test/jump/j-3"})"));
  EXPECT_EQ("", VekController::ParseJumpUrl("{}"));
  // No jump URL reaches the log in the clear.
  EXPECT_EQ(std::string::npos, LibraryLog().find("jump/j-"));
}

TEST_F(ControllerContinuationTest, AccessTokenAnswers) {
  struct Case {
    const char* name;
    int status;
    std::string text;
    bool requestWorkflowCallback;
    const char* calls;         // callbacks for the request: r own data, x request's workflow, w controller's workflow
    const char* latestId;      // "id" of the request's latest workflow ("" none)
    bool forcedCheck;
  };
  const Case cases[] = {
      {"token", 0, TokenAnswer(), true, "r", "", false},
      // The initial profile was handled: the page the application can keep working behind.
      {"proxy", 103, "", true, "x", "PROXY_AUTH_REQUIRED_SYSTEM_PREF_RESIDUAL", false},
      {"proxy, controller's callback", 103, "", false, "w", "PROXY_AUTH_REQUIRED_SYSTEM_PREF_RESIDUAL", false},
      {"jump workflow", 317, kJumpWorkflow, true, "x", "TYX_JUMP", false},
      {"jump workflow, controller's callback", 317, kJumpWorkflow, false, "w", "TYX_JUMP", false},
      {"failure", 102, "", true, "r", "", false},
      {"invalid device token", 220, "", true, "r", "", true},
      {"no principal", 218, "", false, "r", "", true},
  };
  Ready();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> guard(tokens->mutex);
      tokens->accessToken = Tyx(c.status, c.text);
      tokens->accessTokenCalls.clear();
    }
    const size_t logSize = LibraryLog().size();
    const unsigned long id =
        controller->GetTyxAccessToken(recorder.Make('r'), c.requestWorkflowCallback ? recorder.Make('x') : nullptr, false);
    ASSERT_NE(0u, id);
    ASSERT_TRUE(AwaitCalls(id, c.calls));
    EXPECT_EQ(c.calls, CallsFor(id));
    EXPECT_EQ(kApiAccessToken, RequestOf(id)->api);
    // Throttled, not forced.
    ASSERT_EQ(1u, tokens->Read(tokens->accessTokenCalls).size());
    EXPECT_EQ(std::make_pair(false, true), tokens->Read(tokens->accessTokenCalls)[0]);
    const auto answer = controller->GetTyxAccessToken(id);
    EXPECT_EQ(Code(c.status), answer.status);
    ASSERT_NE(nullptr, answer.result);
    EXPECT_EQ(c.text, answer.result->accessTokenResponse);
    // The jump workflow of a token request is returned though no profile is usable yet.
    const std::string workflow = controller->GetWorkflow(id);
    EXPECT_EQ(c.latestId, workflow.empty() ? std::string() : Member(workflow, "id"));
    auto forced = [&] { return LibraryLog().find("ForceProfileRefresh: cause: 1, delay: 0", logSize) != std::string::npos; };
    if (c.forcedCheck) {
      EXPECT_TRUE(Eventually(forced));
    } else {
      EXPECT_FALSE(forced());
    }
  }
  // The token answer never reached a log line.
  EXPECT_EQ(std::string::npos, LibraryLog().find(kSecretToken));
  EXPECT_NE(std::string::npos, LibraryLog().find("ProcessTyxResult: request id: "));

  EXPECT_EQ(Code(7), controller->GetTyxAccessToken(999).status);
  EXPECT_EQ("", controller->GetWorkflow(999));
}

TEST_F(ControllerContinuationTest, AccessTokenRequestsWaitForTheWorkflowsToBeInitialised) {
  MakeWithTokens();
  Init();
  const unsigned long id = controller->GetTyxAccessToken(recorder.Make('r'), nullptr, true);
  ASSERT_NE(0u, id);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(0u, RequestOf(id)->executeCount.load());
  EXPECT_TRUE(tokens->Read(tokens->accessTokenCalls).empty());
  Workflows();
  ASSERT_TRUE(recorder.Await('r', id));
  EXPECT_EQ(std::make_pair(true, true), tokens->Read(tokens->accessTokenCalls).at(0));
}

TEST_F(ControllerContinuationTest, AuthorisationResults) {
  Ready();
  // Asynchronous: a request of kind 7 without callbacks keeps the library's answer.
  for (const int status : {0, 254}) {
    SCOPED_TRACE(status);
    tokens->authStatus = status;
    const size_t requests = controller->RequestMap().Size();
    const size_t calls = recorder.Calls().size();
    controller->ProcessAuthorizationResult(Finished("inst-auth", "https://cb.example.test/?device_token=dt-1"));
    ASSERT_EQ(requests + 1, controller->RequestMap().Size());
    const unsigned long id = controller->RequestMap().Size();
    auto request = RequestOf(id);
    ASSERT_EQ(kApiProcessAuth, request->api);
    EXPECT_EQ(kResultProcessAuth, request->resultType);
    ASSERT_TRUE(Eventually([&] {
      return controller->RequestMap().GetResult<ProcessAuthResultApiResult>(id)->status != Code(1);
    }));
    EXPECT_EQ(Code(status), controller->RequestMap().GetResult<ProcessAuthResultApiResult>(id)->status);
    if (status != 0) {
      EXPECT_TRUE(Eventually([&] {
        return LibraryLog().find("operator(): Failed Process Authorization: 254") != std::string::npos;
      }));
    } else {
      EXPECT_EQ(std::string::npos, LibraryLog().find("Failed Process Authorization:"));
    }
    EXPECT_EQ(calls, recorder.Calls().size());
  }

  // Synchronous: the library's answer as it came, a failure logged once.
  tokens->authStatus = 236;
  const auto answer = controller->ProcessAuthorizationResultSync(Finished("i", "https://cb.example.test/?device_token=dt-2"));
  EXPECT_EQ(Code(236), answer.status);
  const std::string log = LibraryLog();
  const std::string line = "ProcessAuthorizationResultSync: Failed Process Authorization(sync): 236";
  ASSERT_NE(std::string::npos, log.find(line));
  EXPECT_EQ(std::string::npos, log.find(line, log.find(line) + 1));
  EXPECT_EQ(std::string::npos, log.find("dt-2"));
}

}  // namespace
}  // namespace zubro::vekcontroller::test
