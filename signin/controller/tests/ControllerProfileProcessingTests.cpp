// Profile answers through the real controller on a scripted library: what the failure statuses and the
// response types do to the request's result, the in-memory profile, the auth state and what the
// application is told; the pages that reach the workflow callback; the wait for the cached profile.
#include <json/json.h>

#include <atomic>
#include <future>
#include <sstream>

#include "signin/services/WorkflowEntity.h"
#include "support/ControllerFixture.h"
#include "support/LibraryLogSandbox.h"

namespace zubro::vekcontroller::test {
namespace {

using zubro::vek::GetVekProfileResult;

const char* kUser = R"({"userId":"U-1"})";
const char* kSignInPage =
    R"({"id":"SIGNIN","instanceId":"inst-9","type":"SYSTEM_BROWSER_WORKFLOW","entryUrl":"https://id.example.test/"})";

Json::Value Parse(const std::string& text) {
  Json::Value root;
  std::istringstream in(text);
  if (!Json::parseFromStream(Json::CharReaderBuilder(), in, &root, nullptr)) return Json::Value();
  return root;
}

// A controller whose first profile answer either leaves everything as the cache made it (sequence 0)
// or is a handled profile of user U-1 (sequence 1); later answers come from `answer`.
class ProfileProcessingTest : public ControllerFixture {
 protected:
  void Start(int sequence, int cached, bool headed, std::function<LatestAnswer()> answer,
             const std::string& appName = "Sample App") {
    script = std::make_shared<Script>();
    script->cached = Cached(cached, cachedProfile);
    auto first = std::make_shared<std::atomic<bool>>(true);
    script->latest = [first, sequence, answer](const LatestCall&) {
      if (first->exchange(false)) return sequence == 1 ? Latest(0, "", kUser, 1) : Latest(0, "", "", 10);
      return answer();
    };
    Make();
    controller->InitializeProfileUpdates(recorder.Make('d'), headed ? recorder.Make('w') : nullptr, 5000);
    controller->InitializeWorkflows(zubro::vek::VekAppRuntimeConfig("fr_CA", appName, "9.1"), false);
    // Request 2 is the initial profile; its answer is processed before the test goes on.
    Finish(2);
    ASSERT_EQ(sequence, controller->GetProfileSequence());
  }
  // Results stored for a request whose runs are over.
  size_t ResultCount(unsigned long id) {
    auto request = controller->RequestMap().GetRequest(id);
    return request ? static_cast<ProfileRequest*>(request.get())->results.size() : 0;
  }
  // Each row starts from a fresh library (a shut-down controller stops its logging) and session.
  void FreshRow() {
    zubro::vek::VekAppLib::ReInit();
    zubro::vek::internal::InMemoryStorage::GetInstance()->Reset();
    recorder.calls.clear();
  }
  size_t LogCount(const std::string& needle) {
    const std::string log = library.Log();
    size_t n = 0;
    for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
    return n;
  }
  // A request of the given kind; its run is over when this returns.
  unsigned long Ask(int api, bool withCallbacks) {
    unsigned long id = 0;
    if (api == kApiSignIn) {
      id = controller->SignInWithoutSpinner();
    } else if (api == kApiGetProfile) {
      id = controller->GetProfile(recorder.Make('r'), withCallbacks ? recorder.Make('x') : nullptr);
    } else {
      controller->GetRefreshProfile(nullptr, zubro::vek::internal::kProfileQuery);
      id = static_cast<unsigned long>(controller->RequestMap().Size());
    }
    Finish(id);
    return id;
  }
  void Finish(unsigned long id) {
    auto request = controller->RequestMap().GetRequest(id);
    ASSERT_NE(nullptr, request);
    ASSERT_TRUE(request->taskFuture.valid());
    request->taskFuture.wait();
  }
  // "id" of the request's latest workflow ("" for none or an empty text).
  std::string PageOf(unsigned long id) {
    const std::string workflow = controller->RequestMap().GetWorkflow(id);
    return workflow.empty() ? std::string() : Parse(workflow)["id"].asString();
  }
  std::string InMemoryUserId() { return controller->GetCurrentUserId(false); }

