/*
 * Runs the installer's page window from its start to its teardown and carries messages between the
 * page and the workflow. run() goes through showPage(), which prepares the page's files, starts
 * the browser host, posts the making of the views and then blocks in the UI loop. The page's
 * "documentReady" message marks the UI as loaded; until then a watch thread can end the run. Page
 * messages come in through handleViewMessage(), answers go out through sendMessageToView(), and
 * sign-in views turn redirects to a configured address prefix into results for the workflow.
 * startMutex guards startSettled, shared with the watch thread; shellStartMutex guards the
 * recorded signal and the pointer to a host that is starting.
 */
#include "ui/ViewMediatorUI.h"

#include <json/reader.h>
#include <json/writer.h>

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <vector>

#include "KivoUtils/OSUtils.h"
#include "KivoUtils/ProcessUtils.h"
#include "KivoUtils/StringUtils.h"
#include "KivoUtils/XMLParser1.h"
#include "ViewMediatorLog.h"
#include "bootstrap/AnalyticsServices.h"
#include "bootstrap/ConfigXml.h"
#include "bootstrap/DictionaryText.h"
#include "bootstrap/ESDMetaData.h"
#include "bootstrap/FWBSUtils.h"
#include "bootstrap/SilentFailureLine.h"
#include "platform/DeploymentConfig.h"
#include "platform/Profile.h"
#include "webview/UILoop.h"
#include "webview/WebViewHost.h"
#include "platform/JsonText.h"
#include "platform/LogRedaction.h"

namespace {
constexpr const char* kComponent = "ViewMediatorUI";
constexpr int32_t kTargetWorkflow = 1;
// Sent to analytics with the progress text when a quit is confirmed and no error has been reported
// before it.
constexpr int32_t kCancelEvent = 12;
// Largest dictionary file read; a bigger one counts as unreadable.
constexpr size_t kMaxDictionaryBytes = 8 * 1024 * 1024;

// Adds a slash only where the first part lacks one: "/a" and "/a/" joined with "b" both give
// "/a/b". An empty first part gives the second alone, so the result does not turn into a path from
// the root.
std::string Join(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  return a.back() == '/' ? a + b : a + "/" + b;
}

// An empty prefix matches every text, so the callers that compare with interceptPrefix() test it
// for empty first.
bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// Only web addresses load in a sign-in view: a file or script address from a redirect never does.
bool IsSignInWebAddress(const std::string& url) {
  return StartsWith(url, "https://") || StartsWith(url, "http://");
}

// Takes its argument by value because the encoder works in place; the caller's string stays as it
// was.
std::string Encoded(std::string value) {
  KivoUtils::StringUtils::GetURLEncodedString(value);
  return value;
}

// Why a start of the web view host failed, as the dictionary key and values of its words.
std::pair<const char*, std::vector<std::string>> StartFailureWords(const kivo::webview::StartFailure& failure) {
  using Kind = kivo::webview::StartFailureKind;
  // In each list that has values the program comes first, then the account or the number. There is
  // no default case, so a compiler can warn when a new kind is added without words.
  switch (failure.kind) {
    case Kind::RootWithoutAccount:
      return {"WindowBrowserNoAccount", {}};
    case Kind::NoDisplay:
      return {"WindowNoDisplay", {}};
    case Kind::ProfileFolder:
      return {"WindowBrowserProfile", {}};
    case Kind::NoProcess:
      return {"WindowBrowserNoProcess", {}};
    case Kind::Missing:
      return {"WindowBrowserMissing", {failure.program}};
    case Kind::CannotRun: {
      // The text is copied into a string at once, since a later strerror() call may overwrite the
      // buffer it points to.
      const std::string error = std::strerror(failure.error);
      // A missing file and a refused permission have dictionary words of their own, with EACCES
      // and EPERM sharing one key; any other error keeps the system's text.
      const std::string why =
          failure.error == ENOENT                            ? silent_failure::words("SystemErrorNoSuchFile", {}, error)
          : failure.error == EACCES || failure.error == EPERM ? silent_failure::words("SystemErrorPermissionDenied", {}, error)
                                                              : error;
      return {"WindowBrowserCannotRun", {failure.program, failure.account, why}};
    }
    case Kind::EndedWithStatus:
      return {"WindowBrowserEndedWithStatus", {failure.program, std::to_string(failure.number)}};
    case Kind::EndedBySignal:
      return {"WindowBrowserEndedBySignal", {failure.program, std::to_string(failure.number)}};
    case Kind::ClosedPipe:
      return {"WindowBrowserClosedPipe", {failure.program}};
    case Kind::NoAnswer:
      return {"WindowBrowserNoAnswer", {failure.program, std::to_string(failure.number)}};
    case Kind::StoppedAnswering:
    case Kind::WindowClosed:  // a quit, no failure (ViewMediatorUI::run)
      return {"WindowBrowserStoppedAnswering", {failure.program}};
    case Kind::PageServer:
      return {"WindowPageServerNotStarted", {}};
    // These two have no words of their own and leave the switch for the general "not started"
    // words below.
    case Kind::Cancelled:
    case Kind::None:
      break;
  }
  return {"WindowBrowserNotStarted", {}};
}

}  // namespace

// The loop exists from construction on, while the host is made later in showPage(), so code that
// runs before then has to expect a null host. Mode 1 starts with the close button locked, which
// turns enableCloseButton() into a no-op.
ViewMediatorUI::ViewMediatorUI(MessageGateway* gateway, ConfigXml* config, int32_t mode,
                               AnalyticsManager* analytics, ESDMetaData* metaData)
    : ViewMediatorBase(gateway, config, mode, analytics, metaData),
      loop(std::make_unique<kivo::webview::UILoop>()) {
  isHighDpi = kivo::platform::GetPlatformProfile().screenScale > 1.0;
  closeButtonLocked = mode == 1;
  // The progress bar over the application's icon, as the page window's icon. Its values change on
  // the UI loop (gateway messages are handled there); a tile drawn before the page window exists
  // goes nowhere and is sent again once the page is ready.
  progressControl = std::make_unique<KivoUtils::UIUtils::OSBarProgressControl>(
      100, nullptr, [this](const std::string& png) {
        // A tile that arrives on another thread is dropped, not posted, because the page window
        // belongs to the loop's thread.
        if (loopRunning && loop && loop->isLoopThread()) (void)mainHtmlView.setWindowIcon(png);
      });
  loadTesterLibrary();
}

// The order matters. The watch thread reads the host and posts to the loop, so it is settled and
// joined before either goes; destroying a joinable std::thread would also terminate the process.
// The views go before the host they were made on, and the host before the loop it was given by
// reference. After a normal run() most of this has been done already and is repeated here.
ViewMediatorUI::~ViewMediatorUI() {
  {
    std::lock_guard<std::mutex> lock(startMutex);
    startSettled = true;
  }
  startCv.notify_all();
  if (startWatch.joinable()) startWatch.join();
  unregisterTesterViews();
  type3HtmlView.deleteHtmlView();
  tyxHtmlView.deleteHtmlView();
  mainHtmlView.deleteHtmlView();
  host.reset();
  loop.reset();
  deleteTempResources();
}

