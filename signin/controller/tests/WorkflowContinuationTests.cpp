// Continuation after a finished workflow, jump URLs and access-token answers.
#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "signin/controller/AccessTokens.h"
#include "signin/controller/WorkflowContinuation.h"
#include "signin/services/VekStatusCode.h"
#include "signin/services/WorkflowEntity.h"
#include "support/LibraryLogSandbox.h"

using namespace zubro::vekcontroller;
using zubro::vek::APIStatusResult;
using zubro::vek::GetTyxAccessTokenApiResult;
using zubro::vek::GetTyxContinueTokenApiResult;
using zubro::vek::InitialAuth;
using zubro::vek::ProcessAuthResultApiResult;
using zubro::vek::WorkflowEntity;
using zubro::vek::WorkflowResult;

namespace {

// Puts the number into the library's own category. The functions under test look at category and
// number together, so a bare number in another category would take a different path.
std::error_code Vek(int value) { return std::error_code(value, zubro::vek::GetVekStatusCodeCategory()); }

// The markers are looked for in the order retry, finish, sign-out. Request kinds 0, 1 and 12 also
// report to the controller's callback, and a mocked sign-out needs one of these kinds as well as a
// response that neither retries nor finishes.
TEST(ContinuationTest, DecisionAndCallbacksByRequestKind) {
  struct Case {
    int api;
    const char* response;
    ContinuationDecision decision;
    bool controllerCallback;
    bool mockedSignout;
  };
  using D = ContinuationDecision;
  // For kind 0 with "trigger_code=signout_menu_click" neither retry marker is found, so the plan
  // continues, and the text "signout" sets the mocked result. The same word in a response for kind
  // 2 leaves mockedSignout false.
  const Case cases[] = {
      {0, "vek_lib://workflow_result?retry_request=true", D::Retry, true, false},
      {0, "abort:://retry_request=false", D::Finish, true, false},
      {1, "x?retry_request=true&retry_request=false", D::Retry, true, false},  // retry wins
      {12, "https://cb/?code=c", D::Continue, true, false},
      {0, "vek_lib://workflow_result?trigger_code=signout_menu_click", D::Continue, true, true},
      {1, "signout&retry_request=false", D::Finish, true, false},  // finishing: no mocked result
      {12, "signout?retry_request=true", D::Retry, true, false},
      {2, "vek_lib://signout", D::Continue, false, false},
      {2, "abort:://retry_request=false", D::Finish, false, false},
      {5, "retry_request=true", D::Retry, false, false},  // a kind not listed counts as an access-token request
      {7, "retry_request=true", D::Finish, false, false},  // an authorisation never runs again
      {7, "https://cb/?device_token=d", D::Finish, false, false},
      {0, "retry_request=TRUE", D::Continue, true, false},  // markers are case-sensitive
  };
  for (const Case& c : cases) {
    const ContinuationPlan plan = PlanContinuation(c.api, c.response);
    EXPECT_EQ(c.decision, plan.decision) << c.api << " " << c.response;
    EXPECT_EQ(c.controllerCallback, plan.controllerCallback) << c.api << " " << c.response;
    EXPECT_EQ(c.mockedSignout, plan.mockedSignout) << c.api << " " << c.response;
  }

  // A finished profile request tells its own callback, then the controller's.
  std::vector<std::string> calls;
  using Callback = std::function<void(unsigned long)>;
  Callback own = [&calls](unsigned long n) { calls.push_back("own " + std::to_string(n)); };
  Callback controller = [&calls](unsigned long n) { calls.push_back("controller " + std::to_string(n)); };
  for (const Callback& cb : ContinuationCallbacks(PlanContinuation(0, "abort:://retry_request=false"), own, controller)) {
    cb(4);
  }
  // The order is part of the contract: the request's own callback hears of the end before the
  // controller's does, both with the same number.
  EXPECT_EQ((std::vector<std::string>{"own 4", "controller 4"}), calls);
  // Kind 2 has no controller callback in its plan, so the list shrinks to one entry although both
  // callbacks were passed in.
  EXPECT_EQ(1u, ContinuationCallbacks(PlanContinuation(2, "abort:://retry_request=false"), own, controller).size());

  // The work copy of a continuing sign-out is the mocked result.
  const WorkflowResult browser("w", "i-1", "1", "EMBEDDED_BROWSER_WORKFLOW", "vek_lib://x?signout=1");
  // Id and instance id are the same text here, while the browser result has "w" and "i-1". The
  // checks below can therefore tell from one field which of the two results was copied.
  const WorkflowResult mocked("signout_user_without_confirmation", "signout_user_without_confirmation", "1",
                              "MOCKED_WORKFLOW", "vek_lib://workflow_result?trigger_code=workflow_module_signout_action");
  // The browser response holds "signout" and no retry marker, so kind 0 continues with the mocked
  // result in place of the browser's.
  EXPECT_EQ("signout_user_without_confirmation",
            ContinuationWorkCopy(PlanContinuation(0, browser.GetResponse()), browser, mocked).GetId());
  // The same response under kind 2 plans no mocked sign-out, so the browser result is carried on
  // with its own instance id.
  EXPECT_EQ("i-1", ContinuationWorkCopy(PlanContinuation(2, browser.GetResponse()), browser, mocked).GetInstanceId());
}

// Two conditions must hold together: the flag is false and the request is of a profile kind. Kind
// 1 passes with false and fails with true; kinds 2 and 6 fail even with false.
TEST(ContinuationTest, WorkflowIngestOnlyForProfileRequests) {
  EXPECT_TRUE(ShouldSendWorkflowIngest(false, 1));
  EXPECT_FALSE(ShouldSendWorkflowIngest(true, 1));
  EXPECT_FALSE(ShouldSendWorkflowIngest(false, 2));  // the jump workflow of an access-token request is returned
  EXPECT_FALSE(ShouldSendWorkflowIngest(false, 6));
}

TEST(ContinuationTest, DeviceTokenCheckStatuses) {
  for (int value : {242, 218, 237}) EXPECT_TRUE(NeedsDeviceTokenCheck(Vek(value))) << value;
  // 217 and 219 are the direct neighbours of 218, so a range test in place of the exact values
  // would be caught here.
  for (int value : {0, 2, 217, 219, 503}) EXPECT_FALSE(NeedsDeviceTokenCheck(Vek(value))) << value;
  // 218 is one of the accepted numbers, but the generic category takes away its meaning as a
  // library status.
  EXPECT_FALSE(NeedsDeviceTokenCheck(std::error_code(218, std::generic_category())));
}

// A scripted library entry for jump URLs: records the calls it got.
struct ScriptedTokens {
  // Both statuses start as success and both texts start empty, so a test sets just the part it
  // wants to differ. A success with an empty token still counts as having no token.
  std::error_code cachedStatus = Vek(0);
  std::string cachedToken;
  std::error_code freshStatus = Vek(0);
  std::string freshAnswer;
  // Left unset, the continue call answers with status 102 and a null result, which also covers a
  // failure that brings no body.
  std::function<APIStatusResult<GetTyxContinueTokenApiResult>(const std::string& token)> continueAnswer;
  std::vector<std::string> calls;

