#pragma once
// ViewMediatorUI: the mediator that shows the installer's page. run copies the page's resources into
// the run's temporary folder, reads the locale dictionary, starts the browser and runs the UI loop on
// the calling thread until terminateApplication. Everything the mediator holds belongs to that loop:
// page messages, browser events and workflow messages reach it there, in arrival order. A workflow
// message is handled before handleGatewayMessage returns (directly when already on the loop).
//
// A UI that cannot load (temporary folder, dictionary, page server, browser missing or ending as it
// starts, no display, or no "documentReady" within the browser's start time-out) ends the run with
// exit code 1 and "cancelClicked" to the workflow; the log and the run's failure line on standard
// error say why. SIGINT and SIGTERM are taken from the first step of run on (onQuitSignal): one that
// comes before the UI loop runs cancels the run at the next step, a browser that is starting stops
// waiting for its answer and is ended, and nothing more is made. A window its user closes before its
// page is ready ends the run as the user's quit (exit code 0, "cancelClicked"), whether the browser
// ended with it or not.
#include <json/value.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "KivoUtils/NativeLibrary.h"
#include "bootstrap/QuitSignalPipe.h"
#include "bootstrap/ViewErrorState.h"
#include "ui/ShellMenu.h"
#include "ui/ViewMediatorBase.h"
#include "webview/Browser.h"
#include "webview/HtmlView.h"
#include "webview/WindowControls.h"

namespace kivo::webview {
class UILoop;
class WebViewHost;
}  // namespace kivo::webview

// The saved path alert ("showErrorAlertForPath"), shown again after another dialog.
struct ViewPathErrorState {
  bool active = false;
  bool skippable = false;
  std::string errorCode;
  std::string alertTitle;    // localisation key
  std::string alertText;     // localisation key
  std::string leftBtnText;   // localisation key, "Quit"
  std::string rightBtnText;  // localisation key, "Retry"
  std::string errorParam;
  std::string moreInfoLink;
  std::string showAlertIcon;  // "true"
  std::string installLocation;
  int32_t errorParamType = 0;  // 1 for the disk-space alert of product error 133
};

// The system folder panel and the file-system facts the install-location rules read (platform/).
namespace kivo::platform {
class FolderPanel;
class FileSystemProbe;
}  // namespace kivo::platform

class ViewMediatorUI : public ViewMediatorBase {
 public:
  static constexpr int32_t kUILoadFailedExitCode = 1;
  // A run SIGINT or SIGTERM cancelled before its outcome was decided.
  static constexpr int32_t kInterruptedExitCode = 1;
  // How long the page may take to show the question a signal asked before the run ends as one
  // nobody can answer.
  static constexpr std::chrono::seconds kQuestionWait{5};
  // Upper bound on the text a sign-in result is read from: longer addresses are cut first.
  static constexpr size_t kMaxSignInUrlLength = 64 * 1024;
  // The optional tester library in the tester folder (folder kind 21).
  static constexpr const char* kTesterLibraryName = "HTMLViewTester.dylib";

  ViewMediatorUI(MessageGateway* gateway, ConfigXml* config, int32_t mode, AnalyticsManager* analytics,
                 ESDMetaData* metaData);
  ~ViewMediatorUI() override;

  void run() override;
  void handleGatewayMessage(const std::string& name, const std::string& data) override;

  // ---- The page bridge (on the UI loop) ----
  void handleViewMessage(const std::string& name, const std::string& data);
  // With `receipt`, it gets the number the page's report of having handled the message carries
  // (0 when the page could not be sent the message).
  void sendMessageToView(const std::string& name, const std::string& data, uint64_t* receipt = nullptr);
  void sendInitialize();
  std::string getContentURL();
  // The "initialize" payload as sent.
  Json::Value buildInitializePayload();

  // ---- Window and views ----
  void showWindow();
  void onPageReady();
  void onUILoaded();
  std::string getResourcePath(const std::string& key) const;
  std::string getLocalizedString(const std::string& key) const;
  std::string getWindowTitle() const;
  void showMainView();
  void showTyxView();
  // Ends the UI loop (from any thread); run then returns.
  void terminateApplication();
  // Reads the dictionary of the application locale (en_US when that locale has none). Throws when
  // the file does not parse.
  void loadLocaleDictionary();

