/*
 * Lets tests drive the sign-in browser without a real window, web view or waiting. A test fills in
 * a workflow draft, opens it through the fixture, then plays the web view's part by reporting
 * navigations and finished pages. What the browser asks of its host, controller and request lands
 * in their recording fields, while their answers come from fields the test sets. Posted work stays
 * queued until the queue is pumped, which the fixture does after opening, navigating and finishing
 * a page, so results can be checked right after those calls.
 */
#pragma once
// Test doubles of the embedded sign-in browser: a manual main queue with its own clock, a scripted
// web-view host, a scripted controller and request, and a fixture that catches log lines and the
// addresses opened outside.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "KivoUtils/ProcessUtils.h"
#include "platform/DeploymentConfig.h"
#include "signin/browser/BrowserLog.h"
#include "signin/browser/NativeBrowser.h"
#include "signin/browser/VekWorkflowUtil.h"
#include "signin/services/VekStatusCode.h"

namespace kivo::signin_browser::test {

using zubro::vek::InitialAuth;
using zubro::vek::WorkflowDimensions;
using zubro::vek::WorkflowEntity;
using zubro::vek::WorkflowResult;

inline constexpr const char* kOrigin = "https://signin.kivo.test";
// Lies under kOrigin, which SetUp registers as the intercept origin; drafts use it as their
// default intercept address.
inline constexpr const char* kIntercept = "https://signin.kivo.test/done";

// Runs posted work when the test says so; delayed work once the queue's clock has reached it.
class ManualQueue : public MainQueue {
 public:
  // A zero delay still goes through the queue, so posted work does not run inside the call that
  // posts it.
  void Post(std::function<void()> work) override { PostAfter(std::chrono::milliseconds(0), std::move(work)); }
  void PostAfter(std::chrono::milliseconds delay, std::function<void()> work) override {
    std::lock_guard<std::mutex> guard(mutex_);
    // The due time is absolute: a 50 ms delay posted when the clock reads 100 is due at 150. The
    // running number keeps posting order among items due at the same moment.
    items_.push_back({now_ + delay, next_++, std::move(work)});
  }
  // Runs everything due, including work posted meanwhile.
  void RunUntilIdle() {
    for (;;) {
      std::function<void()> work;
      {
        std::lock_guard<std::mutex> guard(mutex_);
        // Items lie in posting order, not due order, so the earliest is searched for each time.
        // Work posted with 50 ms and then with 10 ms runs the 10 ms item first.
        auto due = std::min_element(items_.begin(), items_.end(), [](const Item& a, const Item& b) {
          return a.due != b.due ? a.due < b.due : a.order < b.order;
        });
        // The earliest item not being due means none is. Work that keeps reposting itself without
        // delay would keep this loop from ending.
        if (due == items_.end() || due->due > now_) return;
        work = std::move(due->work);
        items_.erase(due);
      }
      // Runs with the mutex released, because the work may post again and the mutex is not
      // recursive.
      work();
    }
  }
  // The clock jumps the whole step before anything runs. From 0, Advance(100) runs an item due at
  // 10, but a 20 ms delay posted by that item counts from 100 and is due at 120, so it waits for a
  // later Advance.
  void Advance(std::chrono::milliseconds by) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      now_ += by;
    }
    RunUntilIdle();
  }
  // Counts delayed items that are not due yet as well.
  size_t Pending() {
    std::lock_guard<std::mutex> guard(mutex_);
    return items_.size();
  }

 private:
  struct Item {
    std::chrono::milliseconds due;
    uint64_t order;
    std::function<void()> work;
  };
  std::mutex mutex_;
  std::deque<Item> items_;
  std::chrono::milliseconds now_{0};
  uint64_t next_ = 0;
};

