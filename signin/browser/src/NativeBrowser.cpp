/*
 * Runs one sign-in workflow in an embedded browser window, from creating the view to handing a
 * single result to the controller. Start loads the entry address of mWF, and from then on the
 * navigation callbacks read page addresses as commands: resize, open outside, restart, sign in,
 * close. Error pages, the proxy page and follow-on workflows take the place of mWF, while
 * mPreviousWF keeps the one they replaced. mTerminationUrl gathers the outcome until
 * WindowWillClose turns it into the result. Posted work holds weak references and gives up once
 * mClosed is set, and BrowserMutex orders the close against the steps that follow a spinner page.
 */
#include "signin/browser/NativeBrowser.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <unordered_map>

#include "KivoUtils/ProcessUtils.h"
#include "platform/LogRedaction.h"
#include "signin/browser/AuthDialogStrings.h"
#include "signin/browser/BrowserLog.h"
#include "signin/browser/BrowserSafety.h"
#include "signin/browser/TextEditKeys.h"
#include "signin/browser/VekWorkflowUtil.h"
#include "signin/foundation/logging/VekLog.h"
#include "signin/foundation/platform/TextUtils.h"
#include "signin/services/VekStatusCode.h"

namespace kivo::signin_browser {

using zubro::vek::WorkflowDimensions;
using zubro::vek::WorkflowEntity;
using zubro::vek::WorkflowResult;
using zubro::vek::internal::QueryStringUtils;
using zubro::vek::internal::TextUtils;
namespace vl = zubro::vek::internal;

namespace {

constexpr const char* kComponent = "VEKWorkflow";
constexpr const char* kInvalidScopeComponent = "VekWorkflow";

constexpr const char* kEmbeddedType = "EMBEDDED_BROWSER_WORKFLOW";
constexpr const char* kEmbeddedAuthType = "EMBEDDED_BROWSER_AUTH_WORKFLOW";
constexpr const char* kSpinnerType = "EMBEDDED_BROWSER_SPINNER_WORKFLOW";
constexpr const char* kLocalType = "LOCALLY_STORED_WORKFLOW";
constexpr const char* kSystemBrowserType = "SYSTEM_BROWSER_WORKFLOW";

// WindowWillClose looks for this text in the termination address and may append one of the two
// retry endings, so a plain abort becomes "abort:://retry_request=true" or
// "abort:://retry_request=false".
constexpr const char* kAbort = "abort::";
constexpr const char* kRetryTrue = "//retry_request=true";
constexpr const char* kRetryFalse = "//retry_request=false";

// The identity provider's page that asks for a new window.
constexpr const char* kProviderNewWindowPath = "/tyx/pages/newwindow?new_url=";

// Cancels the context menu through an attribute on the page's first body element. The attribute
// belongs to the loaded document, so DidFinishNavigation runs the script again after each finished
// load.
constexpr const char* kPageScript =
    "document.getElementsByTagName('body')[0].setAttribute('oncontextmenu', 'event.preventDefault();');";

// The defaults apply when a workflow names no dimensions; the minimums below raise dimensions that
// it does name.
constexpr int kDefaultWidth = 800;
constexpr int kDefaultHeight = 600;
constexpr int kMinimumWidth = 300;
constexpr int kMinimumHeight = 100;
// Size that EnsureMinBrowserSize sets before showing pages that bring no dimensions of their own.
// It is separate from the minimums above, which apply when the view is first created.
constexpr int kEnsuredWidth = 800;
constexpr int kEnsuredHeight = 300;
constexpr std::chrono::milliseconds kSignInCloseDelay{250};

// One switch for every browser in the process. It is atomic because controller threads read it in
// OnPostSpinnerCallback without holding the browser mutex.
std::atomic<bool> gPostSpinnerSwitch{false};

bool Contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }
// A text shorter than the prefix does not match. An empty prefix matches everything, which is why
// callers test the origin or intercept address for emptiness first.
bool StartsWith(const std::string& text, const std::string& prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

// A value consisting of just two quote characters counts as missing too, so Restart treats
// target_url="" like an absent target_url.
bool IsEmptyParameter(const std::string& value) { return value.empty() || value == "\"\""; }

// A missing key and an empty value both give an empty string; callers that must tell them apart
// use count().
std::string Lookup(const std::unordered_map<std::string, std::string>& table, const char* key) {
  const auto it = table.find(key);
  return it == table.end() ? std::string() : it->second;
}

std::string Lookup(const VekWorkflowUtil::QueryMap& map, const char* key) {
  const auto it = map.find(key);
  return it == map.end() ? std::string() : it->second;
}

// NSString's floatValue: the leading number, 0 when there is none.
double FloatValue(const std::string& text) { return std::strtod(text.c_str(), nullptr); }

// Host (without user information and port) of an address.
std::string HostOf(const std::string& url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return "";
  const size_t start = scheme + 3;
  const size_t end = url.find_first_of("/?#", start);
  std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  // The last '@' ends the user information, so "a@b@h" yields "h" and not the misleading "b@h".
  const size_t at = authority.rfind('@');
  if (at != std::string::npos) authority = authority.substr(at + 1);
  // A bracketed IPv6 host contains colons itself, so it is cut at the closing bracket instead of
  // the first colon: "[::1]:80" gives "[::1]".
  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    return close == std::string::npos ? authority : authority.substr(0, close + 1);
  }
  const size_t colon = authority.find(':');
  return colon == std::string::npos ? authority : authority.substr(0, colon);
}

// A locale names a strings file: letters, digits, "_" and "-" only.
bool IsSafeLocale(const std::string& locale) {
  // The name becomes part of a file path. With neither '/' nor '.' among the accepted characters,
  // it cannot lead out of the strings folder.
  if (locale.empty() || locale.size() > 32) return false;
  for (char c : locale) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) return false;
  }
  return true;
}

std::string DecodedCredential(const std::string& value) {
  std::string utf8;
  TextUtils::ToUtf8(value, utf8);
  std::string decoded = utf8;
  TextUtils::UrlDecode(utf8, decoded);  // leaves `decoded` as it was when an escape is broken
  return decoded;
}

}  // namespace

std::mutex& BrowserMutex() {
  // One mutex serves all browsers in the process. It is not recursive: code that runs while it is
  // held, including controller and completion calls made from WindowWillClose, must not lock it
  // again on the same thread.
  static std::mutex mutex;
  return mutex;
}