  // The three functions capture this, so the ScriptedTokens object must stay in place and outlive
  // the source made from it. Calls through any such source add to the same list.
  JumpUrlSource Source() {
    JumpUrlSource source;
    source.cachedAccessToken = [this] {
      calls.push_back("cached");
      return std::make_pair(cachedStatus, cachedToken);
    };
    source.accessToken = [this](bool force, bool throttling) {
      // The two flags are written into the entry because the forced fetch without throttling is
      // part of what the tests check.
      calls.push_back(std::string("fetch force=") + (force ? "1" : "0") + " throttling=" + (throttling ? "1" : "0"));
      return APIStatusResult<GetTyxAccessTokenApiResult>{
          freshStatus, std::make_shared<GetTyxAccessTokenApiResult>(freshAnswer, "")};
    };
    source.continueToken = [this](const std::string& token, const std::string& client, const std::string& target,
                                  const std::string& scope, const std::string& type, bool throttling) {
      // The throttling flag leaves a trace only when it is set, so the expected entries without "
      // throttled" also prove that the continue call was made unthrottled.
      calls.push_back("continue " + token + " " + client + " " + target + " " + scope + " " + type +
                      (throttling ? " throttled" : ""));
      return continueAnswer ? continueAnswer(token) : APIStatusResult<GetTyxContinueTokenApiResult>{Vek(102), nullptr};
    };
    return source;
  }
};

APIStatusResult<GetTyxContinueTokenApiResult> Answer(int status, const std::string& body) {
  return {Vek(status), std::make_shared<GetTyxContinueTokenApiResult>(body, "")};
}

// CreateJumpUrl tries the cached token first and falls back to a forced fetch. A continue call
// counts as successful when its status is success and its body has a "jump" text; otherwise the
// next token is tried, and after the fresh one the result is empty.
TEST(JumpUrlTest, CachedTokenThenForcedToken) {
  // The cached token gives a jump URL: nothing is fetched.
  ScriptedTokens cached;
  cached.cachedToken = "cached-at";
  cached.continueAnswer = [](const std::string&) { return Answer(0, R"({"jump":"https://id.kivo.test/jump/1"})"); };
  // The target is already percent-encoded and must pass through as it stands. Encoding it here
  // again would turn "%3A" into "%253A".
  EXPECT_EQ("https://id.kivo.test/jump/1", CreateJumpUrl("kv", "https%3A%2F%2Fp", "openid", "token", cached.Source()));
  EXPECT_EQ((std::vector<std::string>{"cached", "continue cached-at kv https%3A%2F%2Fp openid token"}), cached.calls);

  // No cached token: a forced fetch without throttling, its "access_token" goes to the continue call.
  ScriptedTokens fresh;
  fresh.cachedStatus = Vek(218);
  fresh.freshAnswer = R"({"access_token":"fresh-at","token_type":"bearer"})";
  fresh.continueAnswer = [](const std::string&) { return Answer(0, R"({"jump":"https://id.kivo.test/jump/2"})"); };
  EXPECT_EQ("https://id.kivo.test/jump/2", CreateJumpUrl("kv", "t", "s", "token", fresh.Source()));
  // The failed cached lookup is followed directly by the fetch, with no continue call in between,
  // and the fresh token taken from the JSON answer is what the continue call receives.
  EXPECT_EQ((std::vector<std::string>{"cached", "fetch force=1 throttling=0", "continue fresh-at kv t s token"}),
            fresh.calls);

  // The cached token's continue call fails or answers without "jump": the fresh token is tried.
  ScriptedTokens retry;
  retry.cachedToken = "old";
  retry.freshAnswer = R"({"access_token":"new"})";
  // The answer depends on the token: "old" gets a success without "jump" and "new" gets the
  // address. The expected URL can therefore come only from the second attempt.
  retry.continueAnswer = [](const std::string& token) {
    return token == "old" ? Answer(0, "{}") : Answer(0, R"({"jump":"https://j/3"})");
  };
  EXPECT_EQ("https://j/3", CreateJumpUrl("kv", "t", "s", "token", retry.Source()));

  // Nothing works: the empty text, and no continue call without a token.
  ScriptedTokens none;
  none.cachedStatus = Vek(503);
  none.freshStatus = Vek(102);
  // The body holds a usable token on purpose. With status 102 it must be ignored, so the status
  // has to be checked before the text is parsed.
  none.freshAnswer = R"({"access_token":"x"})";
  EXPECT_EQ("", CreateJumpUrl("kv", "t", "s", "token", none.Source()));
  EXPECT_EQ((std::vector<std::string>{"cached", "fetch force=1 throttling=0"}), none.calls);
  ScriptedTokens noToken;
  noToken.freshAnswer = R"({"token_type":"bearer"})";
  EXPECT_EQ("", CreateJumpUrl("kv", "t", "s", "token", noToken.Source()));
  // The two calls are the cached lookup and the fetch. Both report success, but one token is empty
  // and the other answer has no "access_token", so no continue call follows.
  EXPECT_EQ(2u, noToken.calls.size());
  // Bound to a source, the maker is what UpdateWorkflowWithJumpUrl is given.
  EXPECT_EQ("https://id.kivo.test/jump/1", MakeJumpUrlMaker(cached.Source())("kv", "t", "s", "token"));

  // Both tokens are available here and both continue calls fail with 317. The "jump" in the failed
  // answer must not be used, which leaves the empty text.
  ScriptedTokens failing;
  failing.cachedToken = "c";
  failing.freshAnswer = R"({"access_token":"f"})";
  failing.continueAnswer = [](const std::string&) { return Answer(317, R"({"jump":"https://not/used"})"); };
  EXPECT_EQ("", CreateJumpUrl("kv", "t", "s", "token", failing.Source()));
}

// Builds a workflow whose entry URLs vary and whose initial authentication is fixed. The entity
// takes ownership of the InitialAuth, and its response type is "code", so a jump request asking
// for "token" cannot have copied it from there.
WorkflowEntity Workflow(const std::string& entryUrl, const std::string& unauthenticated) {
  return WorkflowEntity("EMBEDDED_BROWSER_WORKFLOW", "1", "i-7", "w", entryUrl, unauthenticated, "https://i/", false, 0,
                        std::make_unique<InitialAuth>("kv-client", "openid,profile", "code"), "", nullptr, nullptr,
                        nullptr, nullptr);
}

// Whatever the maker returns, the initial authentication has to be gone afterwards. If it stayed,
// the workflow would still carry it next to an entry URL that has already been settled.
TEST(JumpUrlTest, UpdateWorkflowEncodesTargetAndAlwaysDropsInitialAuth) {
  kivo::test::LibraryLogSandbox library;
  std::vector<std::string> asked;
  // Returns a maker with a fixed answer. The jump text is copied into the inner function because
  // the parameter is gone when that function runs, while asked is shared by reference so that the
  // arguments can be checked.
  auto maker = [&asked](const std::string& jump) {
    return [&asked, jump](const std::string& client, const std::string& target, const std::string& scope,
                          const std::string& type) {
      asked.push_back(client + "|" + target + "|" + scope + "|" + type);
      return jump;
    };
  };

  WorkflowEntity jumped = Workflow("https://accounts.kivo.test/p a?x=1&y=é~", "");
  UpdateWorkflowWithJumpUrl(jumped, maker("https://id.kivo.test/tyx/jump/v1/j"));
  ASSERT_EQ(1u, asked.size());
  // The entry URL is encoded as a whole before it becomes the target: the space turns into "+",
  // "é" into its two UTF-8 bytes "%c3%a9", and "~" stays. The scope is handed on unencoded, and
  // the type is "token" although the workflow says "code".
  EXPECT_EQ("kv-client|https%3a%2f%2faccounts.kivo.test%2fp+a%3fx%3d1%26y%3d%c3%a9~|openid,profile|token", asked[0]);
  EXPECT_EQ("https://id.kivo.test/tyx/jump/v1/j", jumped.GetEntryUrl());
  EXPECT_EQ(nullptr, jumped.GetInitialAuth());

  // No jump URL: the unauthenticated entry URL when there is one, else the entry URL stays.
  WorkflowEntity fallback = Workflow("https://accounts.kivo.test/p?code=SECRETCODE", "https://accounts.kivo.test/anon");
  UpdateWorkflowWithJumpUrl(fallback, maker(""));
  // The maker gave the empty text, so the unauthenticated URL replaces the entry URL. An empty
  // entry URL would leave the application with no page to open.
  EXPECT_EQ("https://accounts.kivo.test/anon", fallback.GetEntryUrl());
  EXPECT_EQ(nullptr, fallback.GetInitialAuth());
  WorkflowEntity stays = Workflow("https://accounts.kivo.test/p", "");
  UpdateWorkflowWithJumpUrl(stays, maker(""));
  EXPECT_EQ("https://accounts.kivo.test/p", stays.GetEntryUrl());
  EXPECT_EQ(nullptr, stays.GetInitialAuth());
  // The serialised form is checked as well as the getter, since the JSON text is another way for
  // the initial authentication to leave the entity.
  std::string json;
  ASSERT_TRUE(stays.ToJsonString(json));
  EXPECT_EQ(std::string::npos, json.find("initialAuth"));

  const std::string log = library.Log();
  // The failed entry URL is logged with its query value masked: "code=SECRETCODE" becomes
  // "code=***", while host, path and parameter name stay readable.
  EXPECT_NE(std::string::npos, log.find("UpdateWorkflowWithJumpUrl: Error creating jump url for entry URL: "
                                        "https://accounts.kivo.test/p?code=***"))
      << log;
  EXPECT_NE(std::string::npos, log.find("client Id: kv-client, scope: openid,profile")) << log;
  EXPECT_NE(std::string::npos, log.find("UpdateWorkflowWithJumpUrl: Using unauth entry url: https://accounts.kivo.test/anon"));
  EXPECT_EQ(std::string::npos, log.find("SECRETCODE"));
}

// Each input that gives no usable "jump" text ends in the empty string, including malformed JSON,
// which must not throw out of the function. The last case shows that JSON escapes are resolved in
// the returned value.
TEST(JumpUrlTest, ParseJumpUrl) {
  kivo::test::LibraryLogSandbox library;
  struct Case {
    const char* json;
    const char* jump;
  };
  const Case cases[] = {
      {R"({"jump":"https://id.kivo.test/jump?t=1"})", "https://id.kivo.test/jump?t=1"},
      {"{}", ""},
      {"", ""},
      {"null", ""},
      {"not json", ""},
      {R"({"jump":{"u":"x"}})", ""},    // not text
      {R"(["https://j"])", ""},         // no object
      {R"({"jump":"a\"b"})", "a\"b"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.jump, ParseJumpUrl(c.json)) << c.json;
  const std::string log = library.Log();
  // The log is read after the whole table has run. Both messages must occur, so the table has to
  // keep at least one input for each of the two ways to fail.
  EXPECT_NE(std::string::npos, log.find("ParseJumpUrl: Parsing jump url was unsuccessful : ")) << log;
  EXPECT_NE(std::string::npos, log.find("ParseJumpUrl: Exception occured in parsing jump url : ")) << log;
}

// A token counts only as a JSON string member of an object. The number 12 is not converted to
// text, and an array that merely contains the word "access_token" gives nothing.
TEST(AccessTokenTest, ParseAccessToken) {
  struct Case {
    const char* json;
    const char* token;
  };
  const Case cases[] = {
      {R"({"access_token":"at-1","expires_in":86399})", "at-1"},
      {"{}", ""},
      {"", ""},
      {"not json", ""},
      {"null", ""},
      {R"(["access_token"])", ""},
      {R"({"access_token":{"v":1}})", ""},
      {R"({"access_token":12})", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(std::string(c.token), ParseAccessToken(c.json)) << c.json;
}

TEST(AccessTokenTest, ResultStepsByStatusTextAndSpinner) {
  using S = TyxStep;
  struct Case {
    int status;
    bool text;
    bool spinner;
    std::vector<TyxStep> steps;
  };
  // The order of the steps matters. On success the own data goes out before the spinner comes
  // down; on a failure without text the spinner goes first. 103, and 317 with a text, plan no
  // spinner step. 218 and 220 put the authentication check last, even behind an answer text.
  const Case cases[] = {
      {0, true, false, {S::NotifyOwnData}},  // the token answer is never a workflow
      {0, true, true, {S::NotifyOwnData, S::TakeSpinnerDown}},
      {0, false, true, {S::NotifyOwnData, S::TakeSpinnerDown}},
      {103, false, false, {S::ShowProxyPage}},
      {103, true, true, {S::ShowProxyPage}},
      {317, true, false, {S::ShowAnswerText}},
      {317, true, true, {S::ShowAnswerText}},
      {102, false, false, {S::NotifyOwnData}},
      {102, false, true, {S::TakeSpinnerDown, S::NotifyOwnData}},
      {220, false, false, {S::NotifyOwnData, S::ForceAuthCheck}},
      {218, false, true, {S::TakeSpinnerDown, S::NotifyOwnData, S::ForceAuthCheck}},
      {220, true, false, {S::ShowAnswerText, S::ForceAuthCheck}},
      {324, false, false, {S::NotifyOwnData}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.steps, PlanTyxResult(Vek(c.status), c.text, c.spinner))
        << c.status << " text " << c.text << " spinner " << c.spinner;
  }
  // 0 of another category is no success: its text is not taken for a token answer.
  EXPECT_EQ(std::vector<TyxStep>{S::ShowAnswerText}, PlanTyxResult(std::error_code(), true, false));
}

// A set first flag gives the spinner priority in both functions. The second flag works in opposite
// directions: true means the request for an access token but the controller for a profile, so the
// two functions cannot stand in for each other.
TEST(AccessTokenTest, WorkflowCallbackOwners) {
  EXPECT_EQ(CallbackOwner::Spinner, TyxWorkflowCallbackOwner(true, true));
  EXPECT_EQ(CallbackOwner::Request, TyxWorkflowCallbackOwner(false, true));
  EXPECT_EQ(CallbackOwner::Controller, TyxWorkflowCallbackOwner(false, false));
  EXPECT_EQ(CallbackOwner::Spinner, ProfileWorkflowCallbackOwner(true, true));
  EXPECT_EQ(CallbackOwner::Controller, ProfileWorkflowCallbackOwner(false, true));
  EXPECT_EQ(CallbackOwner::Request, ProfileWorkflowCallbackOwner(false, false));
}

TEST(AccessTokenTest, SyncAuthorizationLogsFailureOnce) {
  kivo::test::LibraryLogSandbox library;
  const WorkflowResult result("w", "i", "1", "EMBEDDED_BROWSER_WORKFLOW", "https://cb/?device_token=dt-SECRET");
  int calls = 0;
  // Counts its runs and checks the response inside the call, which shows that the result reaches
  // the authorisation unmasked even though it holds a token.
  auto failing = [&calls](const WorkflowResult& r) {
    ++calls;
    EXPECT_EQ("https://cb/?device_token=dt-SECRET", r.GetResponse());
    return APIStatusResult<ProcessAuthResultApiResult>{Vek(219), std::make_shared<ProcessAuthResultApiResult>("")};
  };
  const auto answer = ProcessAuthorizationResultSync(failing, result);
  // One run, although the status is a failure: the synchronous call does not retry, and it hands
  // the status back to the caller as well as logging it.
  EXPECT_EQ(1, calls);
  EXPECT_EQ(Vek(219), answer.status);
  auto ok = [](const WorkflowResult&) {
    return APIStatusResult<ProcessAuthResultApiResult>{Vek(0), std::make_shared<ProcessAuthResultApiResult>("ok")};
  };
  EXPECT_EQ(Vek(0), ProcessAuthorizationResultSync(ok, result).status);
  const std::string log = library.Log();
  const std::string line = "ProcessAuthorizationResultSync: Failed Process Authorization(sync): 219";
  const size_t at = log.find(line);
  EXPECT_NE(std::string::npos, at) << log;
  // The search starts one character behind the first hit, so a second copy of the line would be
  // found.
  EXPECT_EQ(std::string::npos, log.find(line, at + 1));
  // The successful call above must leave no failure line; it would show up here with the status 0.
  EXPECT_EQ(std::string::npos, log.find("Failed Process Authorization(sync): 0"));
}

}  // namespace