  // ---- Sign-in pages (on the UI loop) ----
  void handleLoadComplete(const std::string& url);
  void handleDeviceTokenRedirect(const std::string& url);
  void handleBrowserSignInRedirect(const std::string& url);
  static bool onTyxViewLoadComplete(const std::string& url, void* context);
  static bool onTyxViewLoadError(int kind, const std::string& url, int code, void* context);
  static bool onTyxViewLoadWarning(int kind, const std::string& pageUrl, const std::string& errorUrl,
                                   int code, void* context);
  static bool onType3ViewLoadComplete(const std::string& url, void* context);
  static bool onType3ViewLoadError(int kind, const std::string& url, int code, void* context);
  static bool onType3ViewLoadWarning(int kind, const std::string& pageUrl, const std::string& errorUrl,
                                     int code, void* context);
  // The user asked to close the separate sign-in window (the window itself stays, hidden; the main
  // window comes back).
  void onType3WindowClosed();
  // The separate sign-in window went away all the same: as onType3WindowClosed, and its view goes.
  void onType3WindowGone();
  // Opens an http or https address in the separate sign-in window's view; other addresses are refused.
  void openType3View(const std::string& url);
  void requestShowType3Window();
  void requestHideType3Window();
  void setProxyCredentials(const std::string& user, const std::string& password) {
    proxyUserName = user;
    proxyPassword = password;
  }
  // The intercept prefix of finished sign-in pages (deployment setting).
  static std::string interceptPrefix();
  // The token of prefix + "?device_token=" + token [+ "&..."]; empty when the address is shorter.
  static std::string extractDeviceToken(const std::string& url, const std::string& prefix);
  // The redirect target of prefix + "type3?redirect_uri=" + target, decoded; empty when shorter.
  static std::string extractType3Target(const std::string& url, const std::string& prefix);

  // Test access.
  bool isTesterLoaded() const { return testerLibrary.isLoaded(); }
  KivoUtils::UIUtils::HtmlView& tyxView() { return tyxHtmlView; }
  KivoUtils::UIUtils::HtmlView& type3View() { return type3HtmlView; }
  // The browser's process id while the run has one, else -1.
  pid_t browserPid() const;
  bool isUILoaded() const { return uiLoaded; }
  bool isCloseEnabled() const { return mainWindow.closeEnabled.load(); }
  int32_t getVisibleView() const { return visibleView; }
  const std::string& getWindowTitleShown() const { return windowTitle; }
  KivoUtils::UIUtils::HtmlView& mainView() { return mainHtmlView; }
  kivo::webview::UILoop* uiLoop() { return loop.get(); }
  bool isType3WindowShown() const { return type3WindowShown; }
  const std::string& getType3WindowTitle() const { return type3WindowTitle; }
  // How long the page may take to report ready (the browser's start time-out unless set).
  void setStartTimeout(std::chrono::milliseconds limit) { startTimeout = limit; }
  // How long the page may take to show a signal's question (kQuestionWait unless set).
  void setQuestionWait(std::chrono::milliseconds limit) { questionWait = limit; }
  void setQuitConfirmationShown(bool shown) { quitConfirmationShown = shown; }
  void setBrowserSignIn(bool value) { browserSignIn = value; }
  void setErrorReported(bool value) { errorReported = value; }

  // ---- Error alerts (ViewMediatorUIAlerts.cpp; on the UI loop) ----
  void showErrorAlert(const std::string& errorType, int32_t buttonType, const std::string& errorCode,
                      const std::string& errorParam, const std::string& errorTitle, const std::string& moreInfoLink,
                      const std::string& appendParamsAtEnd, int32_t analyticsKind, bool skippable);
  void showErrorAlertForPath(const std::string& errorCode, const std::string& alertTitle,
                             const std::string& alertText, const std::string& leftBtnText,
                             const std::string& rightBtnText, const std::string& installLocation,
                             const std::string& showAlertIcon, const std::string& errorParam,
                             const std::string& moreInfoLink, int32_t analyticsKind, bool skippable,
                             int32_t errorParamType);
  void showErrorFromMessageData(const std::string& data, const std::string& errorTitle, const std::string& errorType,
                                const std::string& errorParam, const std::string& appendParamsAtEnd,
                                const std::string& moreInfoLink, bool retryIfResumable, bool skippable);
  void reportErrorToAnalytics(const std::string& errorCode, const std::string& errorParam, int32_t analyticsKind,
                              bool retryable);
  void getErrorCategory(const std::string& errorCode, std::string& category) const;
  void clearErrorState();
  void restoreErrorAlerts();
  void showPathErrorAlertFromState(ViewPathErrorState state, int32_t analyticsKind);
  void restoreCloseButton();
  void showProxyAlert();
  void showNoNetworkScreen();
  void handleZnbInstallError(const std::string& data);
  void handleDownloadPackageError(const std::string& data);
  void handleProductError(const std::string& data);
  void handleCheckForUpdateError(const std::string& data);
  void handleLaunchError(const std::string& data);
  void handleConflictingProcesses(const std::string& data);
  // "launchSelfError", "genericError", "thirdPartyInstallError".
  void handleFixedAlert(const std::string& name, const std::string& data);
  const ViewErrorState& getViewErrorState() const { return viewErrorState; }
  const ViewPathErrorState& getViewPathErrorState() const { return viewPathErrorState; }
  bool isErrorReported() const { return errorReported; }