void NativeBrowser::SetPostSpinnerSwitch(bool on) { gPostSpinnerSwitch = on; }
bool NativeBrowser::PostSpinnerSwitch() { return gPostSpinnerSwitch; }

std::shared_ptr<NativeBrowser> NativeBrowser::Create(std::shared_ptr<BrowserController> controller,
                                                     std::unique_ptr<WorkflowEntity>& workflow,
                                                     std::function<void()> completion,
                                                     const std::string& offlineBundlePath, BrowserHost* host,
                                                     MainQueue* queue, const std::string& spinnerPath) {
  // The check comes before workflow.release(), so on a null return the caller still owns the
  // workflow. After success the caller's pointer is empty. Host and queue are kept as plain
  // pointers and must outlive their use by the browser.
  if (!controller || !workflow || !completion || host == nullptr || queue == nullptr) return nullptr;
  std::shared_ptr<NativeBrowser> browser(new NativeBrowser());
  browser->mVekController = std::move(controller);
  browser->mWF = std::shared_ptr<WorkflowEntity>(workflow.release());
  browser->mCompletionCallback = std::move(completion);
  browser->mOfflineResourcesBundlePath = offlineBundlePath;
  browser->mAuthDialogStringsFolder = offlineBundlePath + "/ui/authdialog/mac";
  browser->mHost = host;
  browser->mQueue = queue;
  browser->mLSWSpinnerPath = spinnerPath;
  // Until a page reports something else, the outcome is an abort, so a window that the user simply
  // closes is reported as one.
  browser->mTerminationUrl = kAbort;
  // Gives the error handlers an address to retry even when the very first load fails.
  browser->mLastSuccesfulUrlToRetry = browser->mWF->GetEntryUrl();
  return browser;
}

NativeBrowser::~NativeBrowser() = default;

// Without dimensions the view is 800 by 600. Otherwise each side is raised to its minimum: a width
// of 299 becomes 300, a height of 100 or less becomes 100, and 101 stays 101.
void NativeBrowser::InitialViewSize(const WorkflowEntity& workflow, int& width, int& height) {
  const WorkflowDimensions* size = workflow.GetInitialDimensions();
  width = size ? size->GetWidth() : kDefaultWidth;
  if (width < kMinimumWidth) width = kMinimumWidth;
  if (size) {
    height = size->GetHeight() < kMinimumHeight + 1 ? kMinimumHeight : size->GetHeight();
  } else {
    height = kDefaultHeight;
  }
}

void NativeBrowser::Start() {
  int width = 0, height = 0;
  InitialViewSize(*mWF, width, height);
  mHost->CreateView(width, height);
  // The spinner view is made before the first load because that load may show it. The flag keeps
  // ShowSpinnerWindow from creating a second one.
  if (!mSpinnerCreated) {
    mHost->CreateSpinnerView(mLSWSpinnerPath);
    mSpinnerCreated = true;
  }
  LaunchUrlInEmbeddedBrowser(mWF->GetEntryUrl(), false);
  PlaceScreenAtCenter();
}

// Looks the request up anew each time by the instance id of the current mWF, so the answer can
// change when mWF is replaced. It may be null, and the callers here test for that.
std::shared_ptr<BrowserRequest> NativeBrowser::Request() const {
  return mVekController->GetRequestForWorkflowId(mWF->GetInstanceId());
}

WorkflowResult NativeBrowser::ResultOf(const WorkflowEntity& workflow, const std::string& response) const {
  return WorkflowResult(workflow.GetId(), workflow.GetInstanceId(), workflow.GetVersion(), workflow.GetType(), response);
}

// ---- Keys ----

bool NativeBrowser::KeyDown(unsigned modifiers, const std::string& characters) {
  const TextEditAction action = TextEditKeyEquivalent(modifiers, characters);
  if (action == TextEditAction::None) return false;
  return mHost->PerformEditAction(action);
}

// ---- Window ----

void NativeBrowser::PlaceScreenAtCenter() {
  const std::optional<Rect> window = mHost->WindowFrame();
  if (!window) return;
  Rect reference;
  if (const std::optional<Rect> parent = mHost->ParentFrame()) {
    reference = *parent;
  } else if (const std::optional<Rect> screen = mHost->ScreenFrame()) {
    reference = *screen;
  }
  // Half of the leftover space goes on each side: a window 800 wide over a parent at x 100 that is
  // 1000 wide gets x = 100 + 200 / 2 = 200.
  double x = reference.x + (reference.width - window->width) / 2;
  double y = reference.y + (reference.height - window->height) / 2;
  if (x < 0) x = 0;
  if (y < 0) y = 0;
  mHost->SetWindowFrame(Rect{x, y, window->width, window->height});
}

void NativeBrowser::EnsureMinBrowserSize() {
  const std::optional<Rect> window = mHost->WindowFrame();
  if (!window) return;
  // One short side is enough to set both, so a window of 1000 by 200 becomes 800 by 300. The
  // change is posted by ResizeContainer and has not happened yet when this returns.
  if (window->height < kEnsuredHeight || window->width < kEnsuredWidth) {
    ResizeContainer(std::to_string(kEnsuredHeight), std::to_string(kEnsuredWidth));
  }
}

void NativeBrowser::ResizeContainer(const std::string& height, const std::string& width) {
  // strtod accepts "inf" and "nan" and turns "1e999" into infinity, so the finite check below is
  // needed even for text that looks like a number.
  const double newHeight = FloatValue(height);
  const double newWidth = FloatValue(width);
  // The texts may come from a page: what is not a finite number is no size.
  if (!std::isfinite(newHeight) || !std::isfinite(newWidth)) {
    BrowserLog(vl::kLogWarn, kComponent, "", "Refused a window size that is not a number: %s x %s", width.c_str(),
               height.c_str());
    return;
  }
  // The queued task must not keep a released browser alive, hence the weak reference. The frame is
  // read inside the task so that the change starts from the window's size at that moment.
  std::weak_ptr<NativeBrowser> weak = weak_from_this();
  mQueue->Post([weak, newHeight, newWidth] {
    const auto self = weak.lock();
    if (!self || self->mClosed) return;
    const std::optional<Rect> frame = self->mHost->WindowFrame();
    if (!frame) return;
    // No larger than the screen (or the largest window side when no screen is known), never below 0.
    const std::optional<Rect> screen = self->mHost->ScreenFrame();
    // std::clamp needs an upper bound that is not below the lower one, so a screen side of 0 or
    // less falls back to kMaxWindowExtent.
    const double maxWidth = screen && screen->width > 0 ? screen->width : kMaxWindowExtent;
    const double maxHeight = screen && screen->height > 0 ? screen->height : kMaxWindowExtent;
    const double width = std::clamp(newWidth, 0.0, maxWidth);
    const double height = std::clamp(newHeight, 0.0, maxHeight);
    // Moves the origin by half the change so the centre stays put: x 100 and width 800 resized to
    // 600 gives x = 100 - (600 - 800) / 2 = 200, with the centre at 500 both times.
    const Rect resized{frame->x - (width - frame->width) / 2, frame->y - (height - frame->height) / 2, width, height};
    self->mHost->SetWindowFrame(resized);
  });
}

