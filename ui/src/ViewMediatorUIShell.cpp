// The application shell on Linux: the window's close button and the Quit command (SIGINT, SIGTERM)
// become the quit request; a window that went away anyway, or a browser that ended, comes back (a
// browser a few times only); only the workflow's "quit" ends the run. Where nobody can answer the
// quit request's question, SIGINT and SIGTERM cancel the run at once, as they cancel a silent run;
// so does a further signal once one asked, until the person declines the question.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>

#include "PageLayers.h"
#include "ViewMediatorLog.h"
#include "bootstrap/AnalyticsServices.h"
#include "bootstrap/SilentFailureLine.h"
#include "ui/ViewMediatorUI.h"
#include "webview/UILoop.h"
#include "webview/WebViewHost.h"

namespace {
constexpr const char* kComponent = "ViewMediatorUI";
constexpr int32_t kTargetWorkflow = 1;
constexpr int32_t kCancelEvent = 12;
// A browser that ended is started again this many times within the window; ending once more within
// it ends the run as a browser that cannot start again does.
constexpr size_t kMaxBrowserRestarts = 3;
constexpr std::chrono::minutes kBrowserRestartWindow{10};

int64_t SteadyNanoseconds(std::chrono::steady_clock::time_point at) {
  // Never 0, which stands for "no time set".
  return std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count());
}
}  // namespace

void ViewMediatorUI::startShell() {
  if (!quitSignals.open()) {
    UILog(kivo::LOG_WARN, kComponent, "Signals cannot be watched; they are held and change nothing.");
    return;
  }
  signalWatch = std::thread([this] {
    bool browserReported = false;
    const auto onSignal = [this](int signal) {
      {
        // Before the UI loop runs, run() asks for the signal between its steps; a browser that is
        // starting stops waiting for its answer.
        std::lock_guard<std::mutex> lock(shellStartMutex);
        if (shellSignal == 0) shellSignal = signal;
        if (startingHost != nullptr) startingHost->cancelStart();
      }
      loop->post([this, signal] { onQuitSignal(signal); });
    };
    // Ends with the zero byte of stopShell.
    while (quitSignals.takeSignals(100, onSignal)) {
      // The browser is looked at only while the UI loop runs: the host is made and ended outside it.
      if (!loopRunning) continue;
      // A signal's question the page has not shown by the end of its wait: looked at on the UI loop.
      int64_t due = questionDueNs.load();
      if (due != 0 && SteadyNanoseconds(std::chrono::steady_clock::now()) >= due &&
          questionDueNs.compare_exchange_strong(due, 0)) {
        loop->post([this] { onQuestionDue(); });
      }
      // A browser that ended is started again on the UI loop; reported once per ending.
      const bool running = host && host->browser().running();
      if (!running && !browserReported && uiLoaded) {
        browserReported = true;
        loop->post([this] { onBrowserGone(); });
      }
      if (running) browserReported = false;
    }
  });
}

void ViewMediatorUI::stopShell() {
  quitSignals.stop();
  if (signalWatch.joinable()) signalWatch.join();
  quitSignals.close();
}

void ViewMediatorUI::onQuitSignal(int signal) {
  // After "quit" the application is ending already.
  if (quitReceived) return;
  if (signalCancelled) {
    UILog(kivo::LOG_WARN, kComponent, "Signal %d received: the run is being cancelled already.", signal);
    return;
  }
  // Someone can answer only a question on a page shown in a window that takes the installer's
  // messages.
  const bool answerable = uiLoaded && host && !host->headless() && mainHtmlView.isPageListening();
  if (!answerable || quitSignalAsked) {
    cancelOnSignal(signal, answerable ? "the question it asked stands" : "nobody can answer the question");
    return;
  }
  UILog(kivo::LOG_INFO, kComponent, "Quit requested.");
  quitSignalAsked = true;
  askSignalQuestion(signal);
}

void ViewMediatorUI::askSignalQuestion(int signal) {
  signalQuestionOpen = true;
  signalQuestionSignal = signal;
  handleQuitRequest();
  // A quit request without a question has cancelled the run already.
  if (!quitConfirmationShown) {
    signalCancelled = true;
    endSignalQuestion();
  }
}

void ViewMediatorUI::reaskSignalQuestion() {
  reaskPosted = false;
  if (!signalQuestionOpen || quitReceived || signalCancelled || quitConfirmationShown) return;
  UILog(kivo::LOG_INFO, kComponent, "The quit question is asked again over %s.",
        (pageAlert.empty() ? pageScreen : pageAlert).c_str());
  askSignalQuestion(signalQuestionSignal);
}