  // ---- Screen messages from the workflow (ViewMediatorUIScreens.cpp; on the UI loop) ----
  void dispatchGatewayMessage(const std::string& name, const std::string& data);
  void setProxyCredentialsFromData(const std::string& data);
  void showTyxScreen(const std::string& data);
  void showBrowserTyxScreen(const std::string& data);
  void showInstallOptionScreen();
  void showDownloadOptionScreen();
  void showSuiteOptionsScreen();
  void showSuiteInstallFinishScreen();
  void updateProgress(const std::string& data);
  void readUpdateInfo(const std::string& data);
  void handleQuitRequest();
  void showQuitConfirmation();
  bool isQuitConfirmationShown() const { return quitConfirmationShown; }
  bool isQuitReceived() const { return quitReceived.load(); }
  const std::string& getProgressText() const { return progressText; }
  const std::string& getUpdateDescriptionHtml() const { return updateDescriptionHtml; }
  // Every message the page is sent (name, JSON data), on the UI loop; tests and the benchmark.
  void setViewMessageObserver(std::function<void(const std::string&, const std::string&)> observer) {
    viewMessageObserver = std::move(observer);
  }

  // ---- Install-location chooser (ViewMediatorUILocation.cpp) ----
  void browseForFolder(std::string& path, std::string& errorNumber);
  void showInstallLocationWarning(const std::string& errorNumber, bool& invalid);
  void showWarningAlert(const std::string& errorTitle, const std::string& errorType);
  void handleLoadFileBrowser(const std::string& defaultPath);
  void handleLocationChange(const std::string& installLocation);
  // The panel and probe the chooser uses (the system's when unset; not owned).
  void setFolderPanel(kivo::platform::FolderPanel* panel) { folderPanel = panel; }
  void setFileSystemProbe(kivo::platform::FileSystemProbe* probe) { fileSystemProbe = probe; }

  // ---- Application shell (ViewMediatorUIShell.cpp) ----
  // The window's close button was pressed (the page stays); unless closing is disabled, it is the
  // screen's Close on a finish screen, the person's quit before the page is ready
  // (endRunClosedBeforeShown), and the quit request everywhere else.
  void onWindowCloseRequested();
  // The main window went away anyway: closed before its page was ready, the run ends as the person's
  // quit (endRunClosedBeforeShown); otherwise it is opened again and the quit request runs.
  void onMainWindowGone();
  // The sign-in view's window went away: a new one shows its page again, and the quit request runs
  // when it was the window shown.
  void onTyxWindowGone();
  // The browser ended: it is started again with the main window; when that fails the run is cancelled.
  void onBrowserGone();
  // SIGINT and SIGTERM while run() runs (from its first step): the application's Quit command (the
  // quit request) where someone can answer its question. The question stands until the person
  // answers it: a screen or an alert that takes it away brings it back over itself, and a page that
  // has not shown it within the question wait (kQuestionWait) cannot answer. Where nobody can (a
  // headless browser, a page not ready yet or not there yet, one that no longer takes the
  // installer's messages or does not show the question), and at every further signal until the
  // person declines the question, the run is cancelled as a silent run is: a failure (exit code
  // kInterruptedExitCode, "RunInterrupted" on standard error) unless its outcome was decided (a
  // finish screen, the product's launch, an error alert), then "cancelClicked" to the workflow.
  void onQuitSignal(int signal);
  int getWindowReopenCount() const { return windowReopenCount.load(); }
  // The shell's menu model, localised when the page is ready.
  const ShellMenu* shellMenu() const { return menu.get(); }
  // The page of a reopened window reported ready.
  void onWindowReady();