void NativeBrowser::ResizeTo(const WorkflowDimensions& size) {
  ResizeContainer(std::to_string(size.GetHeight()), std::to_string(size.GetWidth()));
}

void NativeBrowser::NavigateToUrl() {
  std::weak_ptr<NativeBrowser> weak = weak_from_this();
  mQueue->Post([weak] {
    const auto self = weak.lock();
    if (!self || self->mClosed) return;
    // The entry address is read when the task runs. If mWF is replaced between posting and
    // running, the newer workflow is the one that loads.
    self->LaunchUrlInEmbeddedBrowser(self->mWF->GetEntryUrl(), false);
  });
}

void NativeBrowser::LaunchUrlInEmbeddedBrowser(const std::string& url, bool decode) {
  std::string target = url;
  if (decode) {
    // Decoding comes before the address check so that the check sees exactly what will be loaded.
    // On failure nothing loads and the current page stays.
    const std::optional<std::string> decoded = PercentDecode(url);
    if (!decoded) {
      BrowserLog(vl::kLogWarn, kComponent, "", "Refused to load an address that does not decode: %s",
                 kivo::platform::UrlForLog(url).c_str());
      return;
    }
    target = *decoded;
  }
  // Pages may lead the window to web addresses and to the bundle's own local pages only.
  if (!IsWebUrl(target) && !IsFileUrlInside(target, mOfflineResourcesBundlePath)) {
    BrowserLog(vl::kLogWarn, kComponent, "", "Refused to load in the sign-in window: %s",
               kivo::platform::UrlForLog(target).c_str());
    return;
  }
  const std::string& type = mWF->GetType();
  // Spinner and local workflows get no spinner over them. For the others AppendSpinnerContent
  // extends the base path and its result decides whether a spinner appears. That happens before
  // LoadUrl, so the spinner is asked for before the new page starts loading.
  if (type != kSpinnerType && type != kLocalType) {
    std::string spinnerUrl = mLSWSpinnerPath;
    if (VekWorkflowUtil::AppendSpinnerContent(mWF, spinnerUrl)) ShowSpinnerWindow(spinnerUrl);
  }
  mHost->LoadUrl(target);
}

void NativeBrowser::LaunchUrlInExternalBrowser(const std::string& url, bool decode) {
  std::string target = url;
  if (decode) {
    const std::optional<std::string> decoded = PercentDecode(url);
    // An address that does not decode, or decodes to something other than a web address, falls
    // back to the original text, which then has to pass the web check itself. Local files are
    // refused here, unlike in the embedded window.
    if (decoded && IsWebUrl(*decoded)) target = *decoded;
  }
  if (!IsWebUrl(target)) {
    BrowserLog(vl::kLogWarn, kComponent, "", "Refused to open outside: %s",
               kivo::platform::UrlForLog(target).c_str());
    return;
  }
  if (!KivoUtils::ProcessUtils::OpenURL(target, false)) {
    BrowserLog(vl::kLogError, kComponent, "", "Could not open in the system's browser: %s",
               kivo::platform::UrlForLog(target).c_str());
  }
}

bool NativeBrowser::HandleCustomActions(const std::string& url) {
  const std::shared_ptr<BrowserRequest> request = Request();
  // Without a request nothing was handled, and DecideIntercept then lets the navigation go on.
  if (!request) return false;
  return request->HandleCustomAction(*mVekController, url);
}

// WindowWillClose reads mTerminationUrl, so an outcome must be stored before calling this. Several
// closes may be queued; those that run after mClosed is set do nothing.
void NativeBrowser::CloseOnMainQueue() {
  std::weak_ptr<NativeBrowser> weak = weak_from_this();
  mQueue->Post([weak] {
    const auto self = weak.lock();
    if (!self || self->mClosed) return;
    self->mHost->PerformClose();
  });
}

bool NativeBrowser::WindowShouldClose() {
  if (mClosed) return true;
  const std::shared_ptr<BrowserRequest> request = Request();
  std::string url;
  // The request may name one more address to visit before the window goes. In that case the close
  // is refused and the address loads in the same window.
  if (request && request->GetUrlOnWindowClose(url)) {
    // Set before the launch, because the launch passes mWF to AppendSpinnerContent.
    mWF->SetInitialContent("SPINNER_FIRST");
    LaunchUrlInEmbeddedBrowser(url, true);
    return false;
  }
  return true;
}

