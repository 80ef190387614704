// Profile requests by callback and by number, the sign-in bodies, the data-ready notification, task
// failures and the identity queries, on a scripted library.
#include "signin/controller/MockedWorkflows.h"
#include "support/ControllerFixture.h"

namespace zubro::vekcontroller::test {
namespace {

// The tests rely on two parts of this page: the whole text must come back unchanged as the
// request's workflow, and "inst-41" is the key under which the request is found again.
const char* kSignInPage =
    R"({"id":"SIGNIN","instanceId":"inst-41","type":"SYSTEM_BROWSER_WORKFLOW","entryUrl":"https://id.example.test/"})";

class ProfileRequestTest : public ControllerFixture {
 protected:
  // Set script->latest before calling this if the initial profile needs a particular answer,
  // because the initial query runs in here. That profile is request number 2, so numbers the tests
  // get later belong to their own requests. Waiting for it keeps its callback and library call out
  // of later counts.
  void Ready() {
    Make();
    Init();
    Workflows();
    // The initial profile's answer: data, or a workflow when the script answers with one.
    ASSERT_TRUE(Eventually([&] { return recorder.Count('d', 2) + recorder.Count('w', 2) == 1; }));
  }
};

TEST_F(ProfileRequestTest, DataGoesToTheRequestFirstThenToTheController) {
  script->latest = [](const LatestCall&) { return Latest(0, "", R"({"userId":"U-1"})"); };
  Ready();
  const unsigned long id = controller->GetProfile(recorder.Make('r'), recorder.Make('x'));
  ASSERT_TRUE(recorder.Await('d', id));
  auto calls = recorder.Calls();
  std::vector<char> kinds;
  // The list also holds the initial profile's notification under number 2, so only this request's
  // entries are kept, in the order they arrived.
  for (const auto& call : calls) {
    if (call.second == id) kinds.push_back(call.first);
  }
  EXPECT_EQ((std::vector<char>{'r', 'd'}), kinds);
  auto request = controller->RequestMap().GetRequest(id);
  EXPECT_EQ(kApiGetProfile, request->api);
  // The count of two matches the two deliveries recorded above, 'r' and then 'd'.
  EXPECT_EQ(2u, request->dataNotifyCount.load());
  EXPECT_EQ(Code(0), controller->GetProfile(id).status);
  // The initial answer named a user: signed in, so the query is a plain one. Request runs are named by
  // thread id only.
  EXPECT_EQ(3, controller->GetAuthState());
  EXPECT_EQ(zubro::vek::internal::kProfileQuery, script->Calls().back().type);
  EXPECT_EQ("com.zubro.vek-0", script->Calls().back().threadName);
}

TEST_F(ProfileRequestTest, AProvisionalWorkflowGoesToTheControllersWorkflowCallbackAsItCame) {
  script->latest = [](const LatestCall&) { return Latest(401, kSignInPage, "", 0); };
  Ready();
  // There is no data callback here, but there is a workflow callback of the request's own, so the
  // zero count for 'x' below shows that it is passed over in favour of the controller's.
  const unsigned long id = controller->GetProfile(nullptr, recorder.Make('x'));
  ASSERT_TRUE(recorder.Await('w', id));
  EXPECT_EQ(0u, recorder.Count('x', id));
  EXPECT_EQ(0u, recorder.Count('d', id));
  EXPECT_EQ(kSignInPage, controller->RequestMap().GetWorkflow(id));
  // The instanceId inside the page leads back to the request that received it.
  EXPECT_EQ(id, controller->RequestMap().GetRequestIdForWorkflowId("inst-41"));
}

TEST_F(ProfileRequestTest, ResultByNumberSendsItsUsageEvent) {
  // The status of the stored result picks the subcategory: 0 and 404 both give 1, 407 gives 5 and
  // 408 gives 4.
  struct Case {
    int status;
    int subcategory;
  } cases[] = {{0, 1}, {404, 1}, {407, 5}, {408, 4}};
  Ready();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // The case is captured by value because the script keeps the lambda after this loop iteration
    // has ended.
    script->latest = [c](const LatestCall&) { return Latest(c.status); };
    const unsigned long id = controller->GetProfile(recorder.Make('r'), nullptr);
    ASSERT_TRUE(recorder.Await('r', id));
    // Counted only once the result has arrived, so the single extra event must come from the
    // GetProfile(id) call below.
    const size_t before = ProfileEvents().size();
    EXPECT_EQ(Code(c.status), controller->GetProfile(id).status);
    const auto events = ProfileEvents();
    ASSERT_EQ(before + 1, events.size());
    EXPECT_EQ(c.subcategory, events.back());
  }
  // A number that was never handed out, and a request without a result yet.
  EXPECT_EQ(Code(7), controller->GetProfile(999).status);
  // Holding the library's answer keeps the next request pending, so asking by its number gives
  // status 1 and a null result instead of waiting.
  script->holdLatest = true;
  const unsigned long waiting = controller->GetProfile(nullptr, nullptr);
  const auto pending = controller->GetProfile(waiting);
  EXPECT_EQ(Code(1), pending.status);
  EXPECT_EQ(nullptr, pending.result);
  EXPECT_EQ(1, ProfileEvents().back());
}

// One request is executed three times: the first run asks with "signin_user", the second stops for
// lack of a principal, and the third passes on the browser's result.
TEST_F(ProfileRequestTest, PlainSignInRunsByExecuteCount) {
  script->latest = [](const LatestCall&) { return Latest(401, kSignInPage, "", 0); };
  Ready();
  const unsigned long id = controller->SignInWithoutSpinner();
  ASSERT_TRUE(recorder.Await('w', id));
  auto first = script->Calls().back();
  EXPECT_EQ("signin_user", first.workflowId);
  EXPECT_EQ(zubro::vek::internal::kProfileSignIn, first.type);
  auto request = controller->RequestMap().GetRequest(id);
  EXPECT_EQ(kApiSignIn, request->api);

  // Run again after the page without a stored principal: no query, no result.
  const size_t calls = script->LatestCalls();
  controller->RequestMap().ExecuteRequest(request);
  // No callback marks the end of this run, so the future is waited on. Without that, an unchanged
  // call count could just mean the run had not got there yet.
  request->taskFuture.wait();
  EXPECT_EQ(calls, script->LatestCalls());

  // With a principal: a plain query with the browser's result, and the user counts as signed in.
  StorePrincipal("device-token-2");
  // The instance id matches the page sent in the first run. The first argument is what the library
  // later receives as the workflow id.
  request->SetPendingWorkflowResult(std::make_unique<zubro::vek::WorkflowResult>(
      "browser-result", "inst-41", "1", "SYSTEM_BROWSER_WORKFLOW", "vek_lib://workflow_result?code=1"));
  script->latest = [](const LatestCall&) { return Latest(0, "", R"({"userId":"U-2"})"); };
  controller->RequestMap().ExecuteRequest(request);
  ASSERT_TRUE(recorder.Await('d', id));
  auto later = script->Calls().back();
  EXPECT_EQ("browser-result", later.workflowId);
  EXPECT_EQ(zubro::vek::internal::kProfileQuery, later.type);
  EXPECT_EQ(3, controller->GetAuthState());

  // A sign-in while signed in still queries the library.
  const unsigned long again = controller->SignInWithoutSpinner();
  ASSERT_TRUE(recorder.Await('d', again));
  EXPECT_EQ("signin_user", script->Calls().back().workflowId);
}

TEST_F(ProfileRequestTest, SpinnerSignInShowsItsPageFirstThenQueries) {
  Ready();
  const std::string spinner = R"({"id":"SPINNER","instanceId":"spin-1","type":"LOCALLY_STORED_WORKFLOW"})";
  const size_t calls = script->LatestCalls();
  // The first run hands out the given page without asking the library, hence the unchanged call
  // count. Until the request has an answer of its own, GetProfile(id) reports the status of the
  // in-memory result.
  const unsigned long id = controller->SignInInternal(spinner, true);
  ASSERT_TRUE(recorder.Await('w', id));
  auto request = controller->RequestMap().GetRequest(id);
  EXPECT_EQ(calls, script->LatestCalls());
  EXPECT_FALSE(request->notifyDataReady.load());
  EXPECT_EQ(spinner, controller->RequestMap().GetWorkflow(id));
  EXPECT_EQ(controller->GetInMemoryResult().status, controller->GetProfile(id).status);

  script->latest = [](const LatestCall&) { return Latest(401, kSignInPage, "", 3); };
  const size_t events = ProfileEvents().size();
  controller->RequestMap().ExecuteRequest(request);
  // The 2 asks for a second 'w' under the same number, since the spinner page already produced the
  // first.
  ASSERT_TRUE(recorder.Await('w', id, 2));
  request->taskFuture.wait();
  EXPECT_EQ("signin_user", script->Calls().back().workflowId);
  auto after = ProfileEvents();
  // GetProfile(id) above sent one event; the second run sends subcategory 5.
  ASSERT_GE(after.size(), events + 1);
  EXPECT_EQ(5, after.back());
}

TEST_F(ProfileRequestTest, AnAnswerWithoutPayloadEndsOnlyItsOwnRun) {
  Ready();
  script->latest = [](const LatestCall&) { return LatestAnswer{Code(0), nullptr}; };
  const unsigned long broken = controller->GetProfile(recorder.Make('r'), nullptr);
  // The wait is on the script, not the recorder, because this request never calls back. The two
  // calls are the initial profile's and this one.
  ASSERT_TRUE(script->Await([&] { return script->latestCalls.size() == 2; }));
  controller->RequestMap().GetRequest(broken)->taskFuture.wait();
  EXPECT_EQ(0u, recorder.Count('r', broken));
  // The failed run stores no result, so the request still reads as pending with status 1.
  EXPECT_EQ(Code(1), controller->GetProfile(broken).status);

  script->latest = [](const LatestCall&) { return Latest(0); };
  const unsigned long next = controller->GetProfile(recorder.Make('r'), nullptr);
  EXPECT_TRUE(recorder.Await('r', next));
}

TEST_F(ProfileRequestTest, NoRequestAndNoNotificationInShutdownState) {
  Ready();
  auto request = controller->RequestMap().GetRequest(2);
  const size_t before = recorder.Calls().size();
  // In this state both entry points return 0 instead of a request number, and NotifyData stays
  // silent even for an existing request.
  VekControllerState().store(kStateShutdown);
  EXPECT_EQ(0u, controller->GetProfile(nullptr, nullptr));
  EXPECT_EQ(0u, controller->SignInWithoutSpinner());
  controller->NotifyData(request);
  // The state is restored first, so that only the cleared flag can hold back the next
  // notification. With state and flag both in place, exactly one more call is recorded.
  VekControllerState().store(kStateWorkflows);
  request->notifyDataReady.store(false);
  controller->NotifyData(request);
  EXPECT_EQ(before, recorder.Calls().size());
  request->notifyDataReady.store(true);
  controller->NotifyData(request);
  EXPECT_EQ(before + 1, recorder.Calls().size());
}

TEST_F(ProfileRequestTest, ForcedRefreshTakesEffectOnlyOnceTheRecurringCheckRuns) {
  StorePrincipal("device-token-3");
  Make();
  Init();
  Workflows(true);
  ASSERT_TRUE(Eventually([&] { return controller->GetAuthState() == 3; }));
  controller->AsyncForceProfileRefresh(zubro::vek::internal::kAuthCheckRefreshProfile, 5);
  EXPECT_TRUE(Eventually([&] { return RequestsOfKind(kApiRefreshProfile) == 1; }));
  // The refresh asks a plain query (a principal is known) and notifies nobody: it has no callbacks.
  EXPECT_TRUE(script->Await([&] { return script->latestCalls.size() == 2; }));
  EXPECT_EQ(zubro::vek::internal::kProfileQuery, script->Calls().back().type);
}

// The last reported user outlives the controller, so the order of the steps matters. Going from
// U-10 to "{}" sends one event although the controller is new, while "not json" after it sends
// none because the user was already empty. Three calls for U-9 still send one event.
TEST_F(ControllerFixture, CurrentUserGuidReportsEveryChangeOnce) {
  struct Step {
    const char* cachedUser;  // the user profile the cache answers with
    int calls;
    const char* guid;
    size_t events;  // subcategory-3 events these calls send
  } steps[] = {
      {"", 2, "", 0},                          // nobody signed in
      {R"({"userId":"U-9"})", 3, "U-9", 1},    // signed in: one event
      {R"({"userId":"U-10"})", 1, "U-10", 1},  // another user
      {"{}", 2, "", 1},                        // signed out
      {"not json", 1, "", 0},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.cachedUser);
    // Each step gets a new script, filled before Make() builds the controller on it.
    script = std::make_shared<Script>();
    script->cached = Cached(0, step.cachedUser);
    Make();
    Init();
    size_t sent = 0;
    for (int i = 0; i < step.calls; ++i) {
      EXPECT_EQ(step.guid, controller->GetCurrentUserGuid());
    }
    for (int subcategory : ProfileEvents()) sent += subcategory == 3 ? 1 : 0;
    EXPECT_EQ(step.events, sent);
    controller.reset();
  }
}