  std::string cachedProfile = kUser;  // the kept profile that Start's cache answers with
  kivo::test::LibraryLogSandbox library;
};

// Answers the response handler does not take (type 9): status × sequence × usable × api.
TEST_F(ProfileProcessingTest, FailureStatusesPickPageResultAndInMemoryProfile) {
  struct Row {
    const char* name;
    int status;
    int sequence;
    int cached;  // the cached profile's status (0: usable while the sequence is 0)
    int api;
    bool headed;
    const char* page;  // what reaches a workflow callback ("" nothing)
    int workflowCode;
    int result;    // the request's latest result status
    int inMemory;  // the in-memory status afterwards
    uint32_t dataNotified;
    int sequenceAfter;
    int authAfter;
    bool forcedCheck;
  } rows[] = {
      {"proxy while subsequent", 103, 1, 404, kApiGetProfile, true, "PROXY_AUTH_REQUIRED_SYSTEM_PREF_RESIDUAL", 25, 0, 0,
       0, 1, 3, false},
      {"proxy on the refresh", 103, 1, 404, kApiRefreshProfile, true, "", 0, 103, 0, 0, 1, 3, false},
      {"proxy before any profile", 103, 0, 404, kApiGetProfile, true, "PROXY_AUTH_REQUIRED_SYSTEM_PREF", 24, 404, 404,
       0, 0, 1, false},
      {"proxy with a usable cache takes the cache", 103, 0, 0, kApiGetProfile, true, "", 0, 0, 0, 2, 1, 2, false},
      {"session mismatch", 249, 1, 404, kApiGetProfile, true, "", 0, 404, 404, 2, 1, 3, false},
      {"network after a profile", 102, 1, 404, kApiGetProfile, true, "SERVER_ERROR_RESIDUAL", 2, 102, 0, 0, 1, 3,
       false},
      {"network on the refresh", 102, 1, 404, kApiRefreshProfile, true, "", 0, 102, 0, 0, 1, 3, false},
      // The forced check finds no device token stored in the library: signed out.
      {"invalid device token", 220, 1, 404, kApiSignIn, true, "SERVER_ERROR_RESIDUAL", 2, 220, 0, 0, 1, 1, true},
      {"invalid device token on the refresh", 220, 1, 404, kApiRefreshProfile, true, "", 0, 220, 0, 0, 1, 1, true},
      {"headless after a profile hears nothing", 102, 1, 404, kApiGetProfile, false, "", 0, 102, 0, 0, 1, 3, false},
      {"first fetch, cached 403 is not usable", 102, 0, 403, kApiGetProfile, true, "MACHINE_OFFLINE", 6, 403, 403, 0, 0,
       2, false},
      {"first fetch, no cache", 102, 0, 404, kApiGetProfile, true, "MACHINE_OFFLINE", 6, 404, 404, 0, 0, 1, false},
      {"first fetch on the refresh, no cache", 102, 0, 404, kApiRefreshProfile, true, "MACHINE_OFFLINE", 6, 404, 404,
       0, 0, 1, false},
      {"first fetch, headless, no cache", 102, 0, 404, kApiGetProfile, false, "", 0, 404, 404, 2, 0, 1, false},
      {"first fetch, usable cache", 110, 0, 0, kApiGetProfile, true, "", 0, 0, 0, 2, 1, 2, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FreshRow();
    const size_t checks = LogCount("ForceProfileRefresh: cause: 1, delay: 0");
    const int status = row.status;
    Start(row.sequence, row.cached, row.headed, [status] { return Latest(status, "", "", 9); });
    const unsigned long id = Ask(row.api, row.headed);
    auto request = controller->RequestMap().GetRequest(id);

    EXPECT_EQ(row.page, PageOf(id));
    if (*row.page) {
      EXPECT_EQ(row.workflowCode, Parse(controller->RequestMap().GetWorkflow(id))["workflowIdCode"].asInt());
      EXPECT_EQ(1u, request->workflowNotifyCount.load());
      // The page reaches the controller's workflow callback, the request's number with it.
      EXPECT_EQ(1u, recorder.Count('w', id));
    } else {
      EXPECT_EQ(0u, request->workflowNotifyCount.load());
      EXPECT_EQ(0u, recorder.Count('w', id));
    }
    EXPECT_EQ(Code(row.result), controller->RequestMap().GetResult<GetVekProfileResult>(id)->status);
    EXPECT_EQ(Code(row.inMemory), controller->GetInMemoryResult().status);
    EXPECT_EQ(row.dataNotified, request->dataNotifyCount.load());
    EXPECT_EQ(row.sequenceAfter, controller->GetProfileSequence());
    EXPECT_TRUE(Eventually([&] { return controller->GetAuthState() == row.authAfter; })) << controller->GetAuthState();
    // The check it forces may force further ones; without 220 there is none.
    const size_t forced = LogCount("ForceProfileRefresh: cause: 1, delay: 0") - checks;
    EXPECT_EQ(row.forcedCheck, forced > 0) << forced;
    controller.reset();
  }
}

// The session-mismatch answer marks the in-memory profile denied with the answer's status inside.
TEST_F(ProfileProcessingTest, SessionMismatchDeniesTheInMemoryProfile) {
  Start(1, 404, true, [] { return Latest(249, "", "", 9); });
  const unsigned long id = Ask(kApiGetProfile, true);
  const auto result = controller->GetInMemoryResult();
  EXPECT_EQ(Code(404), result.status);
  ASSERT_NE(nullptr, result.result);
  EXPECT_EQ(Code(249), result.result->GetProfileStatus());
  EXPECT_EQ("", InMemoryUserId());
  // No page exists for it: the request's own callback and the controller's hear of the denial.
  EXPECT_EQ(1u, recorder.Count('r', id));
  EXPECT_EQ(1u, recorder.Count('d', id));
}

// The response types, with and without workflow, spinner and a signed-in user.
TEST_F(ProfileProcessingTest, ResponseTypesDriveAuthStateResultAndNotification) {
  struct Row {
    const char* name;
    int type;
    int sequence;
    const char* workflow;
    const char* user;
    bool headed;
    bool principal;
    const char* page;  // latest workflow "id" of the request
    int result;
    uint32_t dataNotified;
    int sequenceAfter;
    int authAfter;
    const char* userAfter;
    int tokenInvalidations;
  } rows[] = {
      {"provisional without workflow", 0, 0, "", "", true, false, "BROWSER_NAV_ERROR", 0, 0, 0, 1, "", 0},
      {"provisional with workflow, principal", 0, 0, kSignInPage, "", true, true, "SIGNIN", 0, 0, 0, 3, "", 0},
      {"provisional, headless", 0, 0, "", "", false, false, "", 0, 2, 0, 1, "", 0},
      {"initial with user", 1, 0, "", R"({"userId":"U-2"})", true, false, "", 0, 2, 1, 3, "U-2", 0},
      {"initial with empty user", 1, 0, "", "{}", true, false, "", 0, 2, 1, 1, "", 0},
      {"update with workflow", 2, 1, kSignInPage, R"({"userId":"U-2"})", true, false, "SIGNIN", 0, 2, 1, 3, "U-2", 0},
      {"silent never tells data", 3, 1, kSignInPage, R"({"userId":"U-2"})", true, false, "SIGNIN", 0, 0, 1, 3, "U-1",
       0},
      {"sign-in after a profile", 4, 1, "", R"({"userId":"U-2"})", true, false, "", 407, 2, 1, 3, "U-2", 0},
      {"sign-out while signed in", 5, 1, "", "{}", true, false, "", 408, 2, 1, 1, "", 1},
      {"sign-out and quit", 6, 1, "", "{}", true, false, "", 404, 2, 1, 1, "", 1},
      {"undefined after a profile: network page", 9, 1, "", "", true, false, "SERVER_ERROR_RESIDUAL", 0, 0, 1, 3,
       "U-1", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FreshRow();
    if (row.principal) StorePrincipal("device-token-8");
    const std::string workflow = row.workflow, user = row.user;
    const int type = row.type;
    Start(row.sequence, 404, row.headed, [=] { return Latest(0, workflow, user, type); });
    const unsigned long id = Ask(kApiGetProfile, row.headed);
    auto request = controller->RequestMap().GetRequest(id);
    EXPECT_EQ(row.page, PageOf(id));
    EXPECT_EQ(*row.page ? 1u : 0u, recorder.Count('w', id));
    EXPECT_EQ(Code(row.result), controller->RequestMap().GetResult<GetVekProfileResult>(id)->status);
    EXPECT_EQ(row.dataNotified, request->dataNotifyCount.load());
    EXPECT_EQ(row.sequenceAfter, controller->GetProfileSequence());
    EXPECT_EQ(row.authAfter, controller->GetAuthState());
    EXPECT_EQ(row.userAfter, InMemoryUserId());
    EXPECT_EQ(row.tokenInvalidations, script->tokenInvalidations);
    controller.reset();
  }
}

TEST_F(ProfileProcessingTest, SignOutWhileSignedOutStoresItsResultButTellsNobody) {
  Start(0, 404, true, [] { return Latest(0, "", "{}", 5); });
  const unsigned long id = Ask(kApiGetProfile, true);
  EXPECT_EQ(Code(408), controller->RequestMap().GetResult<GetVekProfileResult>(id)->status);
  EXPECT_EQ(0u, controller->RequestMap().GetRequest(id)->dataNotifyCount.load());
  EXPECT_EQ(1, controller->GetAuthState());
}

// Before any profile a sign-in answer only updates the user: not handled, no result, no callback.
TEST_F(ProfileProcessingTest, FirstSignInAnswerOnlyUpdatesTheUser) {
  Start(0, 404, true, [] { return Latest(0, "", "", 10); });
  const unsigned long id = Ask(kApiGetProfile, true);
  auto request = controller->RequestMap().GetRequest(id);
  const size_t results = ResultCount(id);
  const size_t calls = recorder.Calls().size();
  VekController::ProfileResult answer{Code(0), std::make_shared<GetVekProfileResult>(
                                                   "", zubro::vek::VekProfile(R"({"userId":"U-5"})"), Code(0))};
  EXPECT_FALSE(controller->HandleV2Response(id, answer, request, recorder.Make('w'), RESPONSE_SIGNIN));
  EXPECT_EQ(results, ResultCount(id));
  EXPECT_EQ(calls, recorder.Calls().size());
  EXPECT_EQ("U-5", InMemoryUserId());
  EXPECT_EQ(3, controller->GetAuthState());
  // Type 9 is not handled either and changes nothing.
  EXPECT_FALSE(controller->HandleV2Response(id, answer, request, recorder.Make('w'), RESPONSE_UNDEFINED));
  EXPECT_EQ(results, ResultCount(id));
}

// A kept profile nested past the JSON reader's limit is a profile without a user: the controller
// starts and answers as with any text that is not a profile. (The reader throws on such text; the
// kept profile comes from a server's answer, so every start ended in an abort.)
TEST_F(ProfileProcessingTest, AProfileNestedPastTheReadersLimitHasNoUser) {
  cachedProfile = R"({"userId":"U-7","extra":)" + std::string(5000, '[') + std::string(5000, ']') + "}";
  Start(0, 0, true, [] { return Latest(0, "", "", 10); });
  EXPECT_EQ("", InMemoryUserId());
  EXPECT_EQ("", controller->GetCurrentUserGuid());
}

// A signed-in answer makes the new user current in this process, reported once as a change.
TEST_F(ProfileProcessingTest, SignInAnswerMakesTheNewUserCurrent) {
  Start(1, 404, true, [] { return Latest(0, "", R"({"userId":"U-new"})", 4); });
  EXPECT_EQ("U-1", controller->GetCurrentUserGuid());
  const unsigned long id = Ask(kApiSignIn, true);
  EXPECT_EQ(Code(407), controller->GetProfile(id).status);
  EXPECT_EQ("U-new", controller->GetCurrentUserGuid());
}

// A local sign-out that runs completely while a profile request is out (after the library answered,
// before the controller took the answer) is not undone by that answer: the user stays signed out in
// memory, the request reports what the controller holds now, and a request asked after the sign-out
// is applied as usual.
TEST_F(ProfileProcessingTest, ALocalSignOutDuringARequestIsNotUndoneByItsAnswer) {
  struct Row {
    const char* name;
    int api;
    int type;
  } rows[] = {{"profile update", kApiGetProfile, RESPONSE_UPDATE},
              {"sign-in answer", kApiSignIn, RESPONSE_SIGNIN}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FreshRow();
    auto signOutFirst = std::make_shared<std::atomic<bool>>(false);
    const int type = row.type;
    // The local sign-out runs to its end between the library's answer and the controller's processing.
    Start(1, 404, true, [this, signOutFirst, type] {
      if (signOutFirst->exchange(false)) {
        controller->TriggerLocalSignout();
        auto signOut = controller->RequestMap().GetRequest(controller->RequestMap().Size());
        if (signOut && signOut->taskFuture.valid()) signOut->taskFuture.wait_for(std::chrono::seconds(10));
      }
      return Latest(0, "", R"({"userId":"U-2"})", type);
    });
    ASSERT_EQ("U-1", InMemoryUserId());

    signOutFirst->store(true);
    const unsigned long id = Ask(row.api, true);
    EXPECT_FALSE(signOutFirst->load());
    EXPECT_EQ("", InMemoryUserId());
    auto stored = controller->RequestMap().GetResult<GetVekProfileResult>(id);
    ASSERT_NE(nullptr, stored);
    ASSERT_NE(nullptr, stored->result);
    EXPECT_EQ(std::string::npos, stored->result->GetProfile().GetUserProfile().find("U-2"));
    EXPECT_GT(controller->RequestMap().GetRequest(id)->dataNotifyCount.load(), 0u);

    Ask(row.api, true);
    EXPECT_EQ("U-2", InMemoryUserId());
    controller.reset();
  }
}

// A spinner left up by an answer without workflow is taken down: its callback gets an empty workflow.
TEST_F(ProfileProcessingTest, SpinnerIsTakenDownByAnAnswerWithoutWorkflow) {
  struct Row {
    const char* name;
    int type;
    int status;
    const char* workflow;
    const char* latest;  // the request's latest workflow afterwards
  } rows[] = {
      {"initial", 1, 0, "", ""},
      {"type without handling", 10, 0, "", ""},
      {"with a workflow", 1, 0, kSignInPage, kSignInPage},
      {"cached profile after a failed first fetch", 9, 102, "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FreshRow();
    const int type = row.type, status = row.status;
    const std::string workflow = row.workflow;
    Start(0, row.status == 102 ? 0 : 404, true, [=] { return Latest(status, workflow, "", type); });
    script->holdLatest = true;
    const unsigned long id = controller->GetProfile(recorder.Make('r'), nullptr);
    auto request = controller->RequestMap().GetRequest(id);
    ASSERT_TRUE(script->Await([&] { return script->latestCalls.size() == 2; }));
    request->spinnerCallback = recorder.Make('s');
    request->spinnerUp.store(true);
    script->Release();
    Finish(id);
    EXPECT_EQ(1u, recorder.Count('s', id));
    EXPECT_EQ(0u, recorder.Count('w', id));
    EXPECT_FALSE(request->spinnerUp.load());
    EXPECT_FALSE(static_cast<bool>(request->spinnerCallback));
    EXPECT_EQ(row.latest, controller->RequestMap().GetWorkflow(id));
    EXPECT_EQ(1u, request->workflowNotifyCount.load());
    controller.reset();
  }
}

// An empty server answer before the cache is in: the run waits up to 30 s (controller clock) for the
// prefetch with the profile lock released, then goes on with whatever the prefetch stored.
TEST_F(ProfileProcessingTest, EmptyAnswerWaitsForThePrefetch) {
  struct Row {
    const char* name;
    bool prefetchInTime;
    const char* page;
    int result;
    const char* user;
  } rows[] = {
      {"cache lands in time", true, "", 0, "U-7"},
      {"cache too late", false, "MACHINE_OFFLINE", 404, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FreshRow();
    const size_t waits = LogCount("ProcessV2Profile: waiting for cache population");
    const char* outcome =
        row.prefetchInTime ? "ProcessV2Profile: cache populated after waiting" : "ProcessV2Profile: cache not populated";
    const size_t outcomes = LogCount(outcome);
    script = std::make_shared<Script>();
    script->holdCached = true;
    script->cached = Cached(0, R"({"userId":"U-7"})");
    script->latest = [](const LatestCall&) { return Latest(110, "", "", 9); };
    Make();
    ASSERT_TRUE(script->Await([&] { return script->cachedCalls == 1; }));
    Init(0);  // no wait for the prefetch here
    ASSERT_EQ(Code(1), controller->GetInMemoryResult().status);
    Workflows();
    ASSERT_TRUE(script->Await([&] { return script->latestCalls.size() == 1; }));
    // The log upload thread, the initial profile timer and the wait for the prefetch.
    ASSERT_TRUE(clock->AwaitWaiters(3));
    // The lock is free while the run waits.
    EXPECT_EQ(Code(1), controller->GetInMemoryResult().status);
    clock->Advance(std::chrono::milliseconds(29999));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(0u, recorder.Calls().size());
    if (row.prefetchInTime) {
      script->Release();
    } else {
      clock->Advance(1ms);
    }
    Finish(2);
    EXPECT_EQ(row.page, PageOf(2));
    EXPECT_EQ(Code(row.result), controller->GetProfile(2).status);
    EXPECT_EQ(row.user, InMemoryUserId());
    EXPECT_EQ(waits + 1, LogCount("ProcessV2Profile: waiting for cache population"));
    EXPECT_EQ(outcomes + 1, LogCount(outcome));
    script->Release();
    controller.reset();
  }
}

// The application's name reaches the page's query as a JSON text: quotes and backslashes stay inside.
TEST_F(ProfileProcessingTest, AppNameCannotBreakThePageJson) {
  const std::string name = R"(Sam "Q" \ App", "id" : "X)";
  Start(1, 404, true, [] { return Latest(102, "", "", 9); }, name);
  const unsigned long id = Ask(kApiGetProfile, true);
  ASSERT_EQ(1u, recorder.Count('w', id));
  const std::string page = controller->RequestMap().GetWorkflow(id);
  EXPECT_EQ(std::string::npos, page.find('\n'));
  const Json::Value root = Parse(page);
  ASSERT_TRUE(root.isObject());
  EXPECT_EQ("SERVER_ERROR_RESIDUAL", root["id"].asString());
  EXPECT_EQ(9u, root.size());
  EXPECT_EQ("?workflow=SERVER_ERROR_RESIDUAL&locale=fr_CA&application=" + name + "&email=&organization=",
            root["entryQueryString"].asString());
  EXPECT_EQ("<guid>", root["instanceId"].asString());
  EXPECT_EQ(id, controller->RequestMap().GetRequestIdForWorkflowId("<guid>"));
  // Shown again for the same request: the query says so.
  controller->RequestMap().ExecuteRequest(controller->RequestMap().GetRequest(id));
  Finish(id);
  EXPECT_NE(std::string::npos, Parse(controller->RequestMap().GetWorkflow(id))["entryQueryString"].asString().find(
                                   "&again=true"));
}

// A workflow with an initial authentication gets a jump URL as entry URL; a system-browser workflow is
// not counted as open; an unparsable text is dropped without a spinner.
TEST_F(ProfileProcessingTest, NotifyWorkflowRewritesCountsAndDrops) {
  Start(1, 404, true, [] { return Latest(0, "", kUser, 10); });
  script->jumpUrl = "https://id.example.test/tyx/jump/v1/j-1";
  const unsigned long id = Ask(kApiGetProfile, true);
  auto request = controller->RequestMap().GetRequest(id);
  RequestCallback callback = recorder.Make('w');

  zubro::vek::WorkflowEntity embedded("EMBEDDED_BROWSER_WORKFLOW", "1", "i-emb", "w", "https://accounts.example.test/p",
                                      "", "https://i/", false, 0,
                                      std::make_unique<zubro::vek::InitialAuth>("kv-client", "openid", "code"), "",
                                      nullptr, nullptr, nullptr, nullptr);
  std::string workflow;
  ASSERT_TRUE(embedded.ToJsonString(workflow));
  const int open = controller->GetOpenWorkflowCount();
  controller->NotifyWorkflow(request, callback, workflow);
  EXPECT_EQ(1u, recorder.Count('w', id));
  const Json::Value handed = Parse(controller->RequestMap().GetWorkflow(id));
  EXPECT_EQ(workflow, controller->RequestMap().GetWorkflow(id));
  EXPECT_EQ("https://id.example.test/tyx/jump/v1/j-1", handed["entryUrl"].asString());
  EXPECT_FALSE(handed.isMember("initialAuth"));
  EXPECT_EQ(id, controller->RequestMap().GetRequestIdForWorkflowId("i-emb"));
  EXPECT_EQ(open + 1, controller->GetOpenWorkflowCount());

  std::string system = kSignInPage;
  controller->NotifyWorkflow(request, callback, system);
  EXPECT_EQ(open + 1, controller->GetOpenWorkflowCount());
  EXPECT_EQ(2u, recorder.Count('w', id));

  std::string broken = "not json {";
  controller->NotifyWorkflow(request, callback, broken);
  EXPECT_EQ(2u, recorder.Count('w', id));
  EXPECT_EQ(kSignInPage, controller->RequestMap().GetWorkflow(id));

  // No callback: nothing attached.
  RequestCallback none;
  std::string again = kSignInPage;
  controller->NotifyWorkflow(request, none, again);
  EXPECT_EQ(2u, request->workflowNotifyCount.load());
}

// Headless hand-over: an access-token kind of request hears only its own data callback.
TEST_F(ProfileProcessingTest, HeadlessBeforeDataTellsOwnOrBothDataCallbacks) {
  Start(1, 404, true, [] { return Latest(0, "", kUser, 10); });
  const unsigned long id = Ask(kApiGetProfile, true);
  controller->NotifyWorkflowBeforeData(controller->RequestMap().GetRequest(id), nullptr, kSignInPage);
  EXPECT_EQ(1u, recorder.Count('r', id));
  EXPECT_EQ(1u, recorder.Count('d', id));

  auto token = controller->RequestMap().AddRequest<zubro::vek::GetTyxAccessTokenApiResult>(
      900, recorder.Make('t'), nullptr, kApiAccessToken, nullptr);
  controller->NotifyWorkflowBeforeData(token, nullptr, kSignInPage);
  EXPECT_EQ(1u, recorder.Count('t', 900));
  EXPECT_EQ(0u, recorder.Count('d', 900));
  EXPECT_TRUE(token->workflows.empty());
}

// Callbacks run with the profile lock held: reading the request's workflow and result by number there
// is fine; what needs the profile lock (the current user) goes to another thread and completes once the
// run has let the lock go.
TEST_F(ProfileProcessingTest, CallbacksReadByNumberUnderTheProfileLock) {
  Start(1, 404, true, [] { return Latest(102, "", "", 9); });
  std::string seenWorkflow;
  int seenStatus = -1;
  std::future<std::string> later;
  script->holdLatest = true;
  const unsigned long id = controller->GetProfile(recorder.Make('r'), nullptr);
  auto request = controller->RequestMap().GetRequest(id);
  ASSERT_TRUE(script->Await([&] { return script->latestCalls.size() == 2; }));
  request->spinnerCallback = [&](unsigned long number) {
    seenWorkflow = controller->RequestMap().GetWorkflow(number);
    seenStatus = controller->RequestMap().GetResult<GetVekProfileResult>(number)->status.value();
    later = std::async(std::launch::async, [this] { return controller->GetCurrentUserGuid(); });
  };
  request->spinnerUp.store(true);
  script->Release();
  Finish(id);
  EXPECT_EQ("SERVER_ERROR_RESIDUAL", Parse(seenWorkflow)["id"].asString());
  EXPECT_EQ(102, seenStatus);
  ASSERT_TRUE(later.valid());
  EXPECT_EQ("U-1", later.get());
}

}  // namespace
}  // namespace zubro::vekcontroller::test
