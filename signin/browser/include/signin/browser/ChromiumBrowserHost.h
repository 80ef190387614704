#pragma once
// The embedded sign-in browser on the web view host's Chromium: one page target of the host's
// browser (driven over its DevTools pipe) shows the workflow, a second target the spinner page.
//
// The window: placed and sized through the browser's window bounds (the page view gets the asked
// size, the browser's own frame comes on top), centred on the screen the browser reports. A script
// of the window's own, in a world the pages cannot reach, keeps the title empty to the eye and hands
// the text-editing shortcuts that the browser does not perform itself to the browser logic, which
// sends the editing action back to the page view. The browser's window keeps its minimise and
// maximise buttons: Chromium offers no way to hide them.
//
// Every document request pauses at the request stage and goes through the navigation policy
// (a cancel fails it there: nothing reaches the network), and again at the response stage for the
// status check; server authentication challenges go through the challenge logic; failed document
// loads are mapped to the policy's error codes; the end of a load comes from the page's lifecycle
// events. Events arrive on the DevTools reader thread and are handed to the host's UI loop, which is
// also the browser logic's main queue.
//
// The credentials dialog is the offline bundle's local page in a target of its own: the host sets its
// texts before it loads and gives it a binding through which it answers; the UI loop waits for that
// answer (a modal dialog) and the target closes again.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <json/value.h>

#include "KivoUtils/WaitClock.h"
#include "signin/browser/BrowserHost.h"
#include "signin/browser/NativeBrowser.h"
#include "webview/HtmlView.h"
#include "webview/WebViewHost.h"

namespace kivo::signin_browser {

// A page's new windows go to the system's browser at most once per this interval; the others are
// dropped, so that a page cannot start the browser without end.
inline constexpr std::chrono::seconds kWindowOpenInterval{1};

// Error code of a failed document load ("net::ERR_..." text of the browser); -999 when cancelled.
int NavigationErrorCode(const std::string& errorText, bool canceled);

class ChromiumBrowserHost : public BrowserHost, public MainQueue {
 public:
  // `clock` (the steady clock unless given) times the page's new windows; it outlives the host.
  explicit ChromiumBrowserHost(webview::WebViewHost& host, KivoUtils::WaitClock* clock = nullptr);
  ~ChromiumBrowserHost() override;
  ChromiumBrowserHost(const ChromiumBrowserHost&) = delete;
  ChromiumBrowserHost& operator=(const ChromiumBrowserHost&) = delete;

  // Opens the page target and switches its interception on. Call before NativeBrowser::Start, from
  // outside the UI loop.
  bool Open();
  // The browser whose events this host reports (not owned; a weak reference).
  void Attach(const std::shared_ptr<NativeBrowser>& browser) {
    std::lock_guard<std::mutex> guard(mutex_);
    browser_ = browser;
    std::lock_guard<std::mutex> watchGuard(watch_->mutex);
    watch_->browser = browser;
  }
  bool Closed() const { return closed_; }
  // Ends the credentials dialog as cancelled, as when the user closes its window: the one shown now
  // and any this host would show after it (the loop waits on a shown dialog, so a window that is to
  // close cancels first). Safe from any thread.
  void CancelDialog();
  // Evaluates an expression in the page and gives its value as text (tests and tools).
  bool Evaluate(const std::string& expression, std::string* value);
  // The same in the credentials dialog while it is shown; false when none is.
  bool EvaluateInDialog(const std::string& expression, std::string* value);

  // MainQueue
  void Post(std::function<void()> work) override;
  void PostAfter(std::chrono::milliseconds delay, std::function<void()> work) override;

