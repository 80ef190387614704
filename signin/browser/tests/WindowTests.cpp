// The window: sizes, centring, resizing, the close result and the text-editing keys.
#include "signin/browser/TextEditKeys.h"
#include "support/FakeBrowserHost.h"

namespace kivo::signin_browser::test {
namespace {

class SignInWindowTest : public BrowserTest {};

TEST_F(SignInWindowTest, InitialSizeComesFromTheWorkflowWithItsLimits) {
  struct Case {
    std::optional<std::pair<int, int>> size;
    int width, height;
  } cases[] = {
      {std::nullopt, 800, 600}, {{{200, 50}}, 300, 100}, {{{640, 100}}, 640, 100},
      {{{640, 101}}, 640, 101}, {{{299, 480}}, 300, 480}, {{{1000, 700}}, 1000, 700},
  };
  for (const Case& c : cases) {
    WorkflowDraft draft;
    draft.size = c.size;
    int width = 0, height = 0;
    NativeBrowser::InitialViewSize(*draft.Make(), width, height);
    EXPECT_EQ(width, c.width);
    EXPECT_EQ(height, c.height);
  }
}

TEST_F(SignInWindowTest, StartCreatesTheViewLoadsTheEntryAndCentresOnTheParentOrScreen) {
  std::unique_ptr<WorkflowEntity> workflow = WorkflowDraft{}.Make();
  host.parent = Rect{100, 50, 1200, 900};
  browser = NativeBrowser::Create(controller, workflow, [] {}, bundle, &host, &queue, "file:///spinner.html");
  ASSERT_TRUE(browser);
  EXPECT_FALSE(workflow);  // ownership passed
  browser->Start();
  EXPECT_EQ(host.calls, (std::vector<std::string>{"view 800x600", "spinner-create file:///spinner.html",
                                                  "load https://pages.kivo.test/start"}));
  EXPECT_EQ(*host.window, (Rect{300, 200, 800, 600}));

  host.parent.reset();
  host.window = Rect{0, 0, 2000, 600};  // wider than the screen
  browser->PlaceScreenAtCenter();
  EXPECT_EQ(*host.window, (Rect{0, 240, 2000, 600}));
  host.screen.reset();
  browser->PlaceScreenAtCenter();
  EXPECT_EQ(*host.window, (Rect{0, 0, 2000, 600}));
  host.window.reset();
  browser->PlaceScreenAtCenter();  // no window: nothing
  EXPECT_FALSE(host.window);
}

TEST_F(SignInWindowTest, CreationNeedsEveryPart) {
  std::unique_ptr<WorkflowEntity> workflow = WorkflowDraft{}.Make();
  EXPECT_FALSE(NativeBrowser::Create(controller, workflow, nullptr, bundle, &host, &queue, ""));
  EXPECT_TRUE(workflow);  // kept by the caller when refused
  EXPECT_FALSE(NativeBrowser::Create(nullptr, workflow, [] {}, bundle, &host, &queue, ""));
  EXPECT_FALSE(NativeBrowser::Create(controller, workflow, [] {}, bundle, nullptr, &queue, ""));
}

TEST_F(SignInWindowTest, ResizeKeepsTheCentreAndEnsureMinimumEnlargesSmallWindows) {
  Open(WorkflowDraft{});
  host.window = Rect{500, 300, 800, 600};
  browser->ResizeContainer("400", "1000");
  EXPECT_EQ(*host.window, (Rect{500, 300, 800, 600}));  // posted, not yet run
  queue.RunUntilIdle();
  EXPECT_EQ(*host.window, (Rect{400, 400, 1000, 400}));

  browser->ResizeContainer("abc", "");  // texts read as numbers: none gives 0
  queue.RunUntilIdle();
  EXPECT_EQ(*host.window, (Rect{900, 600, 0, 0}));

  struct Case {
    Rect before;
    Rect after;
  } cases[] = {
      {{0, 0, 800, 300}, {0, 0, 800, 300}},
      {{0, 0, 1000, 700}, {0, 0, 1000, 700}},
      {{100, 100, 700, 600}, {50, 250, 800, 300}},  // too narrow: 300 x 800, even if that is lower
      {{100, 100, 900, 200}, {150, 50, 800, 300}},
  };
  for (const Case& c : cases) {
    host.window = c.before;
    browser->EnsureMinBrowserSize();
    queue.RunUntilIdle();
    EXPECT_EQ(*host.window, c.after);
  }
}

TEST_F(SignInWindowTest, CloseResultCarriesTheRetrySuffixByTypeAndOnAbort) {
  struct Case {
    const char* type;
    int onAbort;
    const char* response;
  } cases[] = {
      {"EMBEDDED_BROWSER_WORKFLOW", zubro::vek::RETRY, "abort:://retry_request=true"},
      {"EMBEDDED_BROWSER_WORKFLOW", zubro::vek::CONTINUE, "abort::"},
      {"EMBEDDED_BROWSER_WORKFLOW", zubro::vek::ABORT, "abort:://retry_request=false"},
      {"EMBEDDED_BROWSER_AUTH_WORKFLOW", zubro::vek::RETRY, "abort:://retry_request=true"},
      {"LOCALLY_STORED_WORKFLOW", zubro::vek::RETRY, "abort:://retry_request=false"},
      {"EMBEDDED_BROWSER_SPINNER_WORKFLOW", zubro::vek::CONTINUE, "abort:://retry_request=false"},
      {"SYSTEM_BROWSER_WORKFLOW", zubro::vek::ABORT, "abort::"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + std::to_string(c.onAbort));
    controller = std::make_shared<FakeController>();
    completions = 0;
    WorkflowDraft draft;
    draft.type = c.type;
    draft.onAbort = c.onAbort;
    Open(draft);
    host.PerformClose();  // the close button
    ASSERT_EQ(controller->continued.size(), 1u);
    EXPECT_EQ(LastResponse(), c.response);
    EXPECT_EQ(controller->continued[0].GetId(), "wf_one");
    EXPECT_EQ(controller->continued[0].GetInstanceId(), "inst-1");
    EXPECT_EQ(controller->continued[0].GetType(), c.type);
    EXPECT_EQ(completions, 1);
    EXPECT_EQ(host.calls.back(), "dismiss");
  }
}

TEST_F(SignInWindowTest, AnInterceptedResultGetsNoSuffixAndTheWindowClosesOnce) {
  WorkflowDraft draft;
  draft.onAbort = zubro::vek::RETRY;
  Open(draft);
  Finish(std::string(kIntercept) + "?result=ok");
  ASSERT_EQ(controller->continued.size(), 1u);
  EXPECT_EQ(LastResponse(), std::string(kIntercept) + "?result=ok");
  EXPECT_EQ(controller->continued[0].GetAuthTerminationUrl(), "");
  EXPECT_TRUE(browser->Closed());
  host.PerformClose();  // a second close changes nothing
  browser->WindowWillClose();
  EXPECT_EQ(controller->continued.size(), 1u);
  EXPECT_EQ(completions, 1);
  EXPECT_TRUE(Logged("VEKWorkflow: Workflow ended with wfresult : "));
  EXPECT_TRUE(Logged("Workflow with ID : wf_one & InstanceId : inst-1 got closed"));
}

TEST_F(SignInWindowTest, WindowStaysOnceForTheRequestsCloseAddress) {
  Open(WorkflowDraft{});
  controller->request->urlOnClose = "https%3A%2F%2Fpages.kivo.test%2Fbye";
  host.PerformClose();
  EXPECT_FALSE(browser->Closed());
  EXPECT_EQ(host.loads, (std::vector<std::string>{"https://pages.kivo.test/bye"}));
  EXPECT_TRUE(host.spinnerShown);  // "SPINNER_FIRST" set for that load
  EXPECT_TRUE(controller->continued.empty());
  host.PerformClose();
  EXPECT_TRUE(browser->Closed());
  EXPECT_EQ(controller->continued.size(), 1u);

  // Without a request the window closes at once.
  controller = std::make_shared<FakeController>();
  controller->hasRequest = false;
  Open(WorkflowDraft{});
  host.PerformClose();
  EXPECT_TRUE(browser->Closed());
}

TEST_F(SignInWindowTest, TheHostMayReleaseTheBrowserInItsCompletion) {
  std::unique_ptr<WorkflowEntity> workflow = WorkflowDraft{}.Make();
  browser = NativeBrowser::Create(controller, workflow, [this] { browser.reset(); }, bundle, &host, &queue, "");
  host.browser = browser;
  browser->Start();
  std::weak_ptr<NativeBrowser> weak = browser;
  host.PerformClose();
  EXPECT_FALSE(browser);
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(controller->continued.size(), 1u);
  queue.RunUntilIdle();  // nothing left that touches it
}

TEST_F(SignInWindowTest, CustomActionsGoToTheRequest) {
  Open(WorkflowDraft{});
  controller->request->handleCustomAction = true;
  EXPECT_TRUE(browser->HandleCustomActions("https://x/y"));
  controller->hasRequest = false;
  EXPECT_FALSE(browser->HandleCustomActions("https://x/y"));
}

// The window's key handling sends a text-editing shortcut to the page view as its editing action;
// any other key is not the window's.
TEST_F(SignInWindowTest, KeyDownSendsTheShortcutsEditingActionToThePageView) {
  Open(WorkflowDraft{});
  struct Case {
    unsigned modifiers;
    const char* characters;
    bool handled;
  } cases[] = {
      {kModifierControl, "a", true},
      {kModifierControl | kModifierShift, "a", false},
      {kModifierControl | kModifierAlt, "c", false},
      {kModifierControl | kModifierSuper, "c", true},
      {kModifierControl, "q", false},
      {kModifierControl, "V", true},
  };
  for (const Case& c : cases) EXPECT_EQ(browser->KeyDown(c.modifiers, c.characters), c.handled) << c.characters;
  EXPECT_EQ(host.editActions,
            (std::vector<TextEditAction>{TextEditAction::SelectAll, TextEditAction::Copy, TextEditAction::Paste}));
  EXPECT_STREQ(EditCommandName(TextEditAction::SelectAll), "selectAll");
  EXPECT_STREQ(EditCommandName(TextEditAction::None), "");
}

TEST(SignInTextEditKeys, ControlStandsForCommandAndShiftOrAltRefuse) {
  struct Case {
    unsigned modifiers;
    const char* characters;
    TextEditAction action;
  } cases[] = {
      {kModifierControl, "a", TextEditAction::SelectAll},
      {kModifierControl, "A", TextEditAction::SelectAll},
      {kModifierControl, "c", TextEditAction::Copy},
      {kModifierControl, "x", TextEditAction::Cut},
      {kModifierControl, "v", TextEditAction::Paste},
      {kModifierControl, "z", TextEditAction::Undo},
      {kModifierControl | kModifierSuper, "c", TextEditAction::Copy},
      {kModifierControl | kModifierShift, "a", TextEditAction::None},
      {kModifierControl | kModifierAlt, "c", TextEditAction::None},
      {kModifierSuper, "c", TextEditAction::None},
      {0, "c", TextEditAction::None},
      {kModifierControl, "b", TextEditAction::None},
      {kModifierControl, "", TextEditAction::None},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TextEditKeyEquivalent(c.modifiers, c.characters), c.action) << c.modifiers << " " << c.characters;
  }
  EXPECT_EQ(PageViewKeyAction("\x7f"), TextEditAction::DeleteBackward);
  EXPECT_EQ(PageViewKeyAction("a"), TextEditAction::None);
}

}  // namespace
}  // namespace kivo::signin_browser::test