class FakeHost : public BrowserHost {
 public:
  // Weak, so the host does not keep the browser alive. It is empty until Open sets it, and until
  // then PerformClose only records the call.
  std::weak_ptr<NativeBrowser> browser;
  std::vector<std::string> calls;
  std::vector<std::string> loads;
  std::string currentUrl;
  // Empty until CreateView or SetWindowFrame gives the window a frame.
  std::optional<Rect> window;
  std::optional<Rect> parent;
  std::optional<Rect> screen = Rect{0, 0, 1920, 1080};
  std::vector<CredentialsDialog> dialogs;
  CredentialsAnswer answer;
  bool spinnerShown = false;
  int closes = 0;

  void CreateView(int width, int height) override {
    window = Rect{0, 0, static_cast<double>(width), static_cast<double>(height)};
    calls.push_back("view " + std::to_string(width) + "x" + std::to_string(height));
  }
  // Only records the address. It neither changes currentUrl nor reports a navigation; the test
  // does that with Navigate and Finish.
  void LoadUrl(const std::string& url) override {
    loads.push_back(url);
    calls.push_back("load " + url);
  }
  void RunScript(const std::string&) override { calls.push_back("script"); }
  std::string CurrentUrl() override { return currentUrl; }
  std::optional<Rect> WindowFrame() override { return window; }
  std::optional<Rect> ParentFrame() override { return parent; }
  std::optional<Rect> ScreenFrame() override { return screen; }
  void SetWindowFrame(const Rect& frame) override { window = frame; }
  void PerformClose() override {
    calls.push_back("performClose");
    // The locked pointer keeps the browser alive through both callbacks, even if closing drops the
    // last other reference. A refusal from WindowShouldClose leaves closes unchanged and skips
    // WindowWillClose.
    auto self = browser.lock();
    if (self && self->WindowShouldClose()) {
      ++closes;
      self->WindowWillClose();
    }
  }
  void Dismiss() override { calls.push_back("dismiss"); }
  void CreateSpinnerView(const std::string& url) override { calls.push_back("spinner-create " + url); }
  void ShowSpinner(const std::string& url) override {
    spinnerShown = true;
    calls.push_back("spinner-show " + url);
  }
  void HideSpinner() override {
    spinnerShown = false;
    calls.push_back("spinner-hide");
  }
  CredentialsAnswer RunCredentialsDialog(const CredentialsDialog& dialog) override {
    // Each dialog gets the same prepared answer until the test changes it.
    dialogs.push_back(dialog);
    return answer;
  }
  std::vector<TextEditAction> editActions;
  bool PerformEditAction(TextEditAction action) override {
    editActions.push_back(action);
    return true;
  }
  // The size of the window.
  std::string Size() const {
    // The casts drop fractions, so a 480.6 by 640 frame reads "480x640".
    return window ? std::to_string(static_cast<int>(window->width)) + "x" + std::to_string(static_cast<int>(window->height))
                  : "none";
  }
};

class FakeRequest : public BrowserRequest {
 public:
  bool handleCustomAction = false;
  std::optional<std::string> urlOnClose;  // answered once
  std::vector<int> browserErrors;
  std::vector<std::string> customActions;
  // By default the spinner stays up on jump addresses, the form that
  // FakeController::UpdateWorkflowWithJumpUrl produces, and may go for other pages.
  std::function<bool(const std::string&)> shouldHideSpinner = [](const std::string& url) {
    return url.find("/tyx/jump/") == std::string::npos;
  };

  bool HandleCustomAction(BrowserController&, const std::string& url) override {
    customActions.push_back(url);
    return handleCustomAction;
  }
  // Leaves url untouched when there is nothing to give. Clearing the stored address makes a second
  // close answer false.
  bool GetUrlOnWindowClose(std::string& url) override {
    if (!urlOnClose) return false;
    url = *urlOnClose;
    urlOnClose.reset();
    return true;
  }
  void OnBrowserError(int code) override { browserErrors.push_back(code); }
  bool ShouldHideSpinner(const std::string& url) override { return shouldHideSpinner(url); }
};

