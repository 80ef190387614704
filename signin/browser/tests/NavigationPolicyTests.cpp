// The navigation policy: fixed paths, action words, the restart, the sign-in result, the proxy page
// and the finished load.
#include <cmath>

#include "support/FakeBrowserHost.h"

namespace kivo::signin_browser::test {
namespace {

using Policy = NavigationPolicy;

// Sends addresses through the navigation policy and the finished-load handler, and checks the
// decision together with its side effects: loads in the frame, pages opened outside, window size,
// spinner, log lines and the result given to the controller. A test opens a draft workflow, calls
// Navigate or Finish, and compares the recorded lists. The lists grow with each step, so longer
// tests clear them in between. The decision and the closing of the window are separate: an address
// may be allowed and still end the workflow, which is why LastResponse or Closed is checked beside
// the policy.
class SignInNavigationTest : public BrowserTest {};

TEST_F(SignInNavigationTest, RulesBeforeTheInterceptAddress) {
  Open(WorkflowDraft{});
  const std::string origin = kOrigin;

  // An action without an address is let through before anything is logged.
  EXPECT_EQ(browser->DecidePolicyForNavigationAction(NavigationAction{std::nullopt, true}), Policy::Allow);
  EXPECT_TRUE(logs.empty());

  // The provider's new-window page opens outside as it is, and no later rule sees it.
  const std::string newWindow =
      "https://tyx.kivo.test/tyx/pages/newwindow?new_url=https%3A%2F%2Fhelp.kivo.test&workflow=LOADING&x=" +
      std::string(kIntercept);
  // The address also holds workflow=LOADING and the intercept address, bait for later rules. With
  // the switch on, a spinner rule that saw it could raise spinnerContinues, which must stay 0.
  NativeBrowser::SetPostSpinnerSwitch(true);
  EXPECT_EQ(Navigate(newWindow), Policy::Cancel);
  EXPECT_EQ(opened, (std::vector<std::string>{newWindow}));
  EXPECT_EQ(controller->spinnerContinues, 0);
  // The switch is static and outlives this browser, so it is put back for the tests that follow.
  NativeBrowser::SetPostSpinnerSwitch(false);
  EXPECT_TRUE(Logged("Workflow with ID : wf_one & InstanceId : inst-1 started loading https://tyx.kivo.test/"));
  opened.clear();

  // Federated start: the redirect wins over the internal and external pair.
  host.window = Rect{0, 0, 600, 200};
  // All three addresses are present and only the redirect is used: it is percent-decoded and
  // loaded in the frame, and nothing opens outside. The odd 600x200 window makes the change to
  // 800x300 visible.
  EXPECT_EQ(Navigate(origin + "/federation_start?redirect_uri=https%3A%2F%2Fidp.kivo.test%2Fa&internal_url=https%3A%2F%2Fi"
                              "&external_url=https%3A%2F%2Fe"),
            Policy::Allow);
  EXPECT_EQ(host.loads, (std::vector<std::string>{"https://idp.kivo.test/a"}));
  EXPECT_TRUE(opened.empty());
  EXPECT_EQ(host.Size(), "800x300");
  host.loads.clear();
  // Without a redirect the pair is split: the internal address loads in the frame and the external
  // one opens outside.
  EXPECT_EQ(Navigate(origin + "/federation_start?internal_url=https%3A%2F%2Fi.kivo.test&external_url=https%3A%2F%2Fe.kivo.test"),
            Policy::Allow);
  EXPECT_EQ(host.loads, (std::vector<std::string>{"https://i.kivo.test"}));
  EXPECT_EQ(opened, (std::vector<std::string>{"https://e.kivo.test"}));
  host.loads.clear();
  opened.clear();

  // Delegated start needs both, not empty.
  EXPECT_EQ(Navigate(origin + "/delegation_start?internal_url=&external_url=https%3A%2F%2Fe.kivo.test"), Policy::Allow);
  // The external address is filled in, yet nothing opens: one empty half switches off the whole
  // pair.
  EXPECT_TRUE(host.loads.empty());
  EXPECT_TRUE(opened.empty());
  EXPECT_EQ(Navigate(origin + "/delegation_start?internal_url=https%3A%2F%2Fi.kivo.test&external_url=https%3A%2F%2Fe.kivo.test"),
            Policy::Allow);
  EXPECT_EQ(host.loads, (std::vector<std::string>{"https://i.kivo.test"}));
  EXPECT_EQ(opened, (std::vector<std::string>{"https://e.kivo.test"}));
  host.loads.clear();

  for (const char* path : {"/delegation_end", "/federation_end", "/delegation_error", "/federation_error"}) {
    EXPECT_EQ(Navigate(origin + path + "?internal_url=https%3A%2F%2Fback.kivo.test"), Policy::Allow) << path;
  }
  // One load for each of the four paths. Unlike the delegated start, these need no external
  // address beside the internal one.
  EXPECT_EQ(host.loads.size(), 4u);
  host.loads.clear();

  // A link asking for a new window to an ordinary page opens outside; in the frame it is allowed.
  EXPECT_EQ(Navigate("https://help.kivo.test/a%20b", false), Policy::Cancel);
  EXPECT_EQ(opened.back(), "https://help.kivo.test/a%20b");  // the decoded text is no address
  EXPECT_EQ(Navigate("https://help.kivo.test/page", true), Policy::Allow);
  // Allow leaves the load to the web view, so the browser must not start one of its own as well.
  EXPECT_TRUE(host.loads.empty());
  EXPECT_FALSE(browser->Closed());
}

TEST_F(SignInNavigationTest, InterceptRulesInOrder) {
  const std::string i = kIntercept;
  // Policy and closing vary independently: access_denied is allowed although the window closes
  // with an abort, while launch_external is cancelled and the window stays. Both scope and access
  // errors arrive as error=, so invalid_scope has to be tested before the general error rule, or
  // it would close the window too.
  struct Case {
    const char* name;
    std::string type;
    std::string url;
    Policy policy;
    std::string response;  // "<none>": the window stays
    std::vector<std::string> opened;
    std::vector<std::string> loads;
  } cases[] = {
      {"launch_external", "EMBEDDED_BROWSER_WORKFLOW", i + "?launch_external&external_url=https%3A%2F%2Fhelp.kivo.test%2Fa",
       Policy::Cancel, "<none>", {"https://help.kivo.test/a"}, {}},
      {"invalid_scope", "EMBEDDED_BROWSER_WORKFLOW", i + "?error=invalid_scope", Policy::Allow, "<none>", {}, {}},
      {"error", "EMBEDDED_BROWSER_WORKFLOW", i + "?error=access_denied", Policy::Allow, "abort:://retry_request=false", {}, {}},
      {"signout", "EMBEDDED_BROWSER_WORKFLOW", i + "?signout", Policy::Allow, i + "?signout", {}, {}},
      {"local", "LOCALLY_STORED_WORKFLOW", i + "?anything", Policy::Cancel, i + "?anything", {}, {}},
      {"not completed", "EMBEDDED_BROWSER_WORKFLOW", i + "?workflow_completed=false", Policy::Cancel,
       i + "?workflow_completed=false", {}, {}},
      {"own origin, not handled", "EMBEDDED_BROWSER_WORKFLOW", i + "?page=2", Policy::Allow, "<none>", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    controller = std::make_shared<FakeController>();
    // The list of pages opened outside is cleared by hand, so that a row does not see the page
    // opened by an earlier one.
    opened.clear();
    WorkflowDraft draft;
    draft.type = c.type;
    Open(draft);
    EXPECT_EQ(Navigate(c.url), c.policy);
    EXPECT_EQ(LastResponse(), c.response);
    EXPECT_EQ(opened, c.opened);
    EXPECT_EQ(host.loads, c.loads);
    // Comparing two booleans checks both directions: the line is logged for the invalid_scope row
    // and for no other.
    EXPECT_EQ(Logged("VekWorkflow: Invalid scope passed for the client id"), std::string(c.name) == "invalid_scope");
  }
}

TEST_F(SignInNavigationTest, ResizeWordsAndCustomActions) {
  Open(WorkflowDraft{});
  const std::string i = kIntercept;
  EXPECT_EQ(Navigate(i + "?resize_container&height=500&width=900"), Policy::Cancel);
  // The address gives height before width, while Size prints width first: height=500 and width=900
  // read as 900x500.
  EXPECT_EQ(host.Size(), "900x500");

  EXPECT_EQ(Navigate(i + "/resize_redirect?height=450&width=700&target_url=https%3A%2F%2Fnext.kivo.test"), Policy::Allow);
  EXPECT_EQ(host.Size(), "700x450");
  EXPECT_EQ(host.loads, (std::vector<std::string>{"https://next.kivo.test"}));
  // Checked before the next address turns the spinner on, because this shows that a redirect alone
  // leaves it off.
  EXPECT_FALSE(host.spinnerShown);
  host.loads.clear();
  EXPECT_EQ(Navigate(i + "/resize_redirect?height=450&width=700&target_url=https%3A%2F%2Fnext.kivo.test&showSpinner=true"),
            Policy::Allow);
  EXPECT_TRUE(host.spinnerShown);

  // The request handles an address of the own origin: its internal and external addresses follow.
  controller->request->handleCustomAction = true;
  host.loads.clear();
  EXPECT_EQ(Navigate(i + "?custom&internal_url=https%3A%2F%2Fin.kivo.test&external_url=https%3A%2F%2Fout.kivo.test"),
            Policy::Cancel);
  EXPECT_EQ(host.loads, (std::vector<std::string>{"https://in.kivo.test"}));
  EXPECT_EQ(opened, (std::vector<std::string>{"https://out.kivo.test"}));
  EXPECT_FALSE(browser->Closed());

  // An intercept address outside the own origin is allowed.
  controller = std::make_shared<FakeController>();
  WorkflowDraft other;
  other.interceptUrl = "https://elsewhere.kivo.test/end";
  Open(other);
  EXPECT_EQ(Navigate("https://elsewhere.kivo.test/end?x"), Policy::Allow);
  // The request is not even asked about an intercept address on a foreign origin.
  EXPECT_TRUE(controller->request->customActions.empty());
}

// Sizes from a page are numbers the window can take: no larger than the screen (or, without a
// known screen, the largest window side), never below 0; what is not a finite number is refused.
TEST_F(SignInNavigationTest, ResizeValuesAreClampedToTheScreenOrRefused) {
  // The height column comes before the width, but the expected size is width first. With a
  // 1920x1080 screen, a height of 1e308 becomes 1080 and -50 becomes 0. Without a screen the limit
  // is 16384, so 2000 stays as it is. One value that is not finite refuses the whole resize: with
  // 400 and -infinity the height does not change either.
  struct Case {
    const char* name;
    const char* height;
    const char* width;
    bool knownScreen;
    const char* size;  // afterwards; "800x600" is the size before
  } cases[] = {
      {"within", "500", "900", true, "900x500"},
      {"huge", "1e308", "99999999999", true, "1920x1080"},
      {"huge width only", "400", "1e40", true, "1920x400"},
      {"below zero", "-50", "600", true, "600x0"},
      {"no screen", "1e308", "2000", false, "2000x16384"},
      {"not a number", "nan", "500", true, "800x600"},
      {"infinite", "inf", "500", true, "800x600"},
      {"minus infinite", "400", "-infinity", true, "800x600"},
      {"huge then not a number", "1e999", "500", true, "800x600"},  // out of range reads as infinite
  };
  // Ties the literal 16384 in the row without a screen to the constant, so changing the constant
  // stops the build here and not in a puzzling size mismatch.
  static_assert(NativeBrowser::kMaxWindowExtent == 16384);
  for (const Case& c : cases) {
    // Both words end in & so that the same height and width can be appended, which holds them to
    // the same limits.
    for (const char* word : {"?resize_container&", "/resize_redirect?target_url=https%3A%2F%2Fnext.kivo.test&"}) {
      SCOPED_TRACE(std::string(c.name) + " " + word);
      controller = std::make_shared<FakeController>();
      // The screen is taken away before Open and put back at the end of the round, because the
      // host is shared by all rows.
      if (!c.knownScreen) host.screen.reset();
      Open(WorkflowDraft{});
      ASSERT_EQ(host.Size(), "800x600");
      Navigate(std::string(kIntercept) + word + "height=" + c.height + "&width=" + c.width);
      EXPECT_EQ(host.Size(), c.size);
      ASSERT_TRUE(host.window);
      // The position is checked along with the size, since a bad number could end up in x or y
      // while the size still looks right. The limit of 4 times 16384, or 65536, is deliberately
      // loose.
      for (double v : {host.window->x, host.window->y, host.window->width, host.window->height}) {
        EXPECT_TRUE(std::isfinite(v)) << v;
        EXPECT_LE(std::fabs(v), 4.0 * NativeBrowser::kMaxWindowExtent) << v;
      }
      host.screen = Rect{0, 0, 1920, 1080};
    }
  }
}

TEST_F(SignInNavigationTest, RecoveryWorkflowShowsTheSpinnerOnRedirect) {
  WorkflowDraft draft;
  draft.id = "tyx_recovery_auth_workflow";
  Open(draft);
  // No showSpinner in the address: the workflow id alone turns the spinner on. The same action
  // under an ordinary id leaves it off.
  Navigate(std::string(kIntercept) + "?resize_redirect?height=400&width=800&target_url=https%3A%2F%2Fr.kivo.test");
  EXPECT_TRUE(host.spinnerShown);
}

// ---- Restart ----

WorkflowDraft AuthWorkflow() {
  WorkflowDraft draft;
  draft.entryUrl = "https://pages.kivo.test/account";
  draft.initialAuth = {{"client-a", "openid"}};
  draft.size = {{640, 480}};
  return draft;
}

TEST_F(SignInNavigationTest, RestartTakesTheWorkflowsOwnParametersOnce) {
  // A jump address in the fake makes the request succeed. Tests that leave it unset take the
  // failure path.
  controller->jumpUrl = "https://tyx.kivo.test/tyx/jump/1";
  Open(AuthWorkflow());
  EXPECT_EQ(Navigate(std::string(kIntercept) + "?restart_workflow"), Policy::Allow);
  // The fake joins client, target, scope and response type with bars. The address names none of
  // them, so the first three come from the workflow and the type falls back to token.
  EXPECT_EQ(controller->jumpRequests, (std::vector<std::string>{"client-a|https://pages.kivo.test/account|openid|token"}));
  EXPECT_EQ(host.loads, (std::vector<std::string>{"https://tyx.kivo.test/tyx/jump/1"}));
  EXPECT_TRUE(Logged("Going for restart_workflow with Workflow ID : wf_one"));

  host.loads.clear();
  // %22%22 decodes to a pair of quotes and gives no usable target. The workflow's own parameters
  // were spent on the first restart, so no second jump request goes out and the error page
  // appears.
  EXPECT_EQ(Navigate(std::string(kIntercept) + "?restart_workflow&target_url=%22%22"), Policy::Cancel);
  EXPECT_EQ(controller->jumpRequests.size(), 1u);
  EXPECT_TRUE(Logged("A failure was encountered in restart_workflow jump URL creation"));
  EXPECT_TRUE(browser->RetryNavFailState());
  ASSERT_EQ(host.loads.size(), 1u);
  EXPECT_NE(host.loads[0].find("workflow=BROWSER_NAV_ERROR"), std::string::npos);
}

TEST_F(SignInNavigationTest, PlainRestartLoadsTheEntryWithTheSpinner) {
  // Each row has one condition that alone rules out the jump: an empty user, mode 1, or a workflow
  // without initial authentication. In all three the restart just loads the entry address again.
  struct Case {
    const char* name;
    int appMode;
    std::string user;
    bool initialAuth;
  } cases[] = {{"nobody signed in", 0, "", true}, {"mode 1", 1, "user", true}, {"no parameters, no initial auth", 0, "user", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    controller = std::make_shared<FakeController>();
    controller->appMode = c.appMode;
    controller->userGuid = c.user;
    WorkflowDraft draft = AuthWorkflow();
    if (!c.initialAuth) draft.initialAuth.reset();
    Open(draft);
    host.window = Rect{0, 0, 800, 600};
    // Names a target and a client but no scope, so it is less than the full set used in the
    // failed-jump test, and the last row cannot jump on it.
    EXPECT_EQ(Navigate(std::string(kIntercept) + "?restart_workflow&target_url=https%3A%2F%2Ft&target_tyx_client_id=c"),
              Policy::Allow);
    EXPECT_TRUE(controller->jumpRequests.empty());
    EXPECT_EQ(host.loads, (std::vector<std::string>{"https://pages.kivo.test/account"}));
    EXPECT_TRUE(host.spinnerShown);
    EXPECT_EQ(host.Size(), "640x480");
  }
}

TEST_F(SignInNavigationTest, FailedJumpFallsBackToUnauthenticatedAddresses) {
  // A full set of target, client and scope. It takes precedence over the workflow's own client-a
  // and openid, as the c2 and s2 in the recorded requests show.
  const std::string restart = std::string(kIntercept) +
                              "?restart_workflow&target_url=https%3A%2F%2Ft.kivo.test&target_tyx_client_id=c2"
                              "&target_tyx_scope=s2";
  // The page's unauthenticated target first.
  Open(AuthWorkflow());
  EXPECT_EQ(Navigate(restart + "&unauth_target_url=https%3A%2F%2Fu.kivo.test"), Policy::Allow);
  // The target goes into the jump request still percent-encoded, while the unauthenticated target
  // below is decoded before it is loaded.
  EXPECT_EQ(controller->jumpRequests, (std::vector<std::string>{"c2|https%3A%2F%2Ft.kivo.test|s2|token"}));
  EXPECT_EQ(host.loads, (std::vector<std::string>{"https://u.kivo.test"}));
  EXPECT_TRUE(Logged("Jump URL creation failed. Using unauth target url: https%3A%2F%2Fu.kivo.test"));
  // The result exists only once the window closes, so the close is what lets the token check flag
  // be read.
  host.PerformClose();
  EXPECT_TRUE(controller->continued.at(0).GetDeviceTokenInvalidationCheckRequired());

  // Then the workflow's unauthenticated entry.
  controller = std::make_shared<FakeController>();
  WorkflowDraft draft = AuthWorkflow();
  draft.unauthenticatedEntryUrl = "https://pages.kivo.test/guest";
  Open(draft);
  EXPECT_EQ(Navigate(restart + "&target_response_type=code"), Policy::Allow);
  EXPECT_EQ(controller->jumpRequests, (std::vector<std::string>{"c2|https%3A%2F%2Ft.kivo.test|s2|code"}));
  EXPECT_EQ(host.loads, (std::vector<std::string>{"https://pages.kivo.test/guest"}));

  // Neither: the network-error page.
  controller = std::make_shared<FakeController>();
  Open(AuthWorkflow());
  EXPECT_EQ(Navigate(restart), Policy::Cancel);
  EXPECT_TRUE(browser->RetryNavFailState());
}

TEST_F(SignInNavigationTest, RestartFromTheErrorPageReopensTheLastPageThatLoaded) {
  // With nobody signed in the restart is a plain load and not a jump, so the loaded address shows
  // directly which page was remembered.
  controller->userGuid = "";
  Open(AuthWorkflow());
  Finish("https://pages.kivo.test/account/step2");
  browser->DidFailProvisionalNavigation(-1004, "could not connect");
  queue.RunUntilIdle();
  ASSERT_TRUE(browser->RetryNavFailState());
  Finish(browser->CurrentWorkflow()->GetEntryUrl());  // the error page loaded: not remembered
  // Drops the load of the error page, leaving only what the restart itself loads.
  host.loads.clear();
  host.calls.clear();
  EXPECT_EQ(Navigate(std::string(kOrigin) + "/?restart_workflow"), Policy::Allow);
  EXPECT_EQ(host.loads, (std::vector<std::string>{"https://pages.kivo.test/account/step2"}));
  EXPECT_FALSE(host.spinnerShown);  // the error page is still the workflow
}

// ---- Sign-in result ----

WorkflowDraft WithPostAuth(const std::string& postEntry) {
  WorkflowDraft post;
  post.id = "post";
  post.instanceId = "inst-2";
  post.entryUrl = postEntry;
  post.interceptUrl = "https://signin.kivo.test/post_done";
  WorkflowDraft draft;
  draft.postAuth = post.Make();
  return draft;
}

TEST_F(SignInNavigationTest, SignInResultAsynchronousAndSynchronous) {
  const std::string result = std::string(kIntercept) + "?code=secret-code-1";
  Open(WithPostAuth("https://pages.kivo.test/welcome"));
  EXPECT_EQ(Navigate(result), Policy::Allow);
  // In the asynchronous case the controller gets the sign-in result at once, while the same window
  // goes on to the follow-up workflow.
  ASSERT_EQ(controller->authorized.size(), 1u);
  EXPECT_EQ(controller->authorized[0].GetResponse(), result);
  EXPECT_EQ(controller->authorized[0].GetId(), "wf_one");
  EXPECT_EQ(browser->CurrentWorkflow()->GetId(), "post");
  EXPECT_EQ(browser->PreviousWorkflow()->GetId(), "wf_one");
  EXPECT_EQ(host.loads, (std::vector<std::string>{"https://pages.kivo.test/welcome"}));
  EXPECT_TRUE(Logged("ProcessAuth asynchronously"));
  EXPECT_FALSE(Logged("secret-code-1"));
  host.PerformClose();
  // Empty because the result has already been handed over. The synchronous run below is the
  // opposite: nothing goes to authorized, and the closing result carries the address instead.
  EXPECT_EQ(controller->continued.at(0).GetAuthTerminationUrl(), "");
  EXPECT_EQ(controller->continued.at(0).GetId(), "post");

  controller = std::make_shared<FakeController>();
  controller->syncAuth = true;
  Open(WithPostAuth("https://pages.kivo.test/welcome"));
  Navigate(result);
  EXPECT_TRUE(controller->authorized.empty());
  EXPECT_TRUE(Logged("ProcessAuth synchronously"));
  host.PerformClose();
  EXPECT_EQ(controller->continued.at(0).GetAuthTerminationUrl(), result);
}

TEST_F(SignInNavigationTest, PostAuthWorkflowWithoutEntryClosesAfter250Milliseconds) {
  Open(WithPostAuth(""));
  Navigate(std::string(kIntercept) + "?code=c");
  // The queue's clock moves only when told to, so the edge can be tested exactly: still open at
  // 249 ms, closed at 249 + 1 = 250.
  queue.Advance(std::chrono::milliseconds(249));
  EXPECT_FALSE(browser->Closed());
  queue.Advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(browser->Closed());
  EXPECT_EQ(LastResponse(), "https://signin.kivo.test/post_done");
}

// ---- Try again on a local page ----

TEST_F(SignInNavigationTest, TryAgainKeepsThePageWhileTheNetworkFails) {
  WorkflowDraft draft;
  draft.type = "LOCALLY_STORED_WORKFLOW";
  draft.id = "MACHINE_OFFLINE";
  Open(draft);
  const std::string url = std::string(kIntercept) + "?TRY_AGAIN";
  EXPECT_EQ(Navigate(url), Policy::Allow);
  // Has to hold before the test calls profileDataReady, since the request is what should have set
  // that callback.
  ASSERT_EQ(controller->profileRequests, 1);
  // The status is set before the callback fires, because the outcome is judged at that moment: a
  // network error keeps the page, and success closes it with the try-again address as the
  // response.
  controller->profileStatus = zubro::vek::make_error_code(zubro::vek::VekStatusCode::NetworkError);
  controller->profileDataReady(7);
  queue.RunUntilIdle();
  EXPECT_FALSE(browser->Closed());
  controller->profileStatus = zubro::vek::make_error_code(zubro::vek::VekStatusCode::Success);
  controller->profileDataReady(8);
  queue.RunUntilIdle();
  EXPECT_TRUE(browser->Closed());
  EXPECT_EQ(LastResponse(), url);
}

// ---- Finished load ----

TEST_F(SignInNavigationTest, FinishedLoadRunsThePageScriptAndEndsUnderTheInterceptAddress) {
  Open(WorkflowDraft{});
  Finish("https://pages.kivo.test/next");
  // The finished page causes one host call, the script. The window stays open because the address
  // is not under the intercept address.
  EXPECT_EQ(host.calls, (std::vector<std::string>{"script"}));
  EXPECT_FALSE(browser->Closed());
  EXPECT_TRUE(Logged("finished loading https://pages.kivo.test/next"));
  // A longer path still counts as under the intercept address. The response keeps the full address
  // with its token, and only the log must leave the token out.
  Finish(std::string(kIntercept) + "/ok?device_token=tok123");
  EXPECT_TRUE(browser->Closed());
  EXPECT_EQ(LastResponse(), std::string(kIntercept) + "/ok?device_token=tok123");
  EXPECT_FALSE(Logged("tok123")) << AllLogs();
}

// A jump address signs in without a password: its path token never reaches the log.
TEST_F(SignInNavigationTest, LoadLinesMaskTheTokenOfAJumpAddress) {
  Open(WorkflowDraft{});
  // This address has a version part before the token and the next one has none. Everything after
  // /jump/ is replaced by *** in both, while the query stays readable.
  EXPECT_EQ(Navigate("https://tyx.kivo.test/tyx/jump/v1/J4MPT0KEN?target=https%3A%2F%2Fpages.kivo.test"), Policy::Allow);
  Finish("https://tyx.kivo.test/tyx/jump/J4MPT0KEN");
  EXPECT_TRUE(Logged("started loading https://tyx.kivo.test/tyx/jump/***?target=")) << AllLogs();
  EXPECT_TRUE(Logged("finished loading https://tyx.kivo.test/tyx/jump/***")) << AllLogs();
  EXPECT_FALSE(Logged("J4MPT0KEN")) << AllLogs();
}

}  // namespace
}  // namespace kivo::signin_browser::test