// ---- Run ----

void ViewMediatorUI::failUILoad(const std::string& reason, const char* reasonKey,
                                const std::vector<std::string>& values) {
  // The first failure wins: a later one would replace the recorded text and send the workflow a
  // second cancel.
  if (failed) return;
  failed = true;
  UILog(kivo::LOG_ERROR, kComponent, "Failed to load UI");
  const std::string why = "The installer's window cannot be shown: " + reason;
  UILog(kivo::LOG_ERROR, kComponent, "%s", why.c_str());
  // The reason's own words are looked up first and then put into the sentence about the window;
  // the plain English text goes along with both.
  silent_failure::recordTextKey("WindowCannotBeShown", {silent_failure::words(reasonKey, values, reason)}, why);
  exitCode = kUILoadFailedExitCode;
  // The same message a confirmed quit sends, so the workflow takes its cancel path. The loop is
  // not stopped here: callers that run on the loop call terminateApplication() themselves.
  sendMessageToGateway(kTargetWorkflow, "cancelClicked", "");
}

// Blocks the calling thread until the window's run is over. showPage() returns true only when the
// UI loop ran, and that result decides whether the views may be touched afterwards.
void ViewMediatorUI::run() {
  // From the first step on, SIGINT and SIGTERM end the run its own way (one that came while the run
  // started is handed over first): before the page's window exists nobody can answer, and the run
  // is cancelled at the next step, without making anything more.
  startShell();
  const bool looped = showPage();
  stopShell();
  {
    std::lock_guard<std::mutex> lock(startMutex);
    startSettled = true;
  }
  startCv.notify_all();
  // The watch thread reads the host without owning it, so it has to be gone before the host is
  // reset below.
  if (startWatch.joinable()) startWatch.join();
  // The views exist only where the UI loop ran; otherwise the workflow's answer to the cancel may
  // still be handled on its own thread, and they are left alone.
  if (looped) {
    unregisterTesterViews();
    type3HtmlView.deleteHtmlView();
    tyxHtmlView.deleteHtmlView();
    mainHtmlView.deleteHtmlView();
  }
  // The browser ends with its host, also one whose start was cut short.
  host.reset();
  uiLoaded = false;
}

// Asked between the steps of showPage(); when it returns true the caller must return at once,
// because the cancel has been handled here. The signal is copied under the lock and acted on after
// the lock is released, so cancelOnSignal() runs without holding shellStartMutex.
bool ViewMediatorUI::cancelledBeforeLoop() {
  int signal = 0;
  {
    std::lock_guard<std::mutex> lock(shellStartMutex);
    signal = shellSignal;
  }
  if (signal == 0) return false;
  // What the UI loop would do with it: nobody can answer a page that is not there.
  cancelOnSignal(signal, "the page is not shown yet");
  return true;
}

// Testing the signal and publishing the starting host happen under one hold of the lock. A signal
// recorded earlier is therefore seen here and nothing is started, and one recorded later finds
// startingHost set.
bool ViewMediatorUI::startHost() {
  {
    std::lock_guard<std::mutex> lock(shellStartMutex);
    if (shellSignal != 0) return false;
    startingHost = host.get();
  }
  // The lock is not held while the browser starts; otherwise whoever records a signal would wait
  // until the start is over.
  const bool started = host->start();
  std::lock_guard<std::mutex> lock(shellStartMutex);
  // Cleared under the lock before returning, so the pointer is not left behind when run() resets
  // the host.
  startingHost = nullptr;
  return started;
}

// Returns false when the UI loop did not run, whether through a signal, a closed window or a
// failure. Failures are gathered in three variables and reported at one place further down, after
// another look for a signal, so a cancel takes precedence over a failure that came at the same
// time.
bool ViewMediatorUI::showPage() {
  if (cancelledBeforeLoop()) return false;
  std::string failure;
  const char* failureKey = "";
  std::vector<std::string> failureValues;
  // A locale dictionary that does not parse arrives here as an exception. Its text serves twice:
  // inside the log's reason and as the value for the translated words. The browser is then not
  // started at all.
  try {
    loadUIResources();
  } catch (const std::exception& e) {
    failure = std::string("its page's files could not be prepared (") + e.what() + ")";
    failureKey = "WindowPageFilesNotPrepared";
    failureValues = {e.what()};
  }
  if (cancelledBeforeLoop()) return false;
  kivo::webview::BrowserOptions options = kivo::webview::BrowserOptions::FromEnvironment();
  if (failure.empty()) {
    const std::string images = Join(getTempResourcesPath(), "images");
    // The smaller icon is tried only when the larger one cannot be read, and the warning appears
    // only when both fail. A missing icon does not stop the run.
    if (!progressControl->setApplicationIconFile(Join(images, "appIcon2x.png")) &&
        !progressControl->setApplicationIconFile(Join(images, "appIcon.png"))) {
      UILog(kivo::LOG_WARN, kComponent, "The application's icon could not be read for the window's icon");
    }
    host = std::make_unique<kivo::webview::WebViewHost>(*loop, options);
    const bool started = startHost();
    // A start that a signal cut short is no failure of the window: the run is cancelled.
    if (!started && cancelledBeforeLoop()) return false;
    if (!started && host->startFailureFacts().kind == kivo::webview::StartFailureKind::WindowClosed) {
      // Its window was closed as the browser started: the person's quit, no failure.
      endRunClosedBeforeShown();
      uiLoaded = false;
      return false;
    }
    if (!started) {
      failure = host->startFailure();
      if (failure.empty()) failure = "the browser could not be started";
      // Sets the dictionary key and its values together, so they cannot come from two different
      // failures.
      std::tie(failureKey, failureValues) = StartFailureWords(host->startFailureFacts());
    } else if (!host->pageServer().addRoot(getTempResourcesPath())) {
      failure = "the page server cannot serve the page's files";
      failureKey = "WindowPageServerCannotServe";
    }
  }
  // Asked again because a signal may have come while the host was starting; it then cancels the
  // run before any failure is recorded.
  if (cancelledBeforeLoop()) return false;
  if (!failure.empty()) {
    failUILoad(failure, failureKey, failureValues);
    uiLoaded = false;
    return false;
  }
  // The carousel runs in a sandboxed frame of its own origin, whose requests carry no token cookie.
  // Only a folder of its own below the resources: the rest of them keeps needing the token.
  const std::string carousel = getResourcePath("carouselHtml");
  // The folder is everything before the last slash, and a path without a slash gives an empty
  // folder, which the next test refuses.
  const std::string carouselFolder = carousel.substr(0, carousel.rfind('/') == std::string::npos ? 0 : carousel.rfind('/'));
  const std::string resources = getTempResourcesPath();
  // The folder must lie strictly below the resources. With resources in "/t/res", the page
  // "/t/res/carousel/index.html" gives "/t/res/carousel", 15 characters against a minimum of 8,
  // and is made public; "/t/res/index.html" gives "/t/res" itself and is not. The added slash
  // keeps a neighbour such as "/t/res2/x" from matching.
  if (carouselFolder.size() > resources.size() + 1 && StartsWith(carouselFolder, resources + "/")) {
    (void)host->pageServer().addPublicRoot(carouselFolder);
  }
  // Posted, not called: the views are made on the UI loop, which starts running further down. The
  // task waits in the loop until then.
  loop->post([this] { showWindow(); });
  // A positive startTimeout of this object overrides the one from the browser options.
  const auto limit = startTimeout.count() > 0 ? startTimeout : options.startTimeout;
  // The time limit counts from here, so it covers opening the window and loading the page but not
  // the start of the browser.
  startWatch = std::thread([this, limit] { watchStart(limit); });
  // A signal from here on is handled on the UI loop, where it was posted.
  loopRunning = true;
  // Blocks until the loop is stopped, for instance by terminateApplication(). While it runs,
  // handleGatewayMessage() hands messages over to this thread.
  loop->run();
  loopRunning = false;
  return true;
}