class FakeController : public BrowserController {
 public:
  std::shared_ptr<FakeRequest> request = std::make_shared<FakeRequest>();
  // Set to false to play a workflow whose request cannot be found; the id asked for is ignored
  // either way.
  bool hasRequest = true;
  std::vector<WorkflowResult> continued;
  std::vector<WorkflowResult> authorized;
  bool syncAuth = false;
  int appMode = 0;
  std::string locale = "en_US";
  std::string appName = "Kivo Test App";
  std::string userGuid = "user-guid-1";
  std::vector<std::string> jumpRequests;
  std::string jumpUrl;
  struct ProxyPair {
    std::string user, password;
    bool persist;
  };
  std::vector<ProxyPair> proxyPairs;
  RequestCallback profileDataReady;
  std::error_code profileStatus;
  int profileRequests = 0;
  int spinnerContinues = 0;
  RequestCallback spinnerCallback;
  std::string workflowJson;
  int jumpUpdates = 0;

  std::shared_ptr<BrowserRequest> GetRequestForWorkflowId(const std::string&) override {
    return hasRequest ? request : nullptr;
  }
  void ContinueRequestAfterWorkflow(const WorkflowResult& result) override { continued.push_back(result); }
  void ProcessAuthorizationResult(const WorkflowResult& result) override { authorized.push_back(result); }
  bool IsSyncAuthEnabled() override { return syncAuth; }
  int GetAppMode() override { return appMode; }
  std::string GetAppLocale() override { return locale; }
  std::string GetAppNameForLocale() override { return appName; }
  std::string GetCurrentUserGuid() override { return userGuid; }
  // The answer does not arrive by itself: the callback is kept for the test to call, after setting
  // profileStatus if the profile should fail. A second request replaces the kept callback, and the
  // second parameter is dropped.
  uint64_t GetProfile(RequestCallback dataReady, RequestCallback) override {
    ++profileRequests;
    profileDataReady = std::move(dataReady);
    return 7;
  }
  std::error_code GetProfileStatus(uint64_t) override { return profileStatus; }
  void SetProxyCredentials(const std::string& user, const std::string& password, bool persist) override {
    proxyPairs.push_back({user, password, persist});
  }
  std::string CreateJumpUrl(const std::string& clientId, const std::string& target, const std::string& scope,
                            const std::string& responseType) override {
    // Joined with bars so that one comparison checks the four arguments and their order.
    jumpRequests.push_back(clientId + "|" + target + "|" + scope + "|" + responseType);
    return jumpUrl;
  }
  void ContinueReqAfterSpinner(const WorkflowEntity&, RequestCallback callback) override {
    ++spinnerContinues;
    spinnerCallback = std::move(callback);
  }
  std::string GetWorkflow(uint64_t) override { return workflowJson; }
  void UpdateWorkflowWithJumpUrl(WorkflowEntity& workflow) override {
    ++jumpUpdates;
    workflow.SetEntryUrl("https://tyx.kivo.test/tyx/jump/abc?target=" + workflow.GetEntryUrl());
  }
};

// A workflow record with what the tests vary.
struct WorkflowDraft {
  std::string type = "EMBEDDED_BROWSER_WORKFLOW";
  std::string id = "wf_one";
  std::string instanceId = "inst-1";
  std::string entryUrl = "https://pages.kivo.test/start";
  std::string unauthenticatedEntryUrl;
  std::string interceptUrl = kIntercept;
  int onAbort = zubro::vek::ABORT;
  std::string initialContent;
  std::optional<std::pair<int, int>> size;  // width, height
  std::optional<std::pair<std::string, std::string>> initialAuth;  // client id, scope
  std::shared_ptr<WorkflowEntity> postAuth;

  // Builds a new record per call, so one draft can be reused; only postAuth is shared between the
  // results. An unset size or initialAuth becomes a null pointer.
  std::unique_ptr<WorkflowEntity> Make() const {
    return std::make_unique<WorkflowEntity>(
        type, "2", instanceId, id, entryUrl, unauthenticatedEntryUrl, interceptUrl, false, onAbort,
        initialAuth ? std::make_unique<InitialAuth>(initialAuth->first, initialAuth->second, "") : nullptr,
        initialContent, nullptr, nullptr,
        size ? std::make_unique<WorkflowDimensions>(size->first, size->second) : nullptr, postAuth);
  }
};

class BrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DeploymentConfig::Set(DeploymentConfig::kSigninInterceptOrigin, kOrigin);
    // The sink and the opener below capture this fixture, so TearDown has to remove them before it
    // is destroyed.
    SetBrowserLogSinkForTesting([this](int, const std::string& component, const std::string& message) {
      std::lock_guard<std::mutex> guard(logMutex);
      logs.push_back(component + ": " + message);
    });
    KivoUtils::ProcessUtils::SetOpener([this](const std::vector<std::string>& argv) {
      std::lock_guard<std::mutex> guard(logMutex);
      // Keeps the second argument as the address; a shorter argument list is recorded as empty
      // text, so the attempt still counts.
      opened.push_back(argv.size() > 1 ? argv[1] : "");
      return true;
    });
    bundle = std::string(KIVO_SOURCE_DIR) + "/resources";
  }
  void TearDown() override {
    // Released first, while the host, the queue and the log sink it may still use are in place.
    browser.reset();
    SetBrowserLogSinkForTesting(nullptr);
    KivoUtils::ProcessUtils::SetOpener(nullptr);
    // The switch is static and would otherwise carry over into the next test.
    NativeBrowser::SetPostSpinnerSwitch(false);
    DeploymentConfig::Reset();
  }

  // Creates and starts the browser of the workflow and runs the queue.
  void Open(const WorkflowDraft& draft) {
    std::unique_ptr<WorkflowEntity> workflow = draft.Make();
    browser = NativeBrowser::Create(controller, workflow, [this] { ++completions; }, bundle, &host, &queue,
                                    "file:///spinner/spinner.html");
    // A failure here ends only Open, not the test body that called it.
    ASSERT_TRUE(browser);
    // Has to precede Start, so that a close requested during start-up reaches the browser.
    host.browser = browser;
    browser->Start();
    queue.RunUntilIdle();
    // Drops what start-up recorded, so tests see only what follows. The window frame, spinner
    // state, dialogs, opened addresses and completions are kept.
    host.calls.clear();
    host.loads.clear();
    // Taken only after the queue has run, since the log sink locks the same mutex.
    std::lock_guard<std::mutex> guard(logMutex);
    logs.clear();
  }

  // Returns the policy decided at once, then runs the work that decision posted. It does not load
  // the page; Finish reports that.
  NavigationPolicy Navigate(const std::string& url, bool targetsFrame = true) {
    NavigationPolicy policy = browser->DecidePolicyForNavigationAction(NavigationAction{url, targetsFrame});
    queue.RunUntilIdle();
    return policy;
  }
  // The page finished loading `url`.
  void Finish(const std::string& url) {
    // Set before the callback, so the browser reads the finished page's address if it asks the
    // host.
    host.currentUrl = url;
    browser->DidFinishNavigation();
    queue.RunUntilIdle();
  }
  bool Logged(const std::string& part) {
    std::lock_guard<std::mutex> guard(logMutex);
    return std::any_of(logs.begin(), logs.end(), [&](const std::string& line) { return line.find(part) != std::string::npos; });
  }
  std::string AllLogs() {
    std::lock_guard<std::mutex> guard(logMutex);
    std::string all;
    for (const auto& line : logs) all += line + "\n";
    return all;
  }
  std::string LastResponse() const {
    // The marker tells "nothing continued yet" apart from an empty response.
    return controller->continued.empty() ? "<none>" : controller->continued.back().GetResponse();
  }

  std::shared_ptr<FakeController> controller = std::make_shared<FakeController>();
  // The browser gets plain pointers to host and queue. Both are declared before it and so are
  // destroyed after it.
  FakeHost host;
  ManualQueue queue;
  std::shared_ptr<NativeBrowser> browser;
  std::string bundle;
  int completions = 0;
  // Guards logs and opened, which the hooks may fill from another thread.
  std::mutex logMutex;
  std::vector<std::string> logs;
  std::vector<std::string> opened;
};

}  // namespace kivo::signin_browser::test