 private:
  static bool onMainViewMessage(const std::string& name, const std::string& data, void* context);
  static void onMainViewMessageHandled(uint64_t receipt, void* context);
  static bool onMainViewLoadError(int kind, const std::string& url, int code, void* context);
  static bool onMainViewLoadWarning(int kind, const std::string& pageUrl, const std::string& errorUrl,
                                    int code, void* context);
  void loadUIResources();
  void parseLocaleStringFile(const std::string& path);
  void createHtmlViews();
  // Ends a run whose window cannot be shown: logs why (`reason`), keeps it for the failure line on
  // standard error (bootstrap/SilentFailureLine.h) in the run's language (the dictionary key
  // `reasonKey` with `values`), exit code 1 and "cancelClicked" to the workflow. Once.
  void failUILoad(const std::string& reason, const char* reasonKey, const std::vector<std::string>& values);
  void watchStart(std::chrono::milliseconds limit);
  void enableCloseButton();
  void disableCloseButton();
  void openURL(const std::string& url, bool tracking);
  void handleDelegation(const std::string& url, bool start);
  std::string displayName() const;
  // The tester hook (ViewMediatorTester.cpp). A null view tells the tester that the view goes away.
  void loadTesterLibrary();
  void registerWithTester(const char* name, KivoUtils::UIUtils::HtmlView* view);
  void unregisterTesterViews();

  // Declared first: released last.
  KivoUtils::NativeLibrary testerLibrary;
  using RegisterHtmlViewFn = void (*)(const char* name, KivoUtils::UIUtils::HtmlView* view);
  RegisterHtmlViewFn registerHtmlView = nullptr;
  std::set<std::string> testerViews;
  std::string progressText = "0";
  std::atomic<int32_t> visibleView{0};  // set on the UI loop, read from other threads
  KivoUtils::UIUtils::ShellWindow mainWindow;
  std::unique_ptr<kivo::webview::UILoop> loop;
  std::unique_ptr<kivo::webview::WebViewHost> host;
  KivoUtils::UIUtils::HtmlView mainHtmlView;
  KivoUtils::UIUtils::HtmlView tyxHtmlView;
  KivoUtils::UIUtils::HtmlView type3HtmlView;
  std::string type3WindowTitle;
  std::string proxyUserName;
  std::string proxyPassword;
  bool type3ViewInError = false;
  bool type3ClosedByUser = false;
  std::atomic<bool> type3WindowShown{false};  // set on the UI loop, read from other threads
  std::chrono::milliseconds startTimeout{0};
  std::string windowTitle;
  bool tyxViewInError = false;
  bool tyxViewPending = false;
  std::atomic<bool> uiLoaded{false};
  bool closeButtonLocked = false;
  bool errorReported = false;
  bool quitConfirmationShown = false;
  bool browserSignIn = false;
  bool failed = false;
  Json::Value localizationStringMap;

  std::atomic<bool> loopRunning{false};
  std::mutex startMutex;
  std::condition_variable startCv;
  bool startSettled = false;
  std::thread startWatch;