void ViewMediatorUI::awaitQuestionShown(uint64_t receipt) {
  const auto now = std::chrono::steady_clock::now();
  // A page that could not be sent the question cannot show it: its wait is over at once.
  awaitedQuestion = receipt != 0 ? receipt : UINT64_MAX;
  questionDue = receipt != 0 ? now + questionWait : now;
  questionDueNs = SteadyNanoseconds(questionDue);
}

void ViewMediatorUI::onPageHandled(uint64_t receipt) {
  if (awaitedQuestion == 0 || receipt != awaitedQuestion) return;
  awaitedQuestion = 0;
  questionDueNs = 0;
  UILog(kivo::LOG_DEBUG, kComponent, "The page shows the quit question.");
}

void ViewMediatorUI::onQuestionDue() {
  if (awaitedQuestion == 0 || quitReceived || signalCancelled) return;
  if (std::chrono::steady_clock::now() < questionDue) {
    questionDueNs = SteadyNanoseconds(questionDue);  // asked again meanwhile
    return;
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::duration<double>>(questionWait).count();
  char why[96];
  std::snprintf(why, sizeof why, "its page did not show the question within %g seconds", seconds);
  cancelOnSignal(signalQuestionSignal, why);
}

void ViewMediatorUI::endSignalQuestion() {
  signalQuestionOpen = false;
  awaitedQuestion = 0;
  questionDueNs = 0;
}

void ViewMediatorUI::cancelOnSignal(int signal, const std::string& why) {
  signalCancelled = true;
  endSignalQuestion();
  // After a finish screen or the product's launch the product is in place (or removed); with an
  // error alert on screen, or after an error that cannot be retried, the run has failed already: it
  // ends as it is. Otherwise it is cancelled as a failure.
  const bool decided = outcomeDecided || errorReported || viewErrorState.active || viewPathErrorState.active ||
                       exitCode.load() != 0;
  if (decided) {
    UILog(kivo::LOG_WARN, kComponent, "Signal %d received after the run's outcome was decided (%s): it ends as it is.",
          signal, why.c_str());
  } else {
    UILog(kivo::LOG_WARN, kComponent, "Signal %d received (%s): the run is cancelled.", signal, why.c_str());
    exitCode = kInterruptedExitCode;
    silent_failure::recordTextKey("RunInterrupted", {}, "The run was interrupted before it ended");
    if (!errorReported) analyticsSendEventWithProgress(analytics, kCancelEvent, progressText);
  }
  disableCloseButton();
  sendMessageToGateway(kTargetWorkflow, "cancelClicked", "");
  // Before the page was ready the workflow has not begun its work: the run ends here, as one whose
  // window cannot be shown.
  if (!uiLoaded) terminateApplication();
}

void ViewMediatorUI::onWindowCloseRequested() {
  UILog(kivo::LOG_DEBUG, kComponent, "Close of the main window asked for.");
  if (quitReceived) return;
  if (!mainWindow.closeEnabled.load()) return;  // the close button is off: nothing happens
  if (!uiLoaded) {
    endRunClosedBeforeShown();
    return;
  }
  if (visibleView == 0 && kivo::ui::IsFinishScreen(pageScreen) && pageAlert.empty() && !quitConfirmationShown) {
    // Nothing is left to do: closing the window is the screen's Close, which ends the run.
    UILog(kivo::LOG_INFO, kComponent, "The window was closed on a finish screen: the run ends as its Close ends it.");
    disableCloseButton();
    sendMessageToGateway(kTargetWorkflow, "cancelClicked", "");
    return;
  }
  handleQuitRequest();
}

void ViewMediatorUI::onMainWindowGone() {
  if (quitReceived || !host) return;
  if (!uiLoaded && host->firstWindowClosed()) {
    endRunClosedBeforeShown();
    return;
  }
  UILog(kivo::LOG_WARN, kComponent, "The main window closed; opening it again.");
  if (!reopenMainWindow(false)) onBrowserGone();
}

void ViewMediatorUI::onBrowserGone() {
  if (quitReceived || !host || host->browser().running() || failed) return;
  const auto now = std::chrono::steady_clock::now();
  while (!browserRestarts.empty() && now - browserRestarts.front() >= kBrowserRestartWindow) {
    browserRestarts.pop_front();
  }
  if (browserRestarts.size() >= kMaxBrowserRestarts) {
    UILog(kivo::LOG_ERROR, kComponent, "The browser ended again after %d starts within %d minutes.",
          static_cast<int>(browserRestarts.size()), static_cast<int>(kBrowserRestartWindow.count()));
  } else {
    browserRestarts.push_back(now);
    UILog(kivo::LOG_ERROR, kComponent, "The browser ended; starting it again.");
    if (reopenMainWindow(true)) return;
  }
  UILog(kivo::LOG_ERROR, kComponent, "Failed to start the browser again.");
  failed = true;
  sendMessageToGateway(kTargetWorkflow, "cancelClicked", "");
}

void ViewMediatorUI::endRunClosedBeforeShown() {
  if (closedBeforeShown || failed || signalCancelled || quitReceived) return;
  closedBeforeShown = true;
  UILog(kivo::LOG_INFO, kComponent, "The window was closed before its page was shown: the run ends as the person's quit.");
  {
    std::lock_guard<std::mutex> lock(startMutex);
    startSettled = true;
  }
  startCv.notify_all();
  disableCloseButton();
  if (!errorReported) analyticsSendEventWithProgress(analytics, kCancelEvent, progressText);
  sendMessageToGateway(kTargetWorkflow, "cancelClicked", "");
  terminateApplication();
}

bool ViewMediatorUI::reopenMainWindow(bool restartBrowser) {
  ++windowReopenCount;
  quitAfterReopen = true;
  // The old page's reports are void; a signal's question is asked again when the new page is ready.
  awaitedQuestion = 0;
  questionDueNs = 0;
  if (restartBrowser) {
    type3HtmlView.deleteHtmlView();
    tyxHtmlView.deleteHtmlView();
    mainHtmlView.deleteHtmlView();
    if (!host->restartBrowser()) return false;
    createHtmlViews();
    return !failed;
  }
  mainHtmlView.deleteHtmlView();
  HtmlViewInitData main = mainViewInitData();
  return mainHtmlView.createHtmlView(main);
}

// The page of a reopened window is ready: it shows the screen it had, then the quit request runs.
void ViewMediatorUI::onWindowReady() {
  if (!quitAfterReopen) return;
  quitAfterReopen = false;
  if (!lastScreenName.empty()) mainHtmlView.sendMessageToView(lastScreenName, lastScreenData);
  handleQuitRequest();
}

// The sign-in view's window went away (the main window's close button, a page that could not ask):
// a new one loads the page it showed, and the quit request runs as for the main window.
void ViewMediatorUI::onTyxWindowGone() {
  if (quitReceived || !host) return;
  UILog(kivo::LOG_WARN, kComponent, "The sign-in view's window closed; opening it again.");
  const bool shown = visibleView == 1 || tyxViewPending;
  registerWithTester("tyx", nullptr);
  tyxHtmlView.deleteHtmlView();
  if (!createTyxView()) {
    // The sign-in cannot be shown again: it failed, as a page of it that cannot load.
    UILog(kivo::LOG_ERROR, kComponent, "Failed to open the sign-in view's window again.");
    tyxViewInError = true;
    tyxViewPending = false;
    showMainView();
    sendKeyValue(kTargetWorkflow, "signInError", "errorType", "networkError");
    return;
  }
  tyxHtmlView.setAuthProxy(proxyUserName, proxyPassword);
  registerWithTester("tyx", &tyxHtmlView);
  if (shown && !tyxPageUrl.empty() && !tyxViewInError) tyxHtmlView.setUrl(tyxPageUrl);
  if (visibleView == 1) handleQuitRequest();  // the main window comes back with the question
}

void ViewMediatorUI::onTyxWindowGoneCallback(void* context) { static_cast<ViewMediatorUI*>(context)->onTyxWindowGone(); }

HtmlViewInitData ViewMediatorUI::mainViewInitData() {
  HtmlViewInitData main;
  main.parentViewPtr = host.get();
  main.initUrl = getResourcePath("mainhtml");
  main.callbackContext = this;
  main.messageCallbackFnPtr = &ViewMediatorUI::onMainViewMessage;
  main.messageHandledCallbackFnPtr = &ViewMediatorUI::onMainViewMessageHandled;
  main.loadErrorCallbackFnPtr = &ViewMediatorUI::onMainViewLoadError;
  main.loadWarningCallbackFnPtr = &ViewMediatorUI::onMainViewLoadWarning;
  main.titleForServerAuthDialog = getWindowTitle();
  main.guardClose = true;
  main.closeRequestCallbackFnPtr = &ViewMediatorUI::onMainWindowCloseRequest;
  main.windowGoneCallbackFnPtr = &ViewMediatorUI::onMainWindowGoneCallback;
  return main;
}

void ViewMediatorUI::onMainWindowCloseRequest(void* context) {
  static_cast<ViewMediatorUI*>(context)->onWindowCloseRequested();
}

void ViewMediatorUI::onMainWindowGoneCallback(void* context) { static_cast<ViewMediatorUI*>(context)->onMainWindowGone(); }