// Ends the run when the page has not reported ready in time or the browser has gone.
void ViewMediatorUI::watchStart(std::chrono::milliseconds limit) {
  // A steady clock, so that setting the system's time neither shortens nor lengthens the wait.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock<std::mutex> lock(startMutex);
  bool browserGone = false;
  while (!startSettled) {
    if (std::chrono::steady_clock::now() >= deadline) break;
    if (host && !host->browser().running()) {
      browserGone = true;
      break;
    }
    // A settled start wakes the thread at once. The end of the browser process notifies nobody, so
    // the wait is cut into steps of 100 milliseconds to look for it.
    startCv.wait_for(lock, std::chrono::milliseconds(100));
  }
  // The lock has been held since the loop's last test, so a break on timeout or a lost browser
  // leaves startSettled false and goes on to report; only a settled start returns here.
  if (startSettled) return;
  // Released before posting, because onUILoaded() takes the same mutex on the UI loop.
  lock.unlock();
  // Whole seconds, rounded down: a limit of 1500 milliseconds is reported as "1".
  const std::string seconds = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count());
  const std::string reason = browserGone ? "the browser ended before the page was shown"
                                         : "the page did not report ready within " + seconds + " seconds";
  loop->post([this, reason, browserGone, seconds] {
    // The page may have reported ready after the watch gave up but before this task ran. uiLoaded
    // is set on this same loop, so the test here decides.
    if (uiLoaded) return;
    if (browserGone && host->firstWindowClosed()) {
      // The browser ended with its window, which its user closed.
      endRunClosedBeforeShown();
      return;
    }
    if (browserGone) {
      failUILoad(reason, "WindowBrowserEndedEarly", {});
    } else {
      failUILoad(reason, "WindowPageNotReady", {seconds});
    }
    terminateApplication();
  });
}

// Makes loop->run() in showPage() return; run() then does the teardown, so nothing is destroyed
// while a loop task is still on the stack.
void ViewMediatorUI::terminateApplication() { loop->stop(); }

// On the loop path the caller waits until the message has been handled. That lets the lambda hold
// name and data by reference without copies.
void ViewMediatorUI::handleGatewayMessage(const std::string& name, const std::string& data) {
  // Everything the message touches belongs to the UI loop; after the loop has ended the message is
  // dropped (quitReceived, or the UI never loaded).
  auto handle = [&] { dispatchGatewayMessage(name, data); };
  if (loopRunning && loop->postAndWait(handle)) return;
  // Read a second time because the loop may have ended while the post was tried. Only a refusal by
  // a loop still marked as running drops the message here.
  if (loopRunning) {
    UILog(kivo::LOG_WARN, kComponent,
          "Failed to handle message from message gateway. UI not loaded. Message: '%s' MessageData: '%s'",
          name.c_str(), MessageDataForLog(data).c_str());
    return;
  }
  // With no loop running, the message is handled on the caller's own thread. This is how the
  // workflow's answer to a cancel gets through when the window was not reached.
  handle();
}

// The resources come first because the dictionary is read from their folder. Failed permissions
// only bring a warning, while an exception from the dictionary passes through to showPage() and
// ends the run.
void ViewMediatorUI::loadUIResources() {
  loadResources();
  loadLocaleDictionary();
  if (!setSharedFolderPermissions()) {
    UILog(kivo::LOG_WARN, kComponent,
          "Failed to set access permissions for some files/directories in ASF");
  }
}

void ViewMediatorUI::loadLocaleDictionary() {
  std::string locale = config != nullptr ? config->getAppLocale() : "en_US";
  // The locale becomes part of a path: only a plain name.
  bool plain = !locale.empty() && locale.size() <= 32;
  // One character outside letters, digits, "_" and "-" is enough to reject the name: "de_DE" leads
  // to "de_DE.json", while "../x" falls back to en_US. The cast is needed because isalnum() is
  // undefined for negative char values.
  for (char c : locale) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') plain = false;
  }
  const std::string folder = Join(getTempResourcesPath(), "Dictionary");
  std::string path = Join(folder, locale + ".json");
  struct stat st {};
  // The name is tested before the file, so a rejected locale is not looked up on disk. The log
  // likewise shows "(invalid)" in place of its text.
  if (!plain || ::stat(path.c_str(), &st) != 0) {
    UILog(kivo::LOG_TRACE, kComponent, "Dictionary for %s locale doesn't exist. Using en_US as fallback.",
          plain ? locale.c_str() : "(invalid)");
    locale = "en_US";
    // Written back so that getContentURL() later gives the page the same locale as the dictionary
    // it received.
    if (config != nullptr) config->setAppLocale(locale);
    path = Join(folder, locale + ".json");
  }
  parseLocaleStringFile(path);
}

// Any failure ends in the same exception: a file that cannot be opened leaves the bytes empty, and
// empty text counts as not parsed. The member is assigned last, so a failed call leaves the
// previous dictionary in place.
void ViewMediatorUI::parseLocaleStringFile(const std::string& path) {
  std::string bytes;
  std::ifstream in(path, std::ios::binary);
  if (in) {
    std::ostringstream s;
    s << in.rdbuf();
    bytes = s.str();
    // A file of exactly 8388608 bytes still passes; one byte more empties the text and so takes
    // the path of an unreadable file.
    if (bytes.size() > kMaxDictionaryBytes) bytes.clear();
  }
  const std::string text = kivo::DictionaryText(bytes);
  Json::Value value;
  if (text.empty() || !kivo::platform::ParseJsonText(text, value) || !value.isObject()) {
    UILog(kivo::LOG_WARN, kComponent, "Failed to parse locale string file at: %s", path.c_str());
    throw std::runtime_error("the locale dictionary does not parse");
  }
  localizationStringMap = value;
}