void NativeBrowser::WindowWillClose() {
  if (mClosed) return;
  const std::shared_ptr<NativeBrowser> self = shared_from_this();  // the completion may release the browser
  // ContinueAfterSpinner tests mClosed under the same mutex, so it either finishes before the
  // result is built or sees the window closed and leaves mWF alone.
  std::lock_guard<std::mutex> guard(BrowserMutex());
  mClosed = true;
  mIsSpinnerUp = false;
  std::optional<WorkflowResult> result;
  // The network-error page was on screen. The result belongs to the workflow that failed, not to
  // the local page, and asks for no retry whatever mTerminationUrl holds.
  if (mRetryNavFailState && mPreviousWF) {
    result.emplace(ResultOf(*mPreviousWF, std::string(kAbort) + kRetryFalse));
    result->SetDeviceTokenInvalidationCheckRequired(mPreviousWF->GetDeviceTokenInvalidationCheckRequired());
  } else {
    // Only an abort gets a retry ending. Local and spinner workflows get false, and the two
    // embedded types follow their on-abort setting. Other types, such as the system browser one,
    // keep the text unchanged.
    if (Contains(mTerminationUrl, kAbort)) {
      const std::string& type = mWF->GetType();
      if (type == kLocalType || type == kSpinnerType) {
        mTerminationUrl += kRetryFalse;
      } else if (type == kEmbeddedType || type == kEmbeddedAuthType) {
        if (mWF->GetOnAbort() == zubro::vek::RETRY) {
          mTerminationUrl += kRetryTrue;
        } else if (mWF->GetOnAbort() == zubro::vek::ABORT) {
          mTerminationUrl += kRetryFalse;
        }
      }
    }
    // The proxy page answers for the workflow it stands in for: the result names that workflow, so
    // that the request behind it goes on (the page's own instance id is a template's).
    const WorkflowEntity& owner = StandsInForPrevious() ? *mPreviousWF : *mWF;
    result.emplace(ResultOf(owner, mTerminationUrl));
    result->SetDeviceTokenInvalidationCheckRequired(owner.GetDeviceTokenInvalidationCheckRequired());
    std::string json;
    result->ToJsonString(json);
    BrowserLog(vl::kLogInfo, kComponent, "", "Workflow ended with wfresult : %s ", json.c_str());
  }
  // Filled by SignInResult when the controller processes authorization synchronously, and cleared
  // there in the asynchronous case.
  result->SetAuthTerminationUrl(mAuthInterceptUrl);
  // The controller receives the result before the completion runs, and the window is dismissed
  // last. mWF is still read for the log after the completion, which is why self is held until the
  // end.
  mVekController->ContinueRequestAfterWorkflow(*result);
  mCompletionCallback();
  mHost->Dismiss();
  BrowserLog(vl::kLogInfo, kComponent, "", "Workflow with ID : %s & InstanceId : %s got closed", mWF->GetId().c_str(),
             mWF->GetInstanceId().c_str());
}

// ---- Navigation policy ----

NavigationPolicy NativeBrowser::DecidePolicyForNavigationAction(const NavigationAction& action) {
  if (!action.url) return NavigationPolicy::Allow;
  const std::string url = *action.url;
  BrowserLog(vl::kLogInfo, kComponent, "", "Workflow with ID : %s & InstanceId : %s started loading %s ",
             mWF->GetId().c_str(), mWF->GetInstanceId().c_str(), kivo::platform::UrlForLog(url).c_str());
  // This reference points into the current workflow, so it must not be used after a step that
  // replaces mWF. The local-workflow test below only writes a log line and does not affect the
  // decision.
  const std::string& intercept = mWF->GetInterceptUrl();
  if (mWF->GetType() == kLocalType && (intercept.empty() || Contains(url, intercept.c_str()))) {
    BrowserLog(vl::kLogInfo, kComponent, "", "Local Workflow with ID : %s , UserAction : %s", mWF->GetId().c_str(),
               kivo::platform::UrlForLog(url).c_str());
  }
  // The checks from here on run in order and the first match decides. A new-window page is matched
  // anywhere in the address, opened outside and cancelled in this window.
  if (Contains(url, kProviderNewWindowPath)) {
    LaunchUrlInExternalBrowser(url, false);
    return NavigationPolicy::Cancel;
  }
  const std::string origin = InterceptOrigin();
  if (!origin.empty() && StartsWith(url, origin + "/federation_start")) {
    const VekWorkflowUtil::QueryMap query = VekWorkflowUtil::ParseUrlQuery(url);
    // redirect_uri wins when present. Otherwise both other addresses are needed: internal_url=A
    // with external_url=B loads A in this window and opens B in the system's browser, while one of
    // them alone opens nothing.
    if (query.count("redirect_uri")) {
      EnsureMinBrowserSize();
      LaunchUrlInEmbeddedBrowser(Lookup(query, "redirect_uri"), true);
    } else if (query.count("internal_url") && query.count("external_url")) {
      EnsureMinBrowserSize();
      LaunchUrlInEmbeddedBrowser(Lookup(query, "internal_url"), true);
      LaunchUrlInExternalBrowser(Lookup(query, "external_url"), true);
    }
    return NavigationPolicy::Allow;
  }
  if (!origin.empty() && StartsWith(url, origin + "/delegation_start")) {
    const VekWorkflowUtil::QueryMap query = VekWorkflowUtil::ParseUrlQuery(url);
    const std::string internal = Lookup(query, "internal_url");
    const std::string external = Lookup(query, "external_url");
    // Here the values must be non-empty, not just present, and the window keeps its size.
    if (!internal.empty() && !external.empty()) {
      LaunchUrlInEmbeddedBrowser(internal, true);
      LaunchUrlInExternalBrowser(external, true);
    }
    return NavigationPolicy::Allow;
  }
  if (!origin.empty()) {
    // The end and error addresses bring the window back to internal_url if they carry one. They
    // are tested before the intercept prefix, so such an address does not reach DecideIntercept.
    for (const char* path : {"/delegation_end", "/federation_end", "/delegation_error", "/federation_error"}) {
      if (!StartsWith(url, origin + path)) continue;
      const std::string internal = Lookup(VekWorkflowUtil::ParseUrlQuery(url), "internal_url");
      if (!internal.empty()) LaunchUrlInEmbeddedBrowser(internal, true);
      return NavigationPolicy::Allow;
    }
  }
  // The spinner page itself may load while the next workflow is fetched. mIsSpinnerUp makes a
  // repeated load of it harmless.
  if (Contains(url, "workflow=LOADING")) {
    HandlePostSpinnerTask();
    return NavigationPolicy::Allow;
  }
  if (!intercept.empty() && StartsWith(url, intercept)) return DecideIntercept(url);
  // A navigation without a target frame asks for a new window. There is just this one, so the
  // address goes to the system's browser.
  if (!action.targetsFrame && !url.empty()) {
    LaunchUrlInExternalBrowser(url, true);
    return NavigationPolicy::Cancel;
  }
  return NavigationPolicy::Allow;
}