TEST_F(ControllerFixture, PrincipalDeviceTokenAndDeviceIdentifiers) {
  struct Case {
    int status;
    const char* token;
    bool found;
    const char* after;
  } cases[] = {
      {0, "device-token-5", true, "device-token-5"},
      {503, "", false, "previous"},
      {2, "", false, "previous"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    script = std::make_shared<Script>();
    script->principalStatus = c.status;
    script->principalToken = c.token;
    Make();
    // A failed lookup must leave the caller's string alone, which only shows if it holds something
    // beforehand.
    std::string token = "previous";
    EXPECT_EQ(c.found, controller->GetPrincipalDeviceToken(token));
    EXPECT_EQ(c.after, token);
    controller.reset();
  }
  Make();
  for (const auto& identifier :
       {controller->GetDeviceId(), controller->GetDeviceName(), controller->GetTyxDeviceID()}) {
    // An identifier that could not be read is an empty string paired with 503; a filled one comes
    // with 0. Only the device id is required to be present.
    EXPECT_EQ(identifier.second.empty() ? Code(503) : Code(0), identifier.first);
  }
  EXPECT_FALSE(controller->GetDeviceId().second.empty());
}

TEST(ControllerConversionTest, ProfileStatusCodesAndInternalAnswers) {
  for (int code : {0, 403, 404, 406, 407, 408}) EXPECT_TRUE(VekController::IsProfileStatusCode(Code(code))) << code;
  for (int code : {1, 401, 405, 409, 501}) EXPECT_FALSE(VekController::IsProfileStatusCode(Code(code))) << code;
  // The value alone is not enough: 0 is accepted from the library's own category but refused from
  // the generic one.
  EXPECT_FALSE(VekController::IsProfileStatusCode(std::error_code(0, std::generic_category())));

  const auto converted = VekController::ConvertFromVekProfileResultInternal(Latest(407, kSignInPage));
  EXPECT_EQ(Code(407), converted.status);
  EXPECT_EQ(kSignInPage, converted.result->GetWorkflow());
  // A missing payload throws even though the status is 0. ADD_FAILURE is reached only if nothing
  // was thrown.
  try {
    VekController::ConvertFromVekProfileResultInternal(LatestAnswer{Code(0), nullptr});
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ("Bad input data", error.what());
  }
}

}  // namespace
}  // namespace zubro::vekcontroller::test