  // BrowserHost
  void CreateView(int width, int height) override;
  void LoadUrl(const std::string& url) override;
  void RunScript(const std::string& script) override;
  std::string CurrentUrl() override;
  std::optional<Rect> WindowFrame() override;
  std::optional<Rect> ParentFrame() override { return std::nullopt; }
  // The screen that the browser reports to the page (its available part); none while the window is
  // closed or the page does not answer.
  std::optional<Rect> ScreenFrame() override;
  void SetWindowFrame(const Rect& frame) override;
  void PerformClose() override;
  void Dismiss() override;
  void CreateSpinnerView(const std::string& url) override;
  void ShowSpinner(const std::string& url) override;
  void HideSpinner() override;
  CredentialsAnswer RunCredentialsDialog(const CredentialsDialog& dialog) override;
  bool PerformEditAction(TextEditAction action) override;

  // A key press as the user makes it, to the page (tests and tools): `key` is the one character it
  // types (UTF-8), `code` the key pressed (KeyboardEvent.code; empty: the key of a Latin letter on
  // a US keyboard), `modifiers` the KeyModifier bits.
  bool PressKey(unsigned modifiers, const std::string& key, const std::string& code = "");

 private:
  void OnEvent(const std::string& method, const Json::Value& params);
  void OnRequestPaused(const Json::Value& params);
  void OnAuthRequired(const Json::Value& params);
  // Runs work on the loop with the browser, when it is still there.
  void WithBrowser(std::function<void(NativeBrowser&)> work);
  void ApplyBounds();
  void MeasureChrome();
  std::optional<Rect> ReadScreen();
  bool EvaluateIn(const std::string& sessionId, const std::string& expression, std::string* value);
  // A command to a page that waits for its answer. On the loop it is given up while a paused
  // request of the page waits for the loop's decision: the page answers only after its navigation,
  // and the navigation would wait for the loop.
  bool PageCall(const std::string& method, const Json::Value& params, Json::Value* result,
                const std::string& sessionId);
  // Posts a paused request's decision to the loop, counted in `loopDecisions_` until it runs.
  void PostDecision(std::function<void()> decide);

  std::weak_ptr<NativeBrowser> AttachedBrowser();

  // What the page window's watch needs once the user closed the window: the browser to tell.
  struct WindowWatch {
    std::mutex mutex;
    std::weak_ptr<NativeBrowser> browser;
  };

  webview::WebViewHost& host_;
  KivoUtils::WaitClock* clock_;
  std::shared_ptr<WindowWatch> watch_ = std::make_shared<WindowWatch>();
  std::string targetId_, sessionId_, mainFrameId_;
  std::string spinnerUrl_;  // the spinner view's page, opened when the spinner is first shown
  std::string spinnerTargetId_, spinnerSessionId_;
  std::optional<Rect> frame_;  // the page view's frame: the window's place, the view's size
  bool closed_ = false;
  // How much larger than the page view the browser's window is (its own frame), once measured.
  bool chromeMeasured_ = false;
  int chromeWidth_ = 0;
  int chromeHeight_ = 0;
  std::optional<Rect> screen_;  // the last screen the browser reported
  // Decisions on paused requests posted to the loop and not yet taken (shared with the posted work).
  std::shared_ptr<std::atomic<int>> loopDecisions_ = std::make_shared<std::atomic<int>>(0);

  std::mutex mutex_;  // guards the members below (reader thread, loop and timers)
  std::weak_ptr<NativeBrowser> browser_;
  std::string currentUrl_;
  bool errorPage_ = false;
  std::map<std::string, bool> documentRequests_;  // request id -> main frame
  std::map<std::string, int> authAttempts_;
  std::optional<KivoUtils::WaitClock::TimePoint> lastWindowOpen_;  // the last new window let through

  std::mutex dialogMutex_;  // guards the dialog's state (UI loop, reader thread and test threads)
  std::condition_variable dialogCv_;
  std::string dialogSessionId_;
  std::optional<CredentialsAnswer> dialogAnswer_;
  bool dialogGone_ = false;
  bool dialogsCancelled_ = false;  // CancelDialog was called: no dialog waits for an answer any more

  std::mutex timerMutex_;
  std::condition_variable timerCv_;
  bool stopping_ = false;
  std::vector<std::thread> timers_;
};

}  // namespace kivo::signin_browser