// Reads the command in an intercept address. Words are matched anywhere in it, so the order of the
// tests matters: "navigation_error=1" also contains "error=", but is handled as a navigation error
// because that test comes first.
NavigationPolicy NativeBrowser::DecideIntercept(const std::string& url) {
  if (Contains(url, "launch_external")) {
    LaunchUrlInExternalBrowser(Lookup(VekWorkflowUtil::ParseUrlQuery(url), "external_url"), true);
    return NavigationPolicy::Cancel;
  }
  if (Contains(url, "navigation_error")) {
    HandleNavigationError();
    return NavigationPolicy::Cancel;
  }
  if (Contains(url, "resize_container")) {
    const VekWorkflowUtil::QueryMap query = VekWorkflowUtil::ParseUrlQuery(url);
    ResizeContainer(Lookup(query, "height"), Lookup(query, "width"));
    return NavigationPolicy::Cancel;
  }
  if (Contains(url, "resize_redirect?")) {
    const VekWorkflowUtil::QueryMap query = VekWorkflowUtil::ParseUrlQuery(url);
    const std::string target = Lookup(query, "target_url");
    const std::string showSpinner = query.count("showSpinner") ? Lookup(query, "showSpinner") : "false";
    // The spinner content has to be set before the launch below, which uses it through mWF.
    if (mWF->GetId() == "tyx_recovery_auth_workflow" || showSpinner == "true") mWF->SetInitialContent("SPINNER_FIRST");
    ResizeContainer(Lookup(query, "height"), Lookup(query, "width"));
    if (!target.empty()) LaunchUrlInEmbeddedBrowser(target, true);
    return NavigationPolicy::Allow;
  }
  if (Contains(url, "restart_workflow")) return Restart(url);
  // Tested before "error=" so that an address with "error=invalid_scope" leaves the page on screen
  // instead of closing the window.
  if (Contains(url, "invalid_scope")) {
    BrowserLog(vl::kLogInfo, kInvalidScopeComponent, "", "Invalid scope passed for the client id");
    return NavigationPolicy::Allow;
  }
  if (Contains(url, "error=")) {
    // Back to the bare abort text, which lets WindowWillClose choose the retry ending from the
    // workflow.
    mTerminationUrl = kAbort;
    CloseOnMainQueue();
    return NavigationPolicy::Allow;
  }
  if (mWF->GetType() == kLocalType && Contains(url, "TRY_AGAIN")) {
    mTerminationUrl = url;
    std::weak_ptr<NativeBrowser> weak = weak_from_this();
    // Fetching the profile serves as a test of the connection. Any status other than a network
    // error closes the window, and the TRY_AGAIN address stored above is then the termination
    // address.
    mVekController->GetProfile(
        [weak](uint64_t requestId) {
          const auto self = weak.lock();
          if (!self) return;
          const std::error_code status = self->mVekController->GetProfileStatus(requestId);
          // A network error again: the error page stays for another try.
          if (status != zubro::vek::make_error_code(zubro::vek::VekStatusCode::NetworkError)) self->CloseOnMainQueue();
        },
        [](uint64_t) {});
    return NavigationPolicy::Allow;
  }
  // With a post-auth workflow waiting, an address that got this far is taken as the sign-in
  // result, ahead of the proxy, sign-out and completion tests.
  if (mWF->GetPostAuthWorkflow()) return SignInResult(url);
  if (mWF->GetId() == "PROXY_AUTH_REQUIRED") return ProxyCredentials(url);
  if (Contains(url, "signout")) {
    mTerminationUrl = url;
    CloseOnMainQueue();
    return NavigationPolicy::Allow;
  }
  // The address itself is the answer, so it is kept for the result and its load is cancelled.
  if (mWF->GetType() == kLocalType || Contains(url, "workflow_completed=false")) {
    mTerminationUrl = url;
    CloseOnMainQueue();
    return NavigationPolicy::Cancel;
  }
  const std::string origin = InterceptOrigin();
  if (!origin.empty() && Contains(url, origin.c_str())) {
    // If the request does not take the action, the page loads normally. If it does, the addresses
    // in the query are opened, each independently of the other, and the action address is not
    // loaded.
    if (!HandleCustomActions(url)) return NavigationPolicy::Allow;
    const VekWorkflowUtil::QueryMap query = VekWorkflowUtil::ParseUrlQuery(url);
    if (query.count("internal_url")) LaunchUrlInEmbeddedBrowser(Lookup(query, "internal_url"), true);
    if (query.count("external_url")) LaunchUrlInExternalBrowser(Lookup(query, "external_url"), true);
    return NavigationPolicy::Cancel;
  }
  return NavigationPolicy::Allow;
}

NavigationPolicy NativeBrowser::Restart(const std::string& url) {
  BrowserLog(vl::kLogInfo, kComponent, "", "Going for restart_workflow with Workflow ID : %s , UserAction URL : %s",
             mWF->GetId().c_str(), kivo::platform::UrlForLog(url).c_str());
  std::unordered_map<std::string, std::string> params;
  QueryStringUtils::GetQueryParameters(url, params);
  std::string target = Lookup(params, "target_url");
  const std::string unauthTarget = Lookup(params, "unauth_target_url");
  std::string clientId = Lookup(params, "target_tyx_client_id");
  std::string scope = Lookup(params, "target_tyx_scope");
  std::string responseType = Lookup(params, "target_response_type");

  // While the network-error page is shown, mWF is only that page; the workflow to restart is the
  // one it replaced.
  const std::shared_ptr<WorkflowEntity> workflow = mRetryNavFailState && mPreviousWF ? mPreviousWF : mWF;
  // Captures by reference, so the second call below judges the values after they were filled in.
  // The response type is not required, because it defaults to "token" later.
  auto missing = [&] { return IsEmptyParameter(target) || IsEmptyParameter(clientId) || IsEmptyParameter(scope); };
  // The workflow's own sign-in values fill in for missing ones once per workflow id. If the same
  // workflow comes back without parameters, they stay missing and the restart ends in fail()
  // instead of repeating, unless one of the first two plain conditions holds.
  if (missing() && workflow->HasInitialAuth() && mWasRestartedForWFParams != workflow->GetId()) {
    mWasRestartedForWFParams = workflow->GetId();
    target = workflow->GetEntryUrl();
    clientId = workflow->GetInitialAuth()->GetClientId();
    scope = workflow->GetInitialAuth()->GetScope();
    responseType = workflow->GetInitialAuth()->GetResponseType();
  }
  const bool stillMissing = missing();
  // In these cases no jump address is attempted and the workflow's entry address is loaded again:
  // app mode 1, no current user, or neither page nor workflow supplying sign-in values.
  const bool plain = mVekController->GetAppMode() == 1 || mVekController->GetCurrentUserGuid().empty() ||
                     (stillMissing && !workflow->HasInitialAuth());
  auto fail = [this] {
    BrowserLog(vl::kLogError, kComponent, "", "A failure was encountered in restart_workflow jump URL creation");
    HandleNavigationError();
    return NavigationPolicy::Cancel;
  };
  if (plain) {
    mWasRestartedForWFParams = workflow->GetId();
    if (const WorkflowDimensions* size = workflow->GetInitialDimensions()) ResizeTo(*size);
    workflow->SetInitialContent("SPINNER_FIRST");
    LaunchUrlInEmbeddedBrowser(workflow->GetEntryUrl(), true);
    return NavigationPolicy::Allow;
  }
  if (stillMissing) return fail();
  if (responseType.empty()) responseType = "token";
  const std::string jump = mVekController->CreateJumpUrl(clientId, target, scope, responseType);
  if (!jump.empty()) {
    LaunchUrlInEmbeddedBrowser(jump, true);
    return NavigationPolicy::Allow;
  }
  // WindowWillClose copies this flag from the owning workflow into the result.
  workflow->SetDeviceTokenInvalidationCheckRequired(true);
  // Without a jump address the page's own unauthenticated target is tried first, then the
  // workflow's unauthenticated entry address, and finally the network-error page through fail().
  if (!IsEmptyParameter(unauthTarget)) {
    BrowserLog(vl::kLogError, kComponent, "", "Jump URL creation failed. Using unauth target url: %s",
               kivo::platform::UrlForLog(unauthTarget).c_str());
    LaunchUrlInEmbeddedBrowser(unauthTarget, true);
    return NavigationPolicy::Allow;
  }
  if (!workflow->GetUnauthenticatedEntryUrl().empty()) {
    BrowserLog(vl::kLogError, kComponent, "", "Jump URL creation failed. Using unauth entry url: %s",
               kivo::platform::UrlForLog(workflow->GetUnauthenticatedEntryUrl()).c_str());
    LaunchUrlInEmbeddedBrowser(workflow->GetUnauthenticatedEntryUrl(), true);
    return NavigationPolicy::Allow;
  }
  return fail();
}