// ---- Window and views ----

void ViewMediatorUI::showWindow() { createHtmlViews(); }

// Runs on the UI loop. Without the main view the run ends, while a failure to make the sign-in
// view is let pass at this point.
void ViewMediatorUI::createHtmlViews() {
  HtmlViewInitData main = mainViewInitData();
  if (!mainHtmlView.createHtmlView(main)) {
    // A window closed by its user looks like a failed creation, so this is asked before a failure
    // is recorded; failUILoad() would set the failure exit code for a plain quit.
    if (!uiLoaded && host->firstWindowClosed()) {
      // Its user closed the window before the page was in it.
      endRunClosedBeforeShown();
      return;
    }
    failUILoad("the browser did not open the page's window", "WindowNotOpened", {});
    terminateApplication();
    return;
  }
  (void)createTyxView();
  registerWithTester("main", &mainHtmlView);
  registerWithTester("tyx", &tyxHtmlView);
}

bool ViewMediatorUI::createTyxView() {
  // The embedded sign-in view belongs to the main window: a window of its own here, with the main
  // window's title, whose close button is the main window's.
  HtmlViewInitData tyx;
  tyx.parentViewPtr = host.get();
  // Stays hidden until handleLoadComplete() finds a page in it that the user has to see; redirects
  // are handled without showing it.
  tyx.showOnInit = false;
  // The callbacks are static functions and get this object back through the context pointer, so
  // the view must not outlive the mediator.
  tyx.callbackContext = this;
  tyx.loadCompleteCallbackFnPtr = &ViewMediatorUI::onTyxViewLoadComplete;
  tyx.loadErrorCallbackFnPtr = &ViewMediatorUI::onTyxViewLoadError;
  tyx.loadWarningCallbackFnPtr = &ViewMediatorUI::onTyxViewLoadWarning;
  tyx.titleForServerAuthDialog = getWindowTitle();
  tyx.windowTitle = getWindowTitle();
  tyx.guardClose = true;
  tyx.closeRequestCallbackFnPtr = &ViewMediatorUI::onMainWindowCloseRequest;
  tyx.windowGoneCallbackFnPtr = &ViewMediatorUI::onTyxWindowGoneCallback;
  return tyxHtmlView.createHtmlView(tyx);
}

bool ViewMediatorUI::onMainViewMessage(const std::string& name, const std::string& data, void* context) {
  static_cast<ViewMediatorUI*>(context)->handleViewMessage(name, data);
  return true;
}

void ViewMediatorUI::onMainViewMessageHandled(uint64_t receipt, void* context) {
  static_cast<ViewMediatorUI*>(context)->onPageHandled(receipt);
}

// Only tells the workflow; whether the run ends is the workflow's decision. The address is passed
// through UrlForLog() before it is written to the log.
bool ViewMediatorUI::onMainViewLoadError(int kind, const std::string& url, int code, void* context) {
  auto* self = static_cast<ViewMediatorUI*>(context);
  UILog(kivo::LOG_ERROR, kComponent, "Error in main html type: %d url: %s code: %d", kind,
        kivo::platform::UrlForLog(url).c_str(), code);
  self->sendMessageToGateway(kTargetWorkflow, "uiLoadError", "");
  return true;
}

bool ViewMediatorUI::onMainViewLoadWarning(int kind, const std::string& pageUrl, const std::string& errorUrl,
                                           int code, void* /*context*/) {
  UILog(kivo::LOG_WARN, kComponent, "Warning in main html type: %d mainUrl: %s errorUrl: %s code:%d", kind,
        kivo::platform::UrlForLog(pageUrl).c_str(), kivo::platform::UrlForLog(errorUrl).c_str(), code);
  return true;
}

void ViewMediatorUI::onPageReady() {
  // The page of the window is there (a first or a reopened one): it takes the window's icon.
  progressControl->redraw();
  windowTitle = getWindowTitle();
  // The menu is made once, but its texts are set on every ready page.
  if (!menu) menu = MakeShellMenu();
  LocalizeMenu(menu.get(), [this](const std::string& key) { return getLocalizedString(key); });
  onUILoaded();
}

// Runs for each ready page, but the workflow is told only while uiLoaded is still false. A
// reopened page thus does not announce the UI a second time.
void ViewMediatorUI::onUILoaded() {
  if (!uiLoaded) {
    UILog(kivo::LOG_INFO, kComponent, "UI loaded");
    uiLoaded = true;
    {
      // Set under the mutex so that the watch thread cannot test the flag, miss this change and
      // then go to sleep past the notification.
      std::lock_guard<std::mutex> lock(startMutex);
      startSettled = true;
    }
    startCv.notify_all();
    sendMessageToGateway(kTargetWorkflow, "UILoaded", "");
  }
  // Outside the block above, because a reopened page has to get the locked close button again too.
  if (closeButtonLocked) disableCloseButton();
}

// A missing key, a value that is no string and a map that was not filled all give an empty string.
// In showPage() an empty carousel path leads to an empty folder, and nothing is made public.
std::string ViewMediatorUI::getResourcePath(const std::string& key) const {
  if (!resourcePathMap.isObject() || !resourcePathMap.isMember(key) || !resourcePathMap[key].isString()) {
    return "";
  }
  return resourcePathMap[key].asString();
}

// Each entry is an object that holds its text under "message", as in {"WindowTitle": {"message":
// "..."}}. An empty result means no text, and getWindowTitle() then falls back to the bare name.
std::string ViewMediatorUI::getLocalizedString(const std::string& key) const {
  if (!localizationStringMap.isObject() || !localizationStringMap.isMember(key)) return "";
  const Json::Value& entry = localizationStringMap[key];
  if (!entry.isObject() || !entry.isMember("message") || !entry["message"].isString()) return "";
  return entry["message"].asString();
}

std::string ViewMediatorUI::displayName() const {
  if (metaData == nullptr) return "";
  // Mode 6 names the package; without package data it goes on to the general name and then to the
  // product's, like the other modes.
  if (mode == 6 && metaData->packageInfo != nullptr) return metaData->packageInfo->packageName;
  if (!metaData->name.empty()) return metaData->name;
  return metaData->currentProduct != nullptr ? metaData->currentProduct->productName : "";
}

std::string ViewMediatorUI::getWindowTitle() const {
  const std::string name = displayName();
  const char* key = mode == 6 ? "WindowTitlePackageDownloader"
                    : mode == 2 ? "WindowTitleUpdater"
                    : mode == 1 ? "WindowTitleUninstaller"
                                : "WindowTitle";
  std::string text = getLocalizedString(key);
  if (text.empty()) return name;
  // The search goes on behind the inserted name, so a name that itself contains "{0}" is not
  // expanded again and the loop ends. With "{0} Setup {0}" and the name "App", the first
  // replacement is at 0, the next search starts at 3 and finds the second at 10, giving "App Setup
  // App".
  for (size_t at = text.find("{0}"); at != std::string::npos; at = text.find("{0}", at + name.size())) {
    text.replace(at, 3, name);
  }
  return text;
}

