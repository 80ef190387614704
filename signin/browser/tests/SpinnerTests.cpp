// The spinner over loading pages and the continuation of spinner workflows.
#include <thread>

#include "support/FakeBrowserHost.h"

namespace kivo::signin_browser::test {
namespace {

class SignInSpinnerTest : public BrowserTest {};

TEST_F(SignInSpinnerTest, CoversTheFirstLoadUntilItCompletesUnlessItIsAJumpPage) {
  WorkflowDraft draft;
  draft.initialContent = "SPINNER_FIRST:Just a moment";
  std::unique_ptr<WorkflowEntity> workflow = draft.Make();
  browser = NativeBrowser::Create(controller, workflow, [] {}, bundle, &host, &queue, "file:///b/spinner.html");
  host.browser = browser;
  browser->Start();
  EXPECT_EQ(host.calls, (std::vector<std::string>{"view 800x600", "spinner-create file:///b/spinner.html",
                                                  "spinner-show file:///b/spinner.html?content=Just+a+moment",
                                                  "load https://pages.kivo.test/start"}));
  host.currentUrl = "https://pages.kivo.test/start";
  browser->EstimatedProgressChanged(0.9);
  EXPECT_TRUE(host.spinnerShown);
  host.currentUrl = "https://tyx.kivo.test/tyx/jump/abc";
  browser->EstimatedProgressChanged(1.0);
  EXPECT_TRUE(host.spinnerShown);  // a jump page leads on
  host.currentUrl = "https://pages.kivo.test/signed-in";
  browser->EstimatedProgressChanged(1.0);
  EXPECT_FALSE(host.spinnerShown);
  host.calls.clear();
  browser->EstimatedProgressChanged(1.0);  // no longer observed
  EXPECT_TRUE(host.calls.empty());

  // Without a request the spinner goes at once.
  browser->ShowSpinnerWindow("file:///b/spinner.html");
  controller->hasRequest = false;
  host.currentUrl = "https://tyx.kivo.test/tyx/jump/abc";
  browser->EstimatedProgressChanged(1.0);
  EXPECT_FALSE(host.spinnerShown);
}

TEST_F(SignInSpinnerTest, LocalAndSpinnerWorkflowsLoadWithoutTheSpinner) {
  for (const char* type : {"LOCALLY_STORED_WORKFLOW", "EMBEDDED_BROWSER_SPINNER_WORKFLOW"}) {
    WorkflowDraft draft;
    draft.type = type;
    draft.initialContent = "SPINNER_FIRST";
    Open(draft);
    EXPECT_FALSE(host.spinnerShown) << type;
    EXPECT_EQ(browser->CurrentWorkflow()->GetInitialContent(), "SPINNER_FIRST") << type;  // not used up
  }
}

WorkflowDraft SpinnerWorkflow() {
  WorkflowDraft draft;
  draft.type = "EMBEDDED_BROWSER_SPINNER_WORKFLOW";
  draft.id = "spinner_wf";
  return draft;
}

TEST_F(SignInSpinnerTest, SwitchOffLoadingChangesNothing) {
  Open(SpinnerWorkflow());
  EXPECT_EQ(Navigate("https://pages.kivo.test/spin?workflow=LOADING"), NavigationPolicy::Allow);
  EXPECT_EQ(controller->spinnerContinues, 0);
  EXPECT_FALSE(browser->SpinnerUp());
}

TEST_F(SignInSpinnerTest, ContinuationAsksOnceAndLoadsTheNextWorkflow) {
  NativeBrowser::SetPostSpinnerSwitch(true);
  Open(SpinnerWorkflow());
  Navigate("https://pages.kivo.test/spin?workflow=LOADING");
  Navigate("https://pages.kivo.test/spin?workflow=LOADING");
  EXPECT_EQ(controller->spinnerContinues, 1);
  EXPECT_TRUE(browser->SpinnerUp());

  controller->workflowJson =
      R"({"type":"EMBEDDED_BROWSER_WORKFLOW","version":"1","instanceId":"inst-7","id":"next","entryUrl":"https://pages.kivo.test/next",)"
      R"("interceptUrl":"https://signin.kivo.test/n","initialAuth":{"clientId":"c","scope":"s"},"initialDimensions":{"width":500,"height":400}})";
  // The controller calls back from a thread of its own; the change happens on the main queue.
  std::thread([cb = controller->spinnerCallback] { cb(11); }).join();
  EXPECT_EQ(browser->CurrentWorkflow()->GetId(), "spinner_wf");
  queue.RunUntilIdle();
  EXPECT_EQ(browser->CurrentWorkflow()->GetId(), "next");
  EXPECT_EQ(controller->jumpUpdates, 1);
  EXPECT_EQ(host.Size(), "500x400");
  EXPECT_EQ(host.loads, (std::vector<std::string>{"https://tyx.kivo.test/tyx/jump/abc?target=https://pages.kivo.test/next"}));
  EXPECT_FALSE(browser->SpinnerUp());
}

// The continuation asks the controller (which may reach the network for a jump address) on the
// controller's thread, without the browser mutex; only its result reaches the main queue.
TEST_F(SignInSpinnerTest, ContinuationAsksTheControllerOffTheMainQueueAndWithoutTheBrowserMutex) {
  NativeBrowser::SetPostSpinnerSwitch(true);
  Open(SpinnerWorkflow());
  Navigate("https://pages.kivo.test/spin?workflow=LOADING");
  controller->workflowJson =
      R"({"type":"EMBEDDED_BROWSER_WORKFLOW","version":"1","instanceId":"inst-8","id":"next","entryUrl":"https://pages.kivo.test/next",)"
      R"("interceptUrl":"https://signin.kivo.test/n","initialAuth":{"clientId":"c","scope":"s"}})";
  std::thread::id controllerThread;
  std::thread([&controllerThread, cb = controller->spinnerCallback] {
    controllerThread = std::this_thread::get_id();
    cb(12);
  }).join();
  queue.RunUntilIdle();  // the main queue runs on this thread
  EXPECT_EQ(browser->CurrentWorkflow()->GetId(), "next");
  EXPECT_EQ(controller->jumpUpdates, 1);
  std::lock_guard<std::mutex> guard(controller->contextMutex);
  EXPECT_EQ(controller->networkCallThreads, (std::vector<std::thread::id>{controllerThread, controllerThread}));
  EXPECT_FALSE(controller->browserMutexHeldInNetworkCall);
}

TEST_F(SignInSpinnerTest, ContinuationEndings) {
  struct Case {
    const char* name;
    std::string json;
    std::string bundleOverride;
    std::string response;
    std::vector<std::string> opened;
  } cases[] = {
      {"no workflow", "", "", "abort:://post_spinner_empty_wf///retry_request=false", {}},  // the close adds the suffix
      {"system browser", R"({"type":"SYSTEM_BROWSER_WORKFLOW","id":"sb","entryUrl":"https%3A%2F%2Fout.kivo.test%2Fa"})", "",
       "abort:://post_spinner_empty_url/", {"https://out.kivo.test/a"}},
      {"local page without bundle", R"({"type":"LOCALLY_STORED_WORKFLOW","id":"SERVER_ERROR","workflowIdCode":1})",
       "/nonexistent-bundle", "abort:://resource_error///retry_request=false", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NativeBrowser::SetPostSpinnerSwitch(true);
    controller = std::make_shared<FakeController>();
    opened.clear();
    if (!c.bundleOverride.empty()) bundle = c.bundleOverride;
    Open(SpinnerWorkflow());
    Navigate("https://pages.kivo.test/spin?workflow=LOADING");
    controller->workflowJson = c.json;
    controller->spinnerCallback(3);
    queue.RunUntilIdle();
    EXPECT_TRUE(browser->Closed());
    EXPECT_EQ(LastResponse(), c.response);
    EXPECT_EQ(opened, c.opened);
    bundle = std::string(KIVO_SOURCE_DIR) + "/resources";
  }
}

TEST_F(SignInSpinnerTest, ContinuationWithALocalPageOrAnUnreadableWorkflow) {
  NativeBrowser::SetPostSpinnerSwitch(true);
  Open(SpinnerWorkflow());
  Navigate("https://pages.kivo.test/spin?workflow=LOADING");
  controller->workflowJson =
      R"({"type":"LOCALLY_STORED_WORKFLOW","id":"MACHINE_OFFLINE","instanceId":"<guid>","workflowIdCode":6,)"
      R"("entryQueryString":"?workflow=MACHINE_OFFLINE&locale=en_US&application=A"})";
  controller->spinnerCallback(4);
  queue.RunUntilIdle();
  EXPECT_EQ(browser->CurrentWorkflow()->GetId(), "MACHINE_OFFLINE");
  EXPECT_EQ(host.Size(), "800x375");
  ASSERT_EQ(host.loads.size(), 1u);
  EXPECT_NE(host.loads[0].find("/ui/index.html?application=A&locale=en_US&workflow=MACHINE_OFFLINE"), std::string::npos);

  // A text that does not parse keeps the workflow and loads its entry again.
  Navigate("https://pages.kivo.test/spin?workflow=LOADING");
  host.loads.clear();
  controller->workflowJson = "{broken";
  controller->spinnerCallback(5);
  queue.RunUntilIdle();
  EXPECT_EQ(browser->CurrentWorkflow()->GetId(), "MACHINE_OFFLINE");
  EXPECT_EQ(host.loads.size(), 1u);
  EXPECT_FALSE(browser->Closed());
}

TEST_F(SignInSpinnerTest, ACallbackAfterTheCloseOrTheReleaseDoesNothing) {
  NativeBrowser::SetPostSpinnerSwitch(true);
  Open(SpinnerWorkflow());
  Navigate("https://pages.kivo.test/spin?workflow=LOADING");
  host.PerformClose();
  EXPECT_FALSE(browser->SpinnerUp());
  controller->workflowJson = "";
  controller->spinnerCallback(6);
  queue.RunUntilIdle();
  EXPECT_EQ(controller->continued.size(), 1u);  // only the close

  controller = std::make_shared<FakeController>();
  Open(SpinnerWorkflow());
  Navigate("https://pages.kivo.test/spin?workflow=LOADING");
  auto callback = controller->spinnerCallback;
  browser.reset();
  callback(7);
  queue.RunUntilIdle();
  EXPECT_TRUE(controller->continued.empty());
}

}  // namespace
}  // namespace kivo::signin_browser::test