NavigationPolicy NativeBrowser::SignInResult(const std::string& url) {
  // Built before mWF moves on, because the result must carry the ids of the workflow that signed
  // in and not those of its follow-up.
  const WorkflowResult result = ResultOf(*mWF, url);
  mPreviousWF = mWF;
  mWF = mWF->GetPostAuthWorkflow();
  // The sign-in address reaches the controller by one route: kept for the closing result, or
  // processed right now with the kept copy cleared so that it is not handed over again.
  if (mVekController->IsSyncAuthEnabled()) {
    mAuthInterceptUrl = url;  // processed by the controller when the window closes
    BrowserLog(vl::kLogInfo, kComponent, "", "ProcessAuth synchronously");
  } else {
    mAuthInterceptUrl.clear();
    mVekController->ProcessAuthorizationResult(result);
    BrowserLog(vl::kLogInfo, kComponent, "", "ProcessAuth asynchronously");
  }
  if (!mWF->GetEntryUrl().empty()) {
    NavigateToUrl();
  } else {
    std::weak_ptr<NativeBrowser> weak = weak_from_this();
    // With no page to show next, the window closes after 250 ms. The follow-up's intercept address
    // becomes the outcome, read when the timer fires, unless the window has closed by then.
    mQueue->PostAfter(kSignInCloseDelay, [weak] {
      const auto self = weak.lock();
      if (!self || self->mClosed) return;
      self->mTerminationUrl = self->mWF->GetInterceptUrl();
      self->CloseOnMainQueue();
    });
  }
  return NavigationPolicy::Allow;
}

NavigationPolicy NativeBrowser::ProxyCredentials(const std::string& url) {
  std::unordered_map<std::string, std::string> params;
  QueryStringUtils::GetQueryParameters(url, params);
  const VekWorkflowUtil::QueryMap members = VekWorkflowUtil::ParseUrlQuery(url);
  // The address that carries the pair never leaves the machine.
  const bool carriesCredentials = members.count("username") || members.count("password");
  // The form has not been completed yet, so the page may go on loading, except when its address
  // already carries a user name or password.
  if (params.empty() || !params.count("workflow_completed")) {
    return carriesCredentials ? NavigationPolicy::Cancel : NavigationPolicy::Allow;
  }
  // Any other value stores no credentials, but the window still closes and the request still gets
  // its result.
  if (Lookup(params, "workflow_completed") == "true") {
    mProxyUsername = DecodedCredential(Lookup(params, "username"));
    mProxyPassword = DecodedCredential(Lookup(params, "password"));
    mVekController->SetProxyCredentials(mProxyUsername, mProxyPassword, Lookup(params, "remember") == "true");
  }
  // The request continues once, with the close; its result names neither user nor password.
  mTerminationUrl = RemoveQueryMembers(url, {"username", "password"});
  CloseOnMainQueue();
  return NavigationPolicy::Cancel;
}

void NativeBrowser::DidFinishNavigation() {
  mHost->RunScript(kPageScript);
  const std::string current = mHost->CurrentUrl();
  // While the error page is shown, the current address is that page's own. Storing it would make a
  // retry load the error page instead of the last good address.
  if (!mRetryNavFailState) mLastSuccesfulUrlToRetry = current;
  BrowserLog(vl::kLogInfo, kComponent, "", "Workflow with ID : %s & InstanceId : %s finished loading %s ",
             mWF->GetId().c_str(), mWF->GetInstanceId().c_str(), kivo::platform::UrlForLog(current).c_str());
  const std::string& intercept = mWF->GetInterceptUrl();
  // Reached when an intercept address was allowed to load rather than cancelled; the loaded
  // address becomes the outcome.
  if (!intercept.empty() && StartsWith(current, intercept)) {
    mTerminationUrl = current;
    CloseOnMainQueue();
  }
}

// ---- Authentication challenges and navigation errors ----