// visibleView records which of the two views was brought up last: 0 here, 1 in showTyxView().
void ViewMediatorUI::showMainView() {
  tyxHtmlView.hideView();
  mainHtmlView.showView();
  visibleView = 0;
}

void ViewMediatorUI::showTyxView() {
  tyxHtmlView.showView();
  mainHtmlView.hideView();
  visibleView = 1;
}

// Does nothing while the button is locked, so the handlers for retry, skip and the proxy login can
// call it without testing the mode. disableCloseButton() has no such condition.
void ViewMediatorUI::enableCloseButton() {
  if (!closeButtonLocked) KivoUtils::UIUtils::UpdateWindowCloseButton(&mainWindow, true);
}

void ViewMediatorUI::disableCloseButton() { KivoUtils::UIUtils::UpdateWindowCloseButton(&mainWindow, false); }

// A refused address is only logged; neither the page nor the workflow hears of it.
void ViewMediatorUI::openURL(const std::string& url, bool tracking) {
  if (!KivoUtils::ProcessUtils::OpenURL(url, tracking)) {
    UILog(kivo::LOG_WARN, kComponent, "Refused to open the address: %s", kivo::platform::UrlForLog(url).c_str());
  }
}

// ---- Page bridge ----

std::string ViewMediatorUI::getContentURL() {
  const std::string base = getResourcePath("contenthtml");
  const std::string locale = config != nullptr ? config->getAppLocale() : "";
  const std::string highDpi = isHighDpi ? "true" : "false";
  if (mode == 6) {
    return base + "?locale=" + Encoded(locale) + "&isHighDpi=" + highDpi + "&packageName=" + Encoded(displayName());
  }
  // Absent metadata, product or configuration gives empty values, not missing parameters, so
  // outside mode 6 the page gets the same set of names each time.
  const ESDProductInfo* product = metaData != nullptr ? metaData->currentProduct : nullptr;
  const std::string sap = product != nullptr ? product->sapCode : "";
  const std::string version = metaData != nullptr ? metaData->codexVersion : "";
  const bool hide = config != nullptr && config->isHideVersion();
  const std::string carousel = config != nullptr ? config->getCarouselType() : "";
  return base + "?sapCode=" + Encoded(sap) + "&locale=" + Encoded(locale) + "&isHighDpi=" + highDpi +
         "&hideVersion=" + (hide ? "true" : "false") + "&productName=" + Encoded(displayName()) +
         "&productVersion=" + Encoded(version) + "&carouselType=" + Encoded(carousel);
}

// Flags travel as the strings "true" and "false", not as JSON booleans, so the page has to compare
// text. Maps that were not filled are sent as empty objects, not as null.
Json::Value ViewMediatorUI::buildInitializePayload() {
  Json::Value o(Json::objectValue);
  auto flag = [](bool b) { return std::string(b ? "true" : "false"); };
  o["entityName"] = displayName();
  o["platform"] = "mac";
  o["contentURL"] = getContentURL();
  o["resourcePathMap"] = resourcePathMap.isObject() ? resourcePathMap : Json::Value(Json::objectValue);
  o["localizationStringMap"] =
      localizationStringMap.isObject() ? localizationStringMap : Json::Value(Json::objectValue);
  o["isUninstall"] = flag(mode == 1);
  o["isUpdate"] = flag(mode == 2);
  o["isGantPackageDownloading"] = flag(mode == 6);
  // Differs from entityName: outside mode 6 it is the current product's own name, even where the
  // metadata has a general name that displayName() prefers.
  std::string application;
  if (mode == 6) {
    if (metaData != nullptr && metaData->packageInfo != nullptr) application = metaData->packageInfo->packageName;
  } else if (metaData != nullptr && metaData->currentProduct != nullptr) {
    application = metaData->currentProduct->productName;
  }
  o["applicationName"] = application;
  o["isHighDpi"] = flag(isHighDpi);
  o["isNonNB"] = flag(metaData != nullptr && metaData->isNonNBProduct());
  return o;
}

void ViewMediatorUI::sendInitialize() {
  Json::StreamWriterBuilder w;
  // An empty indentation makes the writer put the whole object on one line.
  w["indentation"] = "";
  sendMessageToView("initialize", Json::writeString(w, buildInitializePayload()));
}

void ViewMediatorUI::sendMessageToView(const std::string& name, const std::string& data, uint64_t* receipt) {
  std::string converted = data;
  // Works on a copy in place; empty data skips the conversion and reaches the page as empty.
  if (!converted.empty()) FWBSUtils::messageDataToJson(converted);
  // The dictionary and resource map make "initialize" long; its log line names it only.
  const std::string shown = name == "initialize" ? std::string("(") + std::to_string(converted.size()) +
                                                       " bytes)"
                                                 : MessageDataForLog(converted);
  UILog(kivo::LOG_DEBUG, kComponent, "Send message to view. Message: '%s' MessageData: '%s'", name.c_str(),
        shown.c_str());
  if (viewMessageObserver) viewMessageObserver(name, converted);
  // The latest message whose name begins with "show" is kept together with its converted data:
  // "showSpinnerScreen" replaces what was kept, "initialize" does not.
  if (name.compare(0, 4, "show") == 0) {
    lastScreenName = name;
    lastScreenData = converted;
  }
  followPageLayers(name);
  // A null receipt means the caller does not follow the message. Otherwise a failed send sets the
  // receipt to 0, so the caller is not left with an old number.
  if (receipt == nullptr) {
    mainHtmlView.sendMessageToView(name, converted);
  } else if (!mainHtmlView.sendMessageToView(name, converted, receipt)) {
    *receipt = 0;
  }
}