  // Error alerts, screen messages, location chooser and shell. All of it lives on the UI loop.
  void sendJsonToView(const std::string& name, const Json::Value& value);
  // Follows the page's layers (ui/src/PageLayers.h) as `name` goes to the page: the screen and alert
  // it shows, the quit question it takes away, the failure the run would end on.
  void followPageLayers(const std::string& name);
  // The page closed its alert with a way on (retry, skip, a new folder, a proxy login).
  void onAlertAnswered();
  void setErrorState(const ViewErrorState& state);
  void setPathErrorState(const ViewPathErrorState& state);
  void showSpinnerScreen();
  void startShell();
  void stopShell();
  // run's steps up to the end of the UI loop: the page's files, the browser, the loop. False when
  // the loop did not run (the UI could not load, or a signal cancelled the run before).
  bool showPage();
  // Before the UI loop runs: whether a signal came, which then cancels the run (cancelOnSignal).
  bool cancelledBeforeLoop();
  // host->start(), which a signal that comes meanwhile cuts short; false at once after a signal.
  bool startHost();
  bool reopenMainWindow(bool restartBrowser);
  // The cancel of onQuitSignal; `why` goes into its log line.
  void cancelOnSignal(int signal, const std::string& why);
  // The quit request of a signal; its question, when it asks one, stands until the person answers.
  void askSignalQuestion(int signal);
  // A screen or an alert took the question a signal asked away: it is asked again (once the message
  // that took it away has gone to the page).
  void reaskSignalQuestion();
  // The question a signal asked was sent with `receipt` (0: the page could not be sent it): the page
  // has the question wait to report it shown.
  void awaitQuestionShown(uint64_t receipt);
  // The page handled the message of `receipt`.
  void onPageHandled(uint64_t receipt);
  // The question wait ran out (from the signal watch): a question the page has not shown by then
  // cannot be answered.
  void onQuestionDue();
  void endSignalQuestion();
  // The person closed the window (or asked it to close) before its page was ready: nothing has
  // begun and nothing is shown to ask about, so the run ends as their quit does: the workflow is
  // told to cancel, the cancel is counted, the status stays 0 (a person's cancel of a page run) and
  // the log says so. Once; not after a failure or a signal's cancel.
  void endRunClosedBeforeShown();
  HtmlViewInitData mainViewInitData();
  static void onMainWindowCloseRequest(void* context);
  static void onMainWindowGoneCallback(void* context);
  static void onTyxWindowGoneCallback(void* context);
  static void onType3WindowCloseRequest(void* context);
  static void onType3WindowGoneCallback(void* context);
  bool createTyxView();
  std::string tyxPageUrl;  // the last ordinary page of the sign-in view
  std::unique_ptr<ShellMenu> menu;
  std::string lastScreenName;  // the last screen the page was sent, shown again in a reopened window
  std::string lastScreenData;
  // What the page shows: its screen and the alert over it ("" for none), as the messages sent left
  // them (the quit question is quitConfirmationShown).
  std::string pageScreen;
  std::string pageAlert;
  // The workflow message being handled (empty between messages), and the one whose failure the page
  // shows now: a run that ends on it says why on standard error.
  std::string workflowMessageName;
  std::string workflowMessageData;
  std::string failureMessageName;
  std::string failureMessageData;
  // The cause the error alert shown last names (what the run knows beyond the alert's words), and
  // whether it comes before them.
  std::string alertCause;
  bool alertCauseLeads = false;
  ViewErrorState viewErrorState;
  ViewPathErrorState viewPathErrorState;
  bool restoringAlerts = false;  // saved alerts are being shown again: none is skipped without asking
  std::atomic<bool> quitReceived{false};
  std::string updateDescriptionHtml;
  std::unique_ptr<KivoUtils::UIUtils::OSBarProgressControl> progressControl;
  std::function<void(const std::string&, const std::string&)> viewMessageObserver;
  kivo::platform::FolderPanel* folderPanel = nullptr;
  kivo::platform::FileSystemProbe* fileSystemProbe = nullptr;
  bool reopening = false;        // a new main window is loading; the quit request runs when it is ready
  bool quitAfterReopen = false;  // run the quit request once the new window is ready
  std::atomic<int> windowReopenCount{0};
  // When the browser was started again after it ended, within the last restart window (UI loop).
  std::deque<std::chrono::steady_clock::time_point> browserRestarts;
  kivo::QuitSignalPipe quitSignals;
  std::thread signalWatch;
  // The first signal the watch took (0: none), asked for by run before the UI loop runs, and the
  // host while it starts, whose start a signal cuts short.
  std::mutex shellStartMutex;
  int shellSignal = 0;
  kivo::webview::WebViewHost* startingHost = nullptr;
  bool quitSignalAsked = false;   // a signal's quit request was taken, and the person has not declined it
  // The question a signal asked, until the person answers it (or the run is cancelled): the signal,
  // the receipt of the question last sent that the page has not reported shown yet (0: none
  // awaited) and when the question wait ends, mirrored for the signal watch in steady-clock
  // nanoseconds (0: none).
  bool signalQuestionOpen = false;
  int signalQuestionSignal = 0;
  bool reaskPosted = false;
  uint64_t awaitedQuestion = 0;
  std::chrono::steady_clock::time_point questionDue;
  std::atomic<int64_t> questionDueNs{0};
  std::chrono::milliseconds questionWait{kQuestionWait};
  bool signalCancelled = false;   // a signal cancelled the run
  bool closedBeforeShown = false;  // the person closed the window before its page was shown
  bool outcomeDecided = false;    // a finish screen, the no-update screen or the product's launch was shown
};