AuthDecision NativeBrowser::DidReceiveAuthenticationChallenge(const AuthChallenge& challenge) {
  AuthDecision decision;
  switch (challenge.method) {
    case AuthMethod::NTLM:
    case AuthMethod::Negotiate: {
      // The user is asked once. After a failed attempt loading goes on without a credential, so a
      // wrong password does not bring the dialog back again and again.
      if (challenge.previousFailureCount != 0) {
        decision.continueWithoutCredential = true;
        decision.disposition = AuthDisposition::UseCredential;
        return decision;
      }
      // The dialog names the server that receives the pair: while a navigation is pending the current
      // URL is still the previous page's, which may be another host's.
      const std::string current = challenge.origin.empty() ? mHost->CurrentUrl() : challenge.origin;
      std::string locale = mVekController->GetAppLocale();
      if (locale.empty()) locale = "en_US";
      std::optional<StringsTable> table;
      // An unacceptable locale leaves the table empty, and the dialog is then built without one.
      if (IsSafeLocale(locale)) table = LoadStringsFile(mAuthDialogStringsFolder + "/" + locale + ".strings");
      CredentialsDialog dialog = MakeCredentialsDialog(table, HostOf(current), UrlScheme(current));
      dialog.page = VekWorkflowUtil::GetLocalResourceUrl(mOfflineResourcesBundlePath, "authdialog", "html");
      const CredentialsAnswer answer = mHost->RunCredentialsDialog(dialog);
      // A cancelled dialog returns the decision with its default values, as the server trust case
      // below does.
      if (!answer.ok) return decision;
      decision.disposition = AuthDisposition::UseCredential;
      decision.credential = Credential{answer.userName, answer.password,
                                       answer.remember ? CredentialPersistence::Permanent
                                                       : CredentialPersistence::ForSession};
      return decision;
    }
    case AuthMethod::ServerTrust:
      return decision;
    case AuthMethod::Other:
    default:
      decision.continueWithoutCredential = true;
      return decision;
  }
}

void NativeBrowser::DidFailProvisionalNavigation(int code, const std::string& description) {
  // WebKit reports these codes when a policy callback cancels a load or a new load replaces it.
  // Both happen on purpose here, and treating them as failures would bring up the error page.
  if (code == kErrorCancelled || code == kErrorFrameLoadInterrupted) return;
  BrowserLog(vl::kLogInfo, kComponent, "", "Workflow with ID : %s & InstanceId : %s failed while navigating to %s with error %s",
             mWF->GetId().c_str(), mWF->GetInstanceId().c_str(), kivo::platform::UrlForLog(mHost->CurrentUrl()).c_str(),
             description.c_str());
  // Proxy failures lead to the page that asks for proxy credentials; the remaining codes lead to
  // the network-error page.
  if (code == kErrorProxyAuthFailed || code == kErrorProxyRefused || code == kErrorProxyConnectionFailed) {
    HandleProxyAuthError();
  } else {
    HandleNavigationError();
  }
}

// Handles loads that fail after content has begun to arrive. Proxy codes get no separate treatment
// at this stage.
void NativeBrowser::DidFailNavigation(int code, const std::string& description) {
  if (code == kErrorCancelled) return;
  BrowserLog(vl::kLogInfo, kComponent, "", "Workflow with ID : %s & InstanceId : %s failed while navigating to %s with error %s",
             mWF->GetId().c_str(), mWF->GetInstanceId().c_str(), kivo::platform::UrlForLog(mHost->CurrentUrl()).c_str(),
             description.c_str());
  HandleNavigationError();
}

NavigationPolicy NativeBrowser::DecidePolicyForNavigationResponse(const NavigationResponse& response) {
  // 401 and 407 are authentication challenges and must go through for the sign-in to happen. So
  // 399 and 401 load, while 400 and 500 show the error page. Responses that are not HTTP, such as
  // local files, carry no status to test.
  if (response.isHttp && response.statusCode > 399 && response.statusCode != 401 && response.statusCode != 407) {
    BrowserLog(vl::kLogInfo, kComponent, "", "Navigating to error screen for status code as %d", response.statusCode);
    HandleNavigationError();
    return NavigationPolicy::Cancel;
  }
  return NavigationPolicy::Allow;
}

// A previous workflow alone is not enough, because SignInResult sets one as well while mWF is a
// real follow-up that must answer for itself.
bool NativeBrowser::StandsInForPrevious() const {
  if (!mPreviousWF) return false;
  return mRetryNavFailState || (mProxyPage && mWF == mProxyPage);
}

void NativeBrowser::HandleNavigationError() {
  // Must come before mWF is replaced, since Request() finds the request by the current workflow's
  // instance id.
  if (const std::shared_ptr<BrowserRequest> request = Request()) request->OnBrowserError(503);
  // A second failure while the error page is already up ends the workflow instead of showing the
  // page again.
  if (mRetryNavFailState) {
    mTerminationUrl = kAbort;
    CloseOnMainQueue();
    return;
  }
  // The workflow the error page will stand in for: the proxy page's own workflow when the proxy
  // page is shown (a copy of the page would name no request).
  if (!StandsInForPrevious()) {
    // A copy, because its entry address changes to the last page that loaded; the object mWF
    // points to keeps its own.
    auto previous = std::make_shared<WorkflowEntity>(*mWF);
    previous->SetEntryUrl(mLastSuccesfulUrlToRetry);
    mPreviousWF = previous;
  }
  // Set before the page is created: if creation fails, the close must take the branch of
  // WindowWillClose that answers for mPreviousWF.
  mRetryNavFailState = true;
  std::unique_ptr<WorkflowEntity> page = VekWorkflowUtil::CreateNetworkErrorWorkflow(
      mOfflineResourcesBundlePath, mVekController->GetAppLocale(), mVekController->GetAppNameForLocale());
  if (!page) {
    CloseOnMainQueue();  // the close hands back the previous workflow with "abort:://retry_request=false"
    return;
  }
  mWF = std::move(page);
  if (const WorkflowDimensions* size = mWF->GetInitialDimensions()) {
    ResizeTo(*size);
  } else {
    EnsureMinBrowserSize();
  }
  NavigateToUrl();
}

void NativeBrowser::HandleProxyAuthError() {
  if (const std::shared_ptr<BrowserRequest> request = Request()) request->OnBrowserError(103);
  // App mode 1 gets no proxy page; the workflow is aborted after the request has been told of the
  // error.
  if (mVekController->GetAppMode() == 1) {
    mTerminationUrl = kAbort;
    CloseOnMainQueue();
    return;
  }
  // A local page shown now (the network-error page, the proxy page) stands in for a workflow
  // already: the proxy page stands in for that one too.
  if (!StandsInForPrevious()) {
    auto previous = std::make_shared<WorkflowEntity>(*mWF);
    previous->SetEntryUrl(mLastSuccesfulUrlToRetry);
    mPreviousWF = previous;
  }
  std::unique_ptr<WorkflowEntity> page = VekWorkflowUtil::CreateProxyAuthWorkflow(
      mOfflineResourcesBundlePath, mVekController->GetAppLocale(), mVekController->GetAppNameForLocale());
  if (!page) {
    // mRetryNavFailState may be unset here, in which case the close uses mTerminationUrl, so the
    // abort has to be stored explicitly.
    mTerminationUrl = kAbort;
    CloseOnMainQueue();
    return;
  }
  mWF = std::move(page);
  // Remembers which workflow is the proxy page. StandsInForPrevious compares pointers, so this
  // mark stops counting as soon as mWF is replaced.
  mProxyPage = mWF;
  NavigateToUrl();
}