// Runs one branch per message name. The page's JSON is turned into message data on a copy, so a
// branch can forward either that form or the original. Branches that need a single value read it
// from the parsed copy through lookup().
void ViewMediatorUI::handleViewMessage(const std::string& name, const std::string& data) {
  UILog(kivo::LOG_DEBUG, kComponent, "Handle message from view. Message: '%s' MessageData: '%s'",
        name.c_str(), MessageDataForLog(data).c_str());
  std::string converted = data;
  if (!converted.empty()) FWBSUtils::jsonToMessageData(converted);
  KivoUtils::XMLParser1 parser;
  const bool isXml = !converted.empty() && parser.initWithXMLString(converted);
  auto lookup = [&](const char* query) {
    std::string value;
    // Data that is empty or does not parse as XML gives an empty value for every query; the
    // branches below do not see the difference.
    if (isXml) parser.stringValueForXQuery(query, value);
    return value;
  };
  auto forward = [&](const std::string& as, const std::string& payload) {
    sendMessageToGateway(kTargetWorkflow, as, payload);
  };

  if (name == "documentReady") {
    // The page gets its texts, paths and mode before the UI counts as loaded. onPageReady() tells
    // the workflow "UILoaded", so the workflow's first message follows "initialize" instead of
    // overtaking it.
    sendInitialize();
    onPageReady();
    onWindowReady();
  } else if (name == "proxyAlertLoginButtonClicked") {
    onAlertAnswered();
    enableCloseButton();
    forward(name, converted);
  } else if (name == "piiContinueButtonClicked" || name == "installOptionsContinueClicked" ||
             name == "suiteProductLaunchClicked" || name == "updateNowClicked") {
    forward(name, converted);
  } else if (name == "suiteOptionsContinueClicked" || name == "downloadOptionsContinueClicked") {
    // These two messages go on with the page's data exactly as it came, unlike the converted form
    // sent by the branch above.
    forward(name, data);
  } else if (name == "packageExpiredOpenAdminConsoleClicked") {
    const GantPackageInfo* package = metaData != nullptr ? metaData->packageInfo : nullptr;
    openURL(package != nullptr ? package->adminConsoleUrl : "", true);
  } else if (name == "downloadFinishOpenInFinderClicked") {
    const GantPackageInfo* package = metaData != nullptr ? metaData->packageInfo : nullptr;
    const std::string folder = config != nullptr ? config->getProductDownloadLocation() : "";
    (void)KivoUtils::OSUtils::OpenFileInFinder(Join(folder, package != nullptr ? package->downloadFileName : ""));
  } else if (name == "loadFileBrowser") {
    handleLoadFileBrowser(lookup("/messageData/defaultPath"));
  } else if (name == "quitConfirmationYesClicked") {
    // The page shows its quitting screen in place of what it showed. A further signal ends the run
    // at once (quitSignalAsked stays).
    endSignalQuestion();
    pageScreen = "showQuittingScreen";
    pageAlert.clear();
    disableCloseButton();
    // A quit after a reported error is not counted as a cancel.
    if (!errorReported) analyticsSendEventWithProgress(analytics, kCancelEvent, progressText);
    forward("cancelClicked", "");
  } else if (name == "quitConfirmationNoClicked") {
    // Cleared before the rest, so a sign-in page that finishes loading from now on is shown
    // directly and no longer held back.
    quitConfirmationShown = false;
    quitSignalAsked = false;  // a later signal asks again
    endSignalQuestion();
    // A sign-in page finished loading while the question was on screen, and handleLoadComplete()
    // only noted it so as not to cover the question. It is shown now.
    if (tyxViewPending) {
      tyxViewPending = false;
      showTyxView();
    }
    restoreCloseButton();
    restoreErrorAlerts();
  } else if (name == "retryClicked") {
    onAlertAnswered();
    enableCloseButton();
    clearErrorState();
    forward(name, "");
  } else if (name == "installFinishLaunchClicked") {
    // The workflow knows this action under another name, and the data is left out.
    forward("fwLaunchProduct", "");
  } else if (name == "installFinishCloseClicked" || name == "UninstallFinishCloseClicked") {
    // Closing the finish screen uses the workflow's cancel message, but without the analytics
    // event that a confirmed quit sends.
    forward("cancelClicked", "");
  } else if (name == "quitClicked") {
    handleQuitRequest();
  } else if (name == "openurl") {
    // Here the data itself is the address, whereas "learnMoreClicked" carries it inside its
    // message data.
    openURL(data, false);
  } else if (name == "openFileURL") {
    std::string path = data;
    for (char& c : path) {
      if (c == '\\') c = '/';
    }
    openURL("file:///" + path, true);
  } else if (name == "keepUninstallPreferencesClicked" || name == "removeUninstallPreferencesClicked") {
    // The lock is set so that later calls of enableCloseButton(), from a retry for example, leave
    // the button disabled.
    closeButtonLocked = true;
    disableCloseButton();
    forward(name, converted);
  } else if (name == "learnMoreClicked") {
    openURL(lookup("/messageData/url"), true);
  } else if (name == "locationRetryClicked") {
    onAlertAnswered();
    UILog(kivo::LOG_TRACE, kComponent, "setting view path error state to false");
    // The path error is held in two places, here and at the current product, and both are cleared
    // before the workflow tries the location again.
    viewPathErrorState.active = false;
    if (metaData != nullptr && metaData->currentProduct != nullptr) {
      metaData->currentProduct->errorState.active = false;
    }
    forward(name, converted);
  } else if (name == "locationChangeClicked") {
    handleLocationChange(lookup("/messageData/installLocation"));
  } else if (name == "warningCloseClicked") {
    restoreErrorAlerts();
  } else if (name == "overrideCrossButtonState" || name == "carouselLoadComplete") {
    // Nothing more to do here.
  } else if (name == "noUpdateAvailableCloseClicked") {
    disableCloseButton();
    forward("cancelClicked", "");
  } else if (name == "skipClicked") {
    // The product is left behind: its alert is gone and is never shown again (a declined quit or a
    // closed warning would otherwise bring it back over the next product). The product's error
    // block stays for the finish screen.
    UILog(kivo::LOG_TRACE, kComponent, "setting view error state to false");
    onAlertAnswered();
    viewErrorState.active = false;
    viewPathErrorState.active = false;
    enableCloseButton();
    forward(name, "");
  } else {
    // An unknown name is logged and goes no further; the workflow is not told.
    UILog(kivo::LOG_WARN, kComponent, "Unknown message received from view. Message: '%s' MessageData: '%s'",
          name.c_str(), MessageDataForLog(converted).c_str());
  }
}

// ---- Sign-in pages ----

// Only an https address ending in "/" is a prefix: without the slash, "https://a.test" would also
// match a page of "https://a.test.other/".
std::string ViewMediatorUI::interceptPrefix() {
  const std::string prefix = DeploymentConfig::Get(DeploymentConfig::kInstallerInterceptUrl);
  const std::string scheme = "https://";
  if (prefix.size() <= scheme.size() + 1 || !StartsWith(prefix, scheme) || prefix.back() != '/' ||
      prefix[scheme.size()] == '/') {
    return "";
  }
  return prefix;
}

std::string ViewMediatorUI::extractDeviceToken(const std::string& url, const std::string& prefix) {
  const size_t from = prefix.size() + std::string("?device_token=").size();
  if (url.size() <= from) return "";
  const std::string rest = url.substr(from, kMaxSignInUrlLength);
  return rest.substr(0, rest.find('&'));
}

std::string ViewMediatorUI::extractType3Target(const std::string& url, const std::string& prefix) {
  const size_t from = prefix.size() + std::string("type3?redirect_uri=").size();
  if (url.size() <= from) return "";
  // Everything after the equals sign belongs to the target, including any "&", unlike the device
  // token. The length is cut before decoding. Text that cannot be decoded gives an empty target,
  // which openType3View() refuses and reports as a sign-in error.
  std::string target = url.substr(from, kMaxSignInUrlLength);
  if (!KivoUtils::StringUtils::GetURLDecodedString(target)) return "";
  return target;
}

