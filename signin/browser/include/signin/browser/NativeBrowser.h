#pragma once
// NativeBrowser: shows one sign-in workflow of the sign-in controller in a window of the web-view
// host, decides what each navigation of its pages means, answers authentication challenges and
// navigation errors, covers loading pages with the spinner page, and hands the workflow's result to
// the controller when the window closes.
//
// Threads: every event method and every host command runs on the host's main queue. Work that other
// threads start (a controller's callbacks) is posted there; posted work holds only a weak reference,
// so a browser that the host has released ignores it.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "signin/browser/BrowserController.h"
#include "signin/browser/BrowserHost.h"
#include "signin/services/WorkflowEntity.h"

namespace kivo::signin_browser {

enum class NavigationPolicy { Allow, Cancel };

struct NavigationAction {
  std::optional<std::string> url;  // none: the request has no absolute address
  bool targetsFrame = true;        // false: the page asks for a new window
};

struct NavigationResponse {
  bool isHttp = true;
  int statusCode = 200;
};

enum class AuthMethod { NTLM, Negotiate, ServerTrust, Other };

struct AuthChallenge {
  AuthMethod method = AuthMethod::Other;
  int previousFailureCount = 0;
  // The origin of the server that asks ("scheme://host[:port]"); "" when the web view does not tell.
  std::string origin;
};

enum class AuthDisposition { UseCredential, PerformDefaultHandling };
enum class CredentialPersistence { ForSession, Permanent };

struct Credential {
  std::string user;
  std::string password;
  CredentialPersistence persistence = CredentialPersistence::ForSession;
};

struct AuthDecision {
  AuthDisposition disposition = AuthDisposition::PerformDefaultHandling;
  std::optional<Credential> credential;
  bool continueWithoutCredential = false;  // the challenge's sender was told to use no credential
};

// Navigation error codes.
inline constexpr int kErrorCancelled = -999;
inline constexpr int kErrorFrameLoadInterrupted = 102;
inline constexpr int kErrorProxyConnectionFailed = 310;
inline constexpr int kErrorProxyAuthFailed = 311;
inline constexpr int kErrorProxyRefused = 307;

class NativeBrowser : public std::enable_shared_from_this<NativeBrowser> {
 public:
  // The browser of one workflow (ownership of the workflow passes to it; `workflow` is left empty).
  // None when the controller, the workflow, the completion function, the host or the queue is missing.
  static std::shared_ptr<NativeBrowser> Create(std::shared_ptr<BrowserController> controller,
                                               std::unique_ptr<zubro::vek::WorkflowEntity>& workflow,
                                               std::function<void()> completion, const std::string& offlineBundlePath,
                                               BrowserHost* host, MainQueue* queue, const std::string& spinnerPath);
  ~NativeBrowser();

  // The window's first content size (800 x 600 without an initial size; width >= 300, height >= 100).
  static void InitialViewSize(const zubro::vek::WorkflowEntity& workflow, int& width, int& height);

  // Creates the view, starts loading the entry address and centres the window.
  void Start();

  // ---- Events of the host ----
  NavigationPolicy DecidePolicyForNavigationAction(const NavigationAction& action);
  NavigationPolicy DecidePolicyForNavigationResponse(const NavigationResponse& response);
  void DidFinishNavigation();
  void DidFailProvisionalNavigation(int code, const std::string& description);
  void DidFailNavigation(int code, const std::string& description);
  void EstimatedProgressChanged(double progress);
  AuthDecision DidReceiveAuthenticationChallenge(const AuthChallenge& challenge);
  bool WindowShouldClose();
  void WindowWillClose();
  // A key press in the window (`characters` without modifiers): a text-editing shortcut
  // (TextEditKeyEquivalent) is sent to the page view as its editing action. True when it was one.
  bool KeyDown(unsigned modifiers, const std::string& characters);

  // ---- Window ----
  void PlaceScreenAtCenter();
  void EnsureMinBrowserSize();
  // Posted: resizes the window around its centre (texts read as numbers, 0 when they are none).
  void ResizeContainer(const std::string& height, const std::string& width);
  // Posted: loads the entry address of the workflow current when the work runs.
  void NavigateToUrl();
  void LaunchUrlInEmbeddedBrowser(const std::string& url, bool decode);
  void LaunchUrlInExternalBrowser(const std::string& url, bool decode);
  bool HandleCustomActions(const std::string& url);

  // ---- Errors ----
  void HandleNavigationError();
  void HandleProxyAuthError();

  // ---- Spinner ----
  void ShowSpinnerWindow(const std::string& url);
  void HideSpinnerPlaceholder();
  void HandlePostSpinnerTask();
  // Off at start; while it is off a spinner workflow's "workflow=LOADING" changes nothing.
  static void SetPostSpinnerSwitch(bool on);
  static bool PostSpinnerSwitch();

  // Where the credentials dialog's strings files lie (default: <bundle>/ui/authdialog/mac).
  void SetAuthDialogStringsFolder(const std::string& folder) { mAuthDialogStringsFolder = folder; }

  // ---- State, for the host and tests ----
  std::shared_ptr<zubro::vek::WorkflowEntity> CurrentWorkflow() const { return mWF; }
  std::shared_ptr<zubro::vek::WorkflowEntity> PreviousWorkflow() const { return mPreviousWF; }
  const std::string& TerminationUrl() const { return mTerminationUrl; }
  bool RetryNavFailState() const { return mRetryNavFailState; }
  bool SpinnerUp() const { return mIsSpinnerUp; }
  bool Closed() const { return mClosed; }

 private:
  NativeBrowser() = default;

  void CloseOnMainQueue();
  void OnPostSpinnerCallback(uint64_t requestId);
  void ContinueAfterSpinner(uint64_t requestId);
  NavigationPolicy DecideIntercept(const std::string& url);
  NavigationPolicy Restart(const std::string& url);
  NavigationPolicy SignInResult(const std::string& url);
  NavigationPolicy ProxyCredentials(const std::string& url);
  void ResizeTo(const zubro::vek::WorkflowDimensions& size);
  zubro::vek::WorkflowResult ResultOf(const zubro::vek::WorkflowEntity& workflow, const std::string& response) const;
  std::shared_ptr<BrowserRequest> Request() const;

  BrowserHost* mHost = nullptr;
  MainQueue* mQueue = nullptr;
  bool mSpinnerCreated = false;
  bool mSpinnerObserved = false;
  std::shared_ptr<zubro::vek::WorkflowEntity> mWF;
  std::shared_ptr<zubro::vek::WorkflowEntity> mPreviousWF;
  std::shared_ptr<BrowserController> mVekController;
  std::function<void()> mCompletionCallback;
  std::string mTerminationUrl = "abort::";
  std::string mLSWSpinnerPath;
  std::string mWasRestartedForWFParams;
  std::string mLastSuccesfulUrlToRetry;
  std::string mOfflineResourcesBundlePath;
  std::string mAuthDialogStringsFolder;
  bool mRetryNavFailState = false;
  std::string mProxyUsername, mProxyPassword;
  std::atomic<bool> mIsSpinnerUp{false};
  std::string mAuthInterceptUrl;
  bool mClosed = false;
};

// The browser mutex: one for all browsers.
std::mutex& BrowserMutex();

}  // namespace kivo::signin_browser