// ---- Spinner ----

void NativeBrowser::ShowSpinnerWindow(const std::string& url) {
  if (!mSpinnerCreated) {
    mHost->CreateSpinnerView(mLSWSpinnerPath);
    mSpinnerCreated = true;
  }
  // Set before the spinner is shown, so that a progress report arriving during the call is already
  // acted on.
  mSpinnerObserved = true;
  mHost->ShowSpinner(url);
}

void NativeBrowser::HideSpinnerPlaceholder() {
  // Hiding keeps the view and mSpinnerCreated, so the next ShowSpinnerWindow reuses it.
  if (!mSpinnerCreated) return;
  mHost->HideSpinner();
  mSpinnerObserved = false;
}

void NativeBrowser::EstimatedProgressChanged(double progress) {
  // WebKit reports progress from 0 to 1.0, and 1.0 means the load is complete. Earlier values, and
  // reports while no spinner is shown, are ignored.
  if (!mSpinnerObserved || progress != 1.0) return;
  const std::string url = mHost->CurrentUrl();
  const std::shared_ptr<BrowserRequest> request = Request();
  // The request may keep the spinner up for the loaded address, for instance when another page is
  // to follow. Without a request it is hidden.
  if (!request || request->ShouldHideSpinner(url)) HideSpinnerPlaceholder();
}

void NativeBrowser::HandlePostSpinnerTask() {
  // The lock makes testing and setting mIsSpinnerUp one step, so two loads of the spinner page
  // cannot start two continuations.
  std::lock_guard<std::mutex> guard(BrowserMutex());
  if (!PostSpinnerSwitch() || mIsSpinnerUp) return;
  mIsSpinnerUp = true;
  std::weak_ptr<NativeBrowser> weak = weak_from_this();
  // Called with the mutex held. The callback takes no lock itself and posts the rest to the main
  // queue, so it may run during this call or later on another thread.
  mVekController->ContinueReqAfterSpinner(*mWF, [weak](uint64_t requestId) {
    if (const auto self = weak.lock()) self->OnPostSpinnerCallback(requestId);
  });
}

void NativeBrowser::OnPostSpinnerCallback(uint64_t requestId) {
  // Runs on a controller thread. What may reach the network (the controller's workflow, a jump
  // address for it) is asked for here, without the browser mutex, so that neither the main queue nor
  // the window's close waits for it; the workflow and the window change on the main queue only.
  if (!PostSpinnerSwitch() || mClosed) return;
  // The shared pointer lets the queued task be copied while its content is still moved out once,
  // when the task runs.
  auto next = std::make_shared<SpinnerContinuation>(PrepareAfterSpinner(requestId));
  std::weak_ptr<NativeBrowser> weak = weak_from_this();
  mQueue->Post([weak, next] {
    if (const auto self = weak.lock()) self->ContinueAfterSpinner(std::move(*next));
  });
}

// Has three outcomes: closeWith ends the window with that text, workflow replaces the current one,
// and neither of them set keeps the current workflow. It changes no member, as it runs off the
// main queue.
NativeBrowser::SpinnerContinuation NativeBrowser::PrepareAfterSpinner(uint64_t requestId) const {
  SpinnerContinuation next;
  const std::string json = mVekController->GetWorkflow(requestId);
  if (json.empty()) {
    next.closeWith = "abort:://post_spinner_empty_wf/";
    return next;
  }
  bool ok = false;
  std::unique_ptr<WorkflowEntity> parsed = WorkflowEntity::FromJsonString(json, ok);
  if (!ok || !parsed) return next;  // the current workflow stays
  if (parsed->GetType() != kLocalType) {
    // May need the network, which is why it happens here and not on the main queue.
    if (parsed->HasInitialAuth()) mVekController->UpdateWorkflowWithJumpUrl(*parsed);
    next.workflow = std::shared_ptr<WorkflowEntity>(std::move(parsed));
    return next;
  }
  std::unique_ptr<WorkflowEntity> local = VekWorkflowUtil::CreateLocalWorkflow(*parsed, json, mOfflineResourcesBundlePath);
  if (!local) {
    next.closeWith = "abort:://resource_error/";
    return next;
  }
  next.workflow = std::shared_ptr<WorkflowEntity>(std::move(local));
  return next;
}

void NativeBrowser::ContinueAfterSpinner(SpinnerContinuation next) {
  std::lock_guard<std::mutex> guard(BrowserMutex());
  // Tested again under the mutex, because the switch or the window may have changed while the next
  // workflow was being prepared.
  if (!PostSpinnerSwitch() || mClosed) return;
  if (!next.closeWith.empty()) {
    mTerminationUrl = next.closeWith;
    CloseOnMainQueue();
    return;
  }
  if (next.workflow) {
    mWF = std::move(next.workflow);
    // The system's browser takes over the address. Clearing it sends the test below to its else
    // branch, so this window closes with "abort:://post_spinner_empty_url/".
    if (mWF->GetType() == kSystemBrowserType) {
      LaunchUrlInExternalBrowser(mWF->GetEntryUrl(), true);
      mWF->SetEntryUrl("");
    }
  }
  // When no new workflow came, mWF is unchanged and its entry address is simply loaded again.
  if (!mWF->GetEntryUrl().empty()) {
    if (const WorkflowDimensions* size = mWF->GetInitialDimensions()) {
      ResizeTo(*size);
    } else {
      EnsureMinBrowserSize();
    }
    NavigateToUrl();
  } else {
    mTerminationUrl = "abort:://post_spinner_empty_url/";
    CloseOnMainQueue();
  }
  // Lets a later spinner page start another continuation. The closeWith branch above leaves the
  // flag set, and WindowWillClose clears it.
  mIsSpinnerUp = false;
}

}  // namespace kivo::signin_browser