bool ViewMediatorUI::onTyxViewLoadComplete(const std::string& url, void* context) {
  UILog(kivo::LOG_DEBUG, kComponent, "tyxHtmlLoadComplete: %s", kivo::platform::UrlForLog(url).c_str());
  static_cast<ViewMediatorUI*>(context)->handleLoadComplete(url);
  return true;
}

bool ViewMediatorUI::onTyxViewLoadError(int kind, const std::string& url, int code, void* context) {
  auto* self = static_cast<ViewMediatorUI*>(context);
  UILog(kivo::LOG_ERROR, kComponent, "Error in tyx html type: %d url: %s code: %d", kind,
        kivo::platform::UrlForLog(url).c_str(), code);
  // From here on handleLoadComplete() ignores finished loads, so an error page that loads after
  // the failure is not taken for a sign-in page.
  self->tyxViewInError = true;
  self->sendKeyValue(kTargetWorkflow, "signInError", "errorType", kind == 1 ? "proxyError" : "networkError");
  return true;
}

bool ViewMediatorUI::onTyxViewLoadWarning(int kind, const std::string& pageUrl, const std::string& errorUrl,
                                          int code, void* /*context*/) {
  UILog(kivo::LOG_WARN, kComponent, "Warning in tyx load type: %d mainUrl: %s errorUrl: %s code:%d", kind,
        kivo::platform::UrlForLog(pageUrl).c_str(), kivo::platform::UrlForLog(errorUrl).c_str(), code);
  return true;
}

void ViewMediatorUI::handleLoadComplete(const std::string& url) {
  if (tyxViewInError) {
    UILog(kivo::LOG_WARN, kComponent, "Ignoring handleLoadComplete as tyx html view is in error state");
    return;
  }
  const std::string prefix = interceptPrefix();
  if (prefix.empty() || !StartsWith(url, prefix)) {
    tyxPageUrl = url;  // loaded again in a new window when its window goes
    // The quit question is part of the main view, which showTyxView() would hide. The page is only
    // marked as pending, and a declined quit shows it.
    if (quitConfirmationShown) {
      tyxViewPending = true;
    } else {
      showTyxView();
    }
    return;
  }
  if (StartsWith(url, prefix + "type3")) {
    showMainView();
    sendMessageToView("showSpinnerScreen", "");
    // Kept in a member because openType3View() takes the new window's title from it.
    type3WindowTitle = getLocalizedString("Type3WindowTitle");
    openType3View(extractType3Target(url, prefix));
  } else if (StartsWith(url, prefix + "delegation_start")) {
    handleDelegation(url, true);
  } else if (StartsWith(url, prefix + "delegation_end") || StartsWith(url, prefix + "delegation_error")) {
    handleDelegation(url, false);
  } else {
    showMainView();
    if (browserSignIn) {
      handleBrowserSignInRedirect(url);
    } else {
      handleDeviceTokenRedirect(url);
    }
  }
}

void ViewMediatorUI::handleDelegation(const std::string& url, bool start) {
  std::map<std::string, std::string> params;
  // The address is cut to the maximum length before it is split into its parameters.
  KivoUtils::StringUtils::GetURLQueryParamsList(url.substr(0, kMaxSignInUrlLength), params);
  auto decoded = [&](const char* key) {
    std::string v = params.count(key) != 0 ? params[key] : "";
    // A value that cannot be decoded is treated like a missing one.
    if (!KivoUtils::StringUtils::GetURLDecodedString(v)) v.clear();
    return v;
  };
  const std::string internal = decoded("internal_url");
  if (!internal.empty()) {
    if (IsSignInWebAddress(internal)) {
      // Moves the embedded view on to its next page; when that has loaded, handleLoadComplete() is
      // called with the new address.
      tyxHtmlView.setUrl(internal);
    } else {
      UILog(kivo::LOG_ERROR, kComponent, "Refused to open the sign-in address: %s",
            kivo::platform::UrlForLog(internal).c_str());
    }
  }
  // Only the start sends the user to an outside address; the end and the error merely steer the
  // embedded view.
  if (start) openURL(decoded("external_url"), true);
}

void ViewMediatorUI::handleDeviceTokenRedirect(const std::string& url) {
  UILog(kivo::LOG_INFO, kComponent, "Sign-in complete.");
  const std::string token = extractDeviceToken(url, interceptPrefix());
  // The embedded view's path has shown the main view before, but the separate window's path comes
  // here directly, so it is done here for both.
  showMainView();
  sendMessageToView("showSpinnerScreen", "");
  sendKeyValue(kTargetWorkflow, "signInComplete", "deviceToken", token);
}

void ViewMediatorUI::handleBrowserSignInRedirect(const std::string& input) {
  const std::string url = input.substr(0, kMaxSignInUrlLength);
  showMainView();
  sendMessageToView("showSpinnerScreen", "");
  const size_t code = url.find("code=");
  const size_t error = url.find("error=");
  if (code != std::string::npos) {
    const std::string rest = url.substr(code + 5);
    sendKeyValue(kTargetWorkflow, "browserSignInComplete", "code", rest.substr(0, rest.find('&')));
  } else if (error != std::string::npos) {
    const std::string text = url.substr(error + 6);
    if (text == "user_cancelled") {
      UILog(kivo::LOG_INFO, kComponent, "Received request from user to login within the UI");
      // A type of its own, so the workflow can tell the user's wish to sign in within the window
      // from a real failure.
      sendKeyValue(kTargetWorkflow, "browserSignInError", "errorType", "browserSignInFail");
    } else {
      // The error's own value: what follows it is the rest of the address's query.
      UILog(kivo::LOG_ERROR, kComponent, "Error received from while processing tyxUrl: %s",
            MaskSecrets(text.substr(0, text.find_first_of("&#"))).c_str());
      sendKeyValue(kTargetWorkflow, "browserSignInError", "errorType", "networkError");
    }
  } else {
    // The spinner is already on screen, so an address with neither value must still be answered
    // with an error or the workflow would go on waiting.
    UILog(kivo::LOG_ERROR, kComponent,
          "No device token or code retrieved due to unknown error. Login Credentials won't be saved");
    sendKeyValue(kTargetWorkflow, "browserSignInError", "errorType", "networkError");
  }
}

// ---- The separate sign-in window ----

void ViewMediatorUI::openType3View(const std::string& url) {
  // Both marks belong to the previous window. Left set, they would make onType3ViewLoadComplete()
  // ignore every page of the new one.
  type3ViewInError = false;
  type3ClosedByUser = false;
  // The tester drops its pointer before the view behind it is deleted.
  registerWithTester("tyxType3", nullptr);
  type3HtmlView.deleteHtmlView();
  if (!IsSignInWebAddress(url)) {
    UILog(kivo::LOG_ERROR, kComponent, "Refused to open the sign-in address: %s",
          kivo::platform::UrlForLog(url).c_str());
    type3ViewInError = true;
    // The page is already showing its spinner, so the refusal is reported to the workflow as a
    // failed sign-in.
    sendKeyValue(kTargetWorkflow, "signInError", "errorType", "networkError");
    return;
  }
  if (!host) return;
  HtmlViewInitData data;
  data.parentViewPtr = host.get();
  // The window appears only when a page outside the prefix has loaded, so a sign-in that is
  // redirected straight away finishes without showing it.
  data.showOnInit = false;
  data.callbackContext = this;
  data.loadCompleteCallbackFnPtr = &ViewMediatorUI::onType3ViewLoadComplete;
  data.loadErrorCallbackFnPtr = &ViewMediatorUI::onType3ViewLoadError;
  data.loadWarningCallbackFnPtr = &ViewMediatorUI::onType3ViewLoadWarning;
  data.titleForServerAuthDialog = getWindowTitle();
  data.headerForServerAuthDialog = getLocalizedString("ConnectingTo");
  data.windowTitle = type3WindowTitle;
  // Its close button: the close is refused and the window hidden (onType3WindowClosed); a window
  // that goes all the same (its page never touched) ends the same way.
  data.guardClose = true;
  data.closeRequestCallbackFnPtr = &ViewMediatorUI::onType3WindowCloseRequest;
  data.windowGoneCallbackFnPtr = &ViewMediatorUI::onType3WindowGoneCallback;
  if (!type3HtmlView.createHtmlView(data)) return;
  // Set before the address, so the proxy's name and password are there for the first request.
  type3HtmlView.setAuthProxy(proxyUserName, proxyPassword);
  type3HtmlView.setUrl(url);
  registerWithTester("tyxType3", &type3HtmlView);
}

// The separate sign-in window takes the main window's place, and gives it back.
void ViewMediatorUI::requestShowType3Window() {
  // The flag changes at once, while the windows change when the loop reaches the posted task. It
  // tells what was last asked for, not what is on screen yet.
  type3WindowShown = true;
  if (host) {
    loop->post([this] {
      mainHtmlView.hideView();
      type3HtmlView.bringToFront();
    });
  }
}

void ViewMediatorUI::requestHideType3Window() {
  type3WindowShown = false;
  if (host) {
    loop->post([this] {
      type3HtmlView.hideView();
      mainHtmlView.bringToFront();
    });
  }
}

// A page outside the prefix brings the window up; a redirect under it hides the window and ends
// the sign-in the same way as in the embedded view. With an empty prefix every page counts as one
// to show.
bool ViewMediatorUI::onType3ViewLoadComplete(const std::string& url, void* context) {
  auto* self = static_cast<ViewMediatorUI*>(context);
  UILog(kivo::LOG_DEBUG, kComponent, "tyxType3HtmlLoadComplete: %s", kivo::platform::UrlForLog(url).c_str());
  if (self->type3ViewInError) {
    UILog(kivo::LOG_WARN, kComponent,
          "Ignoring handleTyxType3LoadComplete as tyx type3 html view is in error state");
    return true;
  }
  // A load may still finish in the hidden window after its user closed it; it must not bring the
  // window back or complete a sign-in that was given up.
  if (self->type3ClosedByUser) {
    UILog(kivo::LOG_WARN, kComponent,
          "Ignoring handleTyxType3LoadComplete as tyx type3 html view is closed by user");
    return true;
  }
  const std::string prefix = interceptPrefix();
  if (!prefix.empty() && StartsWith(url, prefix)) {
    // Hiding is only posted to the loop, so the sign-in result below does not wait for it.
    self->requestHideType3Window();
    if (self->browserSignIn) {
      self->handleBrowserSignInRedirect(url);
    } else {
      self->handleDeviceTokenRedirect(url);
    }
  } else {
    self->requestShowType3Window();
  }
  return true;
}

bool ViewMediatorUI::onType3ViewLoadError(int kind, const std::string& url, int code, void* context) {
  auto* self = static_cast<ViewMediatorUI*>(context);
  const std::string shown = kivo::platform::UrlForLog(url);
  UILog(kivo::LOG_ERROR, kComponent, "Error in tyxType3 html type: %d url: %s code: %d", kind, shown.c_str(), code);
  // A 401 of this kind is let pass without marking the view as failed, so the page that loads
  // afterwards is still handled and the workflow hears of no error.
  if (kind == 2 && code == 401) {
    UILog(kivo::LOG_WARN, kComponent, "Ignoring error in tyxType3 html type: %d url: %s code: %d", kind,
          shown.c_str(), code);
    return true;
  }
  // Stays set until openType3View() starts a new sign-in; later loads in this window are ignored.
  self->type3ViewInError = true;
  self->sendKeyValue(kTargetWorkflow, "signInError", "errorType", kind == 1 ? "proxyError" : "networkError");
  return true;
}

bool ViewMediatorUI::onType3ViewLoadWarning(int kind, const std::string& pageUrl, const std::string& errorUrl,
                                            int code, void* /*context*/) {
  UILog(kivo::LOG_WARN, kComponent, "Warning in tyx type3 load type: %d mainUrl: %s errorUrl: %s code:%d", kind,
        kivo::platform::UrlForLog(pageUrl).c_str(), kivo::platform::UrlForLog(errorUrl).c_str(), code);
  return true;
}

// Tells the workflow once per window. After a load error the close is reported as a failed
// sign-in; otherwise it goes out as "retryClicked", the message the page's own retry button sends.
void ViewMediatorUI::onType3WindowClosed() {
  UILog(kivo::LOG_INFO, kComponent, "The sign-in window was closed by the user.");
  if (type3ClosedByUser) {
    // Closed before: the workflow knows.
    requestHideType3Window();
    return;
  }
  if (type3ViewInError) {
    sendKeyValue(kTargetWorkflow, "signInError", "errorType", "networkError");
  } else {
    sendMessageToGateway(kTargetWorkflow, "retryClicked", "");
  }
  requestHideType3Window();
  // Set after the report, so a further close only hides the window, and loads that finish later
  // are ignored. openType3View() clears it.
  type3ClosedByUser = true;
}

void ViewMediatorUI::onType3WindowCloseRequest(void* context) {
  static_cast<ViewMediatorUI*>(context)->onType3WindowClosed();
}

void ViewMediatorUI::onType3WindowGoneCallback(void* context) {
  static_cast<ViewMediatorUI*>(context)->onType3WindowGone();
}

// The window went away with its close button (its page could not ask): as a refused close, and the
// view goes too (the next separate sign-in makes a new one).
void ViewMediatorUI::onType3WindowGone() {
  // After a quit has been received, a vanishing window is part of the ending and must not be
  // reported as the user's close.
  if (quitReceived) return;
  UILog(kivo::LOG_WARN, kComponent, "The sign-in window closed.");
  // As in openType3View(), the tester lets go of the view before it is deleted. The report comes
  // last, and onType3WindowClosed() keeps it from going out twice if a close was refused earlier.
  registerWithTester("tyxType3", nullptr);
  type3HtmlView.deleteHtmlView();
  onType3WindowClosed();
}
