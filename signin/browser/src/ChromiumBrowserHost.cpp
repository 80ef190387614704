#include "signin/browser/ChromiumBrowserHost.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include <json/reader.h>
#include <json/writer.h>

#include <sstream>

#include "signin/browser/BrowserLog.h"
#include "signin/browser/VekWorkflowUtil.h"
#include "signin/foundation/logging/VekLog.h"

namespace kivo::signin_browser {

namespace {

constexpr const char* kComponent = "VEKWorkflow";
// Most requests tracked; older entries go when a page never finishes them.
constexpr size_t kMaxTrackedRequests = 4096;

std::string Lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

template <typename Map>
void Bound(Map& map) {
  if (map.size() > kMaxTrackedRequests) map.erase(map.begin());
}

// The credentials dialog's window and the binding its page answers through.
constexpr int kDialogWidth = 420;
constexpr int kDialogHeight = 330;
constexpr const char* kDialogBinding = "kivoCredentialsAnswer";
constexpr size_t kMaxDialogAnswerBytes = 64 * 1024;

// The page's answer: a JSON object {"ok": bool, "user": text, "password": text, "remember": bool}.
// Anything else is no answer the host can use.
bool ParseDialogAnswer(const std::string& payload, CredentialsAnswer& answer) {
  if (payload.size() > kMaxDialogAnswerBytes) return false;
  Json::Value root;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::istringstream stream(payload);
  try {
    if (!Json::parseFromStream(builder, stream, &root, &errors) || !root.isObject()) return false;
  } catch (const std::exception&) {
    return false;
  }
  const Json::Value &ok = root["ok"], &user = root["user"], &password = root["password"], &remember = root["remember"];
  if (!ok.isBool() || !user.isString() || !password.isString() || !remember.isBool()) return false;
  answer.ok = ok.asBool();
  if (!answer.ok) return true;
  answer.userName = user.asString();
  answer.password = password.asString();
  answer.remember = remember.asBool();
  return true;
}

// The window's own script runs in a world of its own beside each page of the workflow: the page's
// scripts cannot see its binding, nor the keys it sends.
constexpr const char* kWindowWorld = "kivoSignInWindow";
constexpr const char* kKeyBinding = "kivoKeyEquivalent";
constexpr size_t kMaxKeyPayloadBytes = 256;

// The key presses the window hands to the browser logic: the text-editing shortcuts that this
// browser does not already perform on its own. Control alone with these keys is the browser's own
// editing shortcut, which does the same at once; Control with Super is not, since Super is not
// looked at. Keys are "<modifier bits>:<character>". A key's character is the one the browser takes
// for its own shortcuts, whatever the layout: the Latin letter it types, else the letter of the key
// pressed (KeyboardEvent.code) as on a US keyboard ("ф" on KeyA is "a").
Json::Value HandedKeys() {
  Json::Value keys(Json::objectValue);
  for (unsigned modifiers = 0; modifiers < 16; ++modifiers) {
    if (modifiers == kModifierControl) continue;
    for (char c = 'a'; c <= 'z'; ++c) {
      if (TextEditKeyEquivalent(modifiers, std::string(1, c)) != TextEditAction::None)
        keys[std::to_string(modifiers) + ":" + c] = true;
    }
  }
  return keys;
}

std::string WindowScript() {
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  return "(function () {"
         " var send = window." + std::string(kKeyBinding) + ";"
         " var keys = " + Json::writeString(writer, HandedKeys()) + ";"
         " window.addEventListener('keydown', function (e) {"
         "  if (!e.isTrusted || typeof e.key !== 'string' || e.key.length !== 1) return;"
         "  var m = (e.shiftKey ? 1 : 0) | (e.ctrlKey ? 2 : 0) | (e.altKey ? 4 : 0) | (e.metaKey ? 8 : 0);"
         "  var c = /^[A-Za-z]$/.test(e.key) ? e.key.toLowerCase()"
         "        : /^Key[A-Z]$/.test(e.code) ? e.code.charAt(3).toLowerCase() : '';"
         "  if (!c || !keys[m + ':' + c]) return;"
         "  e.preventDefault(); e.stopImmediatePropagation();"
         "  send(JSON.stringify({modifiers: m, characters: c}));"
         " }, true);"
         // The window has no title: an empty one would show the page's address, a zero-width space
         // shows nothing.
         " var blank = '\u200b';"
         " function keep() { if (document.title !== blank) document.title = blank; }"
         " new MutationObserver(keep).observe(document, {subtree: true, childList: true, characterData: true});"
         " document.addEventListener('DOMContentLoaded', keep);"
         "})();";
}

// The window script's report of a key: {"modifiers": 0..15, "characters": one character}.
bool ParseKeyPayload(const std::string& payload, unsigned& modifiers, std::string& characters) {
  if (payload.size() > kMaxKeyPayloadBytes) return false;
  Json::Value root;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::istringstream stream(payload);
  try {
    if (!Json::parseFromStream(builder, stream, &root, &errors) || !root.isObject()) return false;
  } catch (const std::exception&) {
    return false;
  }
  const Json::Value& m = root["modifiers"];
  const Json::Value& c = root["characters"];
  if (!m.isUInt() || m.asUInt() > 15 || !c.isString() || c.asString().empty() || c.asString().size() > 4) return false;
  modifiers = m.asUInt();
  characters = c.asString();
  return true;
}

}  // namespace

int NavigationErrorCode(const std::string& errorText, bool canceled) {
  if (canceled || errorText == "net::ERR_ABORTED") return kErrorCancelled;
  if (errorText == "net::ERR_PROXY_CONNECTION_FAILED") return kErrorProxyRefused;
  if (errorText == "net::ERR_TUNNEL_CONNECTION_FAILED") return kErrorProxyConnectionFailed;
  if (errorText == "net::ERR_PROXY_AUTH_UNSUPPORTED" || errorText == "net::ERR_PROXY_AUTH_REQUESTED" ||
      errorText == "net::ERR_UNEXPECTED_PROXY_AUTH") {
    return kErrorProxyAuthFailed;
  }
  int kind = 0, code = 0;
  webview::MapNetworkError(errorText, false, &kind, &code);
  return code;
}

ChromiumBrowserHost::ChromiumBrowserHost(webview::WebViewHost& host, KivoUtils::WaitClock* clock)
    : host_(host), clock_(clock != nullptr ? clock : &KivoUtils::WaitClock::Steady()) {}

ChromiumBrowserHost::~ChromiumBrowserHost() {
  CancelDialog();  // no dialog shows for a host that goes
  if (!targetId_.empty()) host_.watchTarget(targetId_, nullptr);
  {
    std::lock_guard<std::mutex> guard(timerMutex_);
    stopping_ = true;
  }
  timerCv_.notify_all();
  for (std::thread& timer : timers_) timer.join();
  if (!sessionId_.empty()) host_.browser().removeEventHandler(sessionId_);
  if (!targetId_.empty() && !closed_) host_.closePage(targetId_);
  if (!spinnerTargetId_.empty()) host_.closePage(spinnerTargetId_);
}

bool ChromiumBrowserHost::Open() {
  if (!host_.start() || !host_.openPage(&targetId_, &sessionId_)) return false;
  // The user closed the window: the workflow ends as with the close button (its result is "abort::").
  webview::UILoop* loop = &host_.loop();
  host_.watchTarget(targetId_, [loop, watch = watch_] {
    std::weak_ptr<NativeBrowser> browser;
    {
      std::lock_guard<std::mutex> guard(watch->mutex);
      browser = watch->browser;
    }
    loop->post([browser] {
      const auto alive = browser.lock();
      if (alive && !alive->Closed()) alive->WindowWillClose();
    });
  });
  webview::Browser& b = host_.browser();
  b.setEventHandler(sessionId_, [this](const std::string& method, const Json::Value& params) { OnEvent(method, params); });
  Json::Value tree;
  if (!b.call("Page.enable", Json::objectValue, nullptr, sessionId_) ||
      !b.call("Page.getFrameTree", Json::objectValue, &tree, sessionId_)) {
    return false;
  }
  mainFrameId_ = tree["frameTree"]["frame"]["id"].asString();
  Json::Value lifecycle;
  lifecycle["enabled"] = true;
  Json::Value network;
  network["maxTotalBufferSize"] = 0;
  network["maxResourceBufferSize"] = 0;
  network["maxPostDataSize"] = 0;
  // Documents pause before they are requested (the navigation policy) and when their answer comes
  // (the status check); authentication challenges pause too.
  Json::Value fetch;
  fetch["handleAuthRequests"] = true;
  for (const char* stage : {"Request", "Response"}) {
    Json::Value pattern;
    pattern["urlPattern"] = "*";
    pattern["resourceType"] = "Document";
    pattern["requestStage"] = stage;
    fetch["patterns"].append(pattern);
  }
  // The bundle's local pages answer to the deployment's intercept origin.
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  Json::Value script;
  script["source"] = "if (location.protocol === 'file:') window.kivoInterceptUrl = " +
                     Json::writeString(writer, Json::Value(InterceptOrigin() + "/")) + ";";
  // The window's title and keys, in the window's own world.
  Json::Value binding, window;
  binding["name"] = kKeyBinding;
  binding["executionContextName"] = kWindowWorld;
  window["source"] = WindowScript();
  window["worldName"] = kWindowWorld;
  const bool ready = b.call("Runtime.enable", Json::objectValue, nullptr, sessionId_) &&
         b.call("Runtime.addBinding", binding, nullptr, sessionId_) &&
         b.call("Page.addScriptToEvaluateOnNewDocument", window, nullptr, sessionId_) &&
         b.call("Page.addScriptToEvaluateOnNewDocument", script, nullptr, sessionId_) &&
         b.call("Page.setLifecycleEventsEnabled", lifecycle, nullptr, sessionId_) &&
         b.call("Network.enable", network, nullptr, sessionId_) && b.call("Fetch.enable", fetch, nullptr, sessionId_);
  if (!ready) return false;
  // The screen and the browser's own frame, while the page is still the empty one.
  screen_ = ReadScreen();
  MeasureChrome();
  return true;
}

bool ChromiumBrowserHost::PageCall(const std::string& method, const Json::Value& params, Json::Value* result,
                                   const std::string& sessionId) {
  webview::Browser& b = host_.browser();
  if (host_.loop().isLoopThread()) return b.call(method, params, result, sessionId, *loopDecisions_);
  return b.call(method, params, result, sessionId);
}

void ChromiumBrowserHost::PostDecision(std::function<void()> decide) {
  std::shared_ptr<std::atomic<int>> waiting = loopDecisions_;
  ++*waiting;
  host_.browser().wakeCalls();  // a page command the loop waits for now gives way
  const bool posted = host_.loop().post([waiting, decide = std::move(decide)] {
    --*waiting;
    decide();
  });
  if (!posted) --*waiting;
}

bool ChromiumBrowserHost::Evaluate(const std::string& expression, std::string* value) {
  return EvaluateIn(sessionId_, expression, value);
}

bool ChromiumBrowserHost::EvaluateInDialog(const std::string& expression, std::string* value) {
  std::string session;
  {
    std::lock_guard<std::mutex> guard(dialogMutex_);
    session = dialogSessionId_;
  }
  return !session.empty() && EvaluateIn(session, expression, value);
}

bool ChromiumBrowserHost::EvaluateIn(const std::string& sessionId, const std::string& expression, std::string* value) {
  Json::Value p, result;
  p["expression"] = expression;
  p["returnByValue"] = true;
  if (!PageCall("Runtime.evaluate", p, &result, sessionId) || result.isMember("exceptionDetails")) {
    return false;
  }
  const Json::Value& v = result["result"]["value"];
  if (value != nullptr) *value = v.isString() ? v.asString() : (v.isNull() ? "" : v.toStyledString());
  return true;
}

// ---- Main queue ----

void ChromiumBrowserHost::Post(std::function<void()> work) { host_.loop().post(std::move(work)); }

void ChromiumBrowserHost::PostAfter(std::chrono::milliseconds delay, std::function<void()> work) {
  std::lock_guard<std::mutex> guard(timerMutex_);
  if (stopping_) return;
  timers_.emplace_back([this, delay, work = std::move(work)]() mutable {
    std::unique_lock<std::mutex> lock(timerMutex_);
    if (timerCv_.wait_for(lock, delay, [this] { return stopping_; })) return;
    lock.unlock();
    host_.loop().post(std::move(work));
  });
}

std::weak_ptr<NativeBrowser> ChromiumBrowserHost::AttachedBrowser() {
  std::lock_guard<std::mutex> guard(mutex_);
  return browser_;
}

void ChromiumBrowserHost::WithBrowser(std::function<void(NativeBrowser&)> work) {
  std::weak_ptr<NativeBrowser> weak = AttachedBrowser();
  host_.loop().post([weak, work = std::move(work)] {
    if (const auto browser = weak.lock()) work(*browser);
  });
}

// ---- Commands ----

void ChromiumBrowserHost::CreateView(int width, int height) {
  frame_ = Rect{0, 0, static_cast<double>(width), static_cast<double>(height)};
  ApplyBounds();
}

void ChromiumBrowserHost::ApplyBounds() {
  if (!frame_ || frame_->width <= 0 || frame_->height <= 0) return;
  webview::Browser& b = host_.browser();
  Json::Value p, w;
  p["targetId"] = targetId_;
  const bool window = b.call("Browser.getWindowForTarget", p, &w);
  Json::Value s;
  s["windowId"] = w["windowId"];
  s["bounds"]["left"] = static_cast<int>(frame_->x);
  s["bounds"]["top"] = static_cast<int>(frame_->y);
  if (host_.headless()) {
    // The headless browser's window frame is a model of its own (with a smallest width): the page
    // view gets its size exactly, the window its place.
    Json::Value m;
    m["width"] = static_cast<int>(frame_->width);
    m["height"] = static_cast<int>(frame_->height);
    m["deviceScaleFactor"] = 1;
    m["mobile"] = false;
    // Not waited for: during a navigation the page answers only once the navigation commits.
    b.send("Emulation.setDeviceMetricsOverride", m, sessionId_);
    if (window) b.call("Browser.setWindowBounds", s, nullptr);
    return;
  }
  if (!window) return;
  // The frame is the page view's; the window around it is larger by the browser's own frame.
  MeasureChrome();
  s["bounds"]["width"] = static_cast<int>(frame_->width) + chromeWidth_;
  s["bounds"]["height"] = static_cast<int>(frame_->height) + chromeHeight_;
  b.call("Browser.setWindowBounds", s, nullptr);
}

void ChromiumBrowserHost::MeasureChrome() {
  if (chromeMeasured_ || host_.headless()) return;
  std::string text;
  int width = 0, height = 0, outer = 0;
  // Both sizes come from the same report of the browser, so their difference holds even when the
  // report is a little behind.
  if (Evaluate("[outerWidth - innerWidth, outerHeight - innerHeight, outerWidth].join(',')", &text) &&
      std::sscanf(text.c_str(), "%d,%d,%d", &width, &height, &outer) == 3 && outer > 0) {
    chromeWidth_ = std::max(width, 0);
    chromeHeight_ = std::max(height, 0);
    chromeMeasured_ = true;
  }
}

std::optional<Rect> ChromiumBrowserHost::ReadScreen() {
  // The screen as the browser reports it to the page: the part of it that windows may take.
  std::string text;
  double x = 0, y = 0, width = 0, height = 0;
  if (!Evaluate("[screen.availLeft, screen.availTop, screen.availWidth, screen.availHeight].join(',')", &text) ||
      std::sscanf(text.c_str(), "%lf,%lf,%lf,%lf", &x, &y, &width, &height) != 4 || width <= 0 || height <= 0)
    return std::nullopt;
  return Rect{x, y, width, height};
}

std::optional<Rect> ChromiumBrowserHost::ScreenFrame() {
  if (closed_) return std::nullopt;
  // Asked afresh (the window may have moved to another screen); while a page is being replaced the
  // answer of the last one stands.
  if (std::optional<Rect> screen = ReadScreen()) screen_ = screen;
  return screen_;
}

bool ChromiumBrowserHost::PerformEditAction(TextEditAction action) {
  const std::string command = EditCommandName(action);
  if (closed_ || command.empty()) return false;
  // A key event that carries the editing command: the page view's focused element performs it as
  // the user's own.
  Json::Value down, up;
  down["type"] = "rawKeyDown";
  down["commands"].append(command);
  up["type"] = "keyUp";
  webview::Browser& b = host_.browser();
  return b.send("Input.dispatchKeyEvent", down, sessionId_) && b.send("Input.dispatchKeyEvent", up, sessionId_);
}

bool ChromiumBrowserHost::PressKey(unsigned modifiers, const std::string& key, const std::string& code) {
  const bool single = key.size() == 1;
  if (closed_ || key.empty() || key.size() > 4 || (!single && code.empty())) return false;
  const char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(key[0])));
  // The browser's shortcuts go by the key's virtual key code: a letter key's letter.
  const bool letterKey = code.size() == 4 && code.compare(0, 3, "Key") == 0;
  // The browser's modifier bits: Alt 1, Control 2, Meta 4, Shift 8.
  int bits = 0;
  if (modifiers & kModifierAlt) bits |= 1;
  if (modifiers & kModifierControl) bits |= 2;
  if (modifiers & kModifierSuper) bits |= 4;
  if (modifiers & kModifierShift) bits |= 8;
  Json::Value event;
  event["type"] = "rawKeyDown";
  event["modifiers"] = bits;
  event["key"] = single && (modifiers & kModifierShift) ? std::string(1, upper) : key;
  event["code"] = !code.empty() ? code
                  : std::isalpha(static_cast<unsigned char>(upper)) ? std::string("Key") + upper : std::string();
  event["windowsVirtualKeyCode"] = static_cast<int>(letterKey ? code[3] : upper);
  if (!PageCall("Input.dispatchKeyEvent", event, nullptr, sessionId_)) return false;
  event["type"] = "keyUp";
  return PageCall("Input.dispatchKeyEvent", event, nullptr, sessionId_);
}

void ChromiumBrowserHost::LoadUrl(const std::string& url) {
  if (closed_) return;
  Json::Value p;
  p["url"] = url;
  host_.browser().send("Page.navigate", p, sessionId_);
}

void ChromiumBrowserHost::RunScript(const std::string& script) {
  if (closed_) return;
  Json::Value p;
  p["expression"] = script;
  host_.browser().send("Runtime.evaluate", p, sessionId_);
}

std::string ChromiumBrowserHost::CurrentUrl() {
  std::lock_guard<std::mutex> guard(mutex_);
  return currentUrl_;
}

std::optional<Rect> ChromiumBrowserHost::WindowFrame() { return closed_ ? std::nullopt : frame_; }

void ChromiumBrowserHost::SetWindowFrame(const Rect& frame) {
  frame_ = frame;
  ApplyBounds();
}

void ChromiumBrowserHost::PerformClose() {
  const auto browser = AttachedBrowser().lock();
  if (closed_ || !browser || !browser->WindowShouldClose()) return;
  closed_ = true;
  browser->WindowWillClose();
}

void ChromiumBrowserHost::Dismiss() {
  host_.browser().removeEventHandler(sessionId_);
  Json::Value p;
  p["targetId"] = targetId_;
  host_.browser().send("Target.closeTarget", p);
  if (!spinnerTargetId_.empty()) {
    p["targetId"] = spinnerTargetId_;
    host_.browser().send("Target.closeTarget", p);
    spinnerTargetId_.clear();
  }
  spinnerSessionId_.clear();
  spinnerUrl_.clear();
}

void ChromiumBrowserHost::CreateSpinnerView(const std::string& url) {
  // The spinner's page opens when it is first shown: a page of its own opened now would stand in
  // front of the sign-in page in a window of its own, and nothing would bring the sign-in page back.
  if (spinnerTargetId_.empty() && !url.empty()) spinnerUrl_ = url;
}

void ChromiumBrowserHost::ShowSpinner(const std::string& url) {
  if (spinnerUrl_.empty() || url.empty()) return;
  webview::Browser& b = host_.browser();
  Json::Value p;
  p["url"] = url;
  if (spinnerTargetId_.empty()) {
    // A window of its own, of the installer's kind, as large as the sign-in window (it opens empty).
    std::string target, session;
    if (!host_.openWindow(&target, &session)) return;
    spinnerTargetId_ = target;
    spinnerSessionId_ = session;
  }
  if (!spinnerSessionId_.empty()) b.send("Page.navigate", p, spinnerSessionId_);
  if (!spinnerSessionId_.empty()) b.send("Page.bringToFront", Json::objectValue, spinnerSessionId_);
}

void ChromiumBrowserHost::HideSpinner() {
  if (closed_) return;
  host_.browser().send("Page.bringToFront", Json::objectValue, sessionId_);
}

void ChromiumBrowserHost::CancelDialog() {
  std::lock_guard<std::mutex> guard(dialogMutex_);
  dialogsCancelled_ = true;
  dialogCv_.notify_all();
}

CredentialsAnswer ChromiumBrowserHost::RunCredentialsDialog(const CredentialsDialog& dialog) {
  if (dialog.page.empty() || closed_) return {};
  {
    std::lock_guard<std::mutex> guard(dialogMutex_);
    if (dialogsCancelled_) return {};
  }
  webview::Browser& b = host_.browser();
  // A window of its own, of the installer's kind.
  std::string target, session;
  if (!host_.openWindow(&target, &session, kDialogWidth, kDialogHeight)) return {};
  {
    std::lock_guard<std::mutex> guard(dialogMutex_);
    dialogAnswer_.reset();
    dialogGone_ = false;
  }
  // A dialog window closed by the user is a cancel.
  host_.watchTarget(target, [this] {
    std::lock_guard<std::mutex> guard(dialogMutex_);
    dialogGone_ = true;
    dialogCv_.notify_all();
  });
  bool shown = !session.empty();
  if (shown) {
    b.setEventHandler(session, [this](const std::string& method, const Json::Value& params) {
      if (method != "Runtime.bindingCalled" || params["name"].asString() != kDialogBinding) return;
      CredentialsAnswer answer;
      if (!ParseDialogAnswer(params["payload"].asString(), answer)) answer = CredentialsAnswer{};
      std::lock_guard<std::mutex> guard(dialogMutex_);
      if (!dialogAnswer_) dialogAnswer_ = std::move(answer);  // the first answer counts
      dialogCv_.notify_all();
    });
    Json::Value texts;
    texts["title"] = dialog.title;
    texts["information"] = dialog.information;
    texts["userNameLabel"] = dialog.userNameLabel;
    texts["passwordLabel"] = dialog.passwordLabel;
    texts["checkBoxText"] = dialog.checkBoxText;
    texts["okButton"] = dialog.okButton;
    texts["cancelButton"] = dialog.cancelButton;
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    writer["emitUTF8"] = false;  // every character beyond ASCII escaped: the text is a script
    Json::Value script, binding, navigate;
    script["source"] = "window.kivoDialog = " + Json::writeString(writer, texts) + ";";
    binding["name"] = kDialogBinding;
    navigate["url"] = dialog.page;
    shown = b.call("Runtime.enable", Json::objectValue, nullptr, session) &&
            b.call("Runtime.addBinding", binding, nullptr, session) &&
            b.call("Page.enable", Json::objectValue, nullptr, session) &&
            b.call("Page.addScriptToEvaluateOnNewDocument", script, nullptr, session) &&
            b.call("Page.navigate", navigate, nullptr, session);
  }
  CredentialsAnswer answer;
  if (shown) {
    std::unique_lock<std::mutex> lock(dialogMutex_);
    dialogSessionId_ = session;
    // Modal: the loop waits for the answer, the window's close, a cancel by the host's owner or the
    // browser's end.
    while (!dialogAnswer_ && !dialogGone_ && !dialogsCancelled_) {
      if (!host_.browser().running()) break;
      dialogCv_.wait_for(lock, std::chrono::milliseconds(250));
    }
    if (dialogAnswer_) answer = std::move(*dialogAnswer_);
    dialogAnswer_.reset();
    dialogSessionId_.clear();
  }
  if (!session.empty()) b.removeEventHandler(session);
  host_.closePage(target);
  return answer;
}

// ---- Events (reader thread) ----

void ChromiumBrowserHost::OnEvent(const std::string& method, const Json::Value& params) {
  if (method == "Fetch.requestPaused") {
    OnRequestPaused(params);
  } else if (method == "Fetch.authRequired") {
    OnAuthRequired(params);
  } else if (method == "Network.requestWillBeSent") {
    if (params["type"].asString() != "Document") return;
    std::lock_guard<std::mutex> guard(mutex_);
    documentRequests_[params["requestId"].asString()] = params["frameId"].asString() == mainFrameId_;
    Bound(documentRequests_);
  } else if (method == "Network.loadingFinished") {
    std::lock_guard<std::mutex> guard(mutex_);
    documentRequests_.erase(params["requestId"].asString());
  } else if (method == "Network.loadingFailed") {
    bool mainFrame = false;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      auto it = documentRequests_.find(params["requestId"].asString());
      if (it == documentRequests_.end()) return;
      mainFrame = it->second;
      documentRequests_.erase(it);
    }
    if (!mainFrame) return;
    const std::string text = params["errorText"].asString();
    const int code = NavigationErrorCode(text, params["canceled"].asBool());
    WithBrowser([code, text](NativeBrowser& browser) { browser.DidFailProvisionalNavigation(code, text); });
  } else if (method == "Page.frameNavigated") {
    const Json::Value& frame = params["frame"];
    if (frame["id"].asString() != mainFrameId_) return;
    std::lock_guard<std::mutex> guard(mutex_);
    errorPage_ = frame.isMember("unreachableUrl");
    currentUrl_ = errorPage_ ? frame["unreachableUrl"].asString() : frame["url"].asString();
  } else if (method == "Page.navigatedWithinDocument") {
    if (params["frameId"].asString() != mainFrameId_) return;
    std::lock_guard<std::mutex> guard(mutex_);
    currentUrl_ = params["url"].asString();
  } else if (method == "Page.lifecycleEvent") {
    if (params["name"].asString() != "load" || params["frameId"].asString() != mainFrameId_) return;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (errorPage_) return;  // the browser's own error page finishes nothing
    }
    WithBrowser([](NativeBrowser& browser) {
      browser.EstimatedProgressChanged(1.0);
      browser.DidFinishNavigation();
    });
  } else if (method == "Runtime.bindingCalled") {
    // Only the window script's binding, in the window's own world, reports keys.
    if (params["name"].asString() != kKeyBinding) return;
    unsigned modifiers = 0;
    std::string characters;
    if (!ParseKeyPayload(params["payload"].asString(), modifiers, characters)) return;
    WithBrowser([modifiers, characters](NativeBrowser& browser) { browser.KeyDown(modifiers, characters); });
  } else if (method == "Page.windowOpen") {
    // A window the web view host opens from this page (a spinner, a dialog) is its own.
    if (host_.isOwnWindowName(params["windowName"].asString())) return;
    // A page asks for a new window: the policy decides (the host closes the window itself), at most
    // once per interval, so that a page cannot start the system's browser without end.
    bool decide;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      const auto now = clock_->now();
      decide = !lastWindowOpen_ || now - *lastWindowOpen_ >= kWindowOpenInterval;
      if (decide) lastWindowOpen_ = now;
    }
    if (!decide) {
      BrowserLog(zubro::vek::internal::kLogWarn, kComponent, "",
                 "Dropped a new window of the page (one per second at most)");
      return;
    }
    const std::string url = params["url"].asString();
    WithBrowser([url](NativeBrowser& browser) { browser.DecidePolicyForNavigationAction(NavigationAction{url, false}); });
  }
}

void ChromiumBrowserHost::OnRequestPaused(const Json::Value& params) {
  const Json::Value requestId = params["requestId"];
  const std::string sessionId = sessionId_;
  webview::Browser* b = &host_.browser();
  if (params.isMember("responseStatusCode") || params.isMember("responseErrorReason")) {
    const int status = params["responseStatusCode"].asInt();
    std::weak_ptr<NativeBrowser> weak = AttachedBrowser();
    PostDecision([weak, b, requestId, sessionId, status] {
      const auto browser = weak.lock();
      Json::Value p;
      p["requestId"] = requestId;
      if (browser && browser->DecidePolicyForNavigationResponse(NavigationResponse{true, status}) ==
                         NavigationPolicy::Cancel) {
        p["errorReason"] = "Aborted";
        b->send("Fetch.failRequest", p, sessionId);
      } else {
        b->send("Fetch.continueRequest", p, sessionId);
      }
    });
    return;
  }
  const std::string url = params["request"]["url"].asString();
  std::weak_ptr<NativeBrowser> weak = AttachedBrowser();
  PostDecision([weak, b, requestId, sessionId, url] {
    const auto browser = weak.lock();
    Json::Value p;
    p["requestId"] = requestId;
    if (!browser || browser->DecidePolicyForNavigationAction(NavigationAction{url, true}) == NavigationPolicy::Cancel) {
      p["errorReason"] = "Aborted";  // a cancelled navigation never reaches the network
      b->send("Fetch.failRequest", p, sessionId);
    } else {
      b->send("Fetch.continueRequest", p, sessionId);
    }
  });
}

void ChromiumBrowserHost::OnAuthRequired(const Json::Value& params) {
  const Json::Value requestId = params["requestId"];
  const Json::Value& challenge = params["authChallenge"];
  const std::string scheme = Lowered(challenge["scheme"].asString());
  AuthChallenge request;
  request.origin = challenge["origin"].asString();
  const bool proxy = challenge["source"].asString() == "Proxy";
  if (!proxy) {
    if (scheme == "ntlm") request.method = AuthMethod::NTLM;
    if (scheme == "negotiate") request.method = AuthMethod::Negotiate;
  }
  {
    std::lock_guard<std::mutex> guard(mutex_);
    request.previousFailureCount = authAttempts_[requestId.asString()]++;
    Bound(authAttempts_);
  }
  const std::string sessionId = sessionId_;
  webview::Browser* b = &host_.browser();
  std::weak_ptr<NativeBrowser> weak = AttachedBrowser();
  PostDecision([weak, b, requestId, sessionId, request, proxy] {
    const auto browser = weak.lock();
    AuthDecision decision;
    if (browser) decision = browser->DidReceiveAuthenticationChallenge(request);
    Json::Value p;
    p["requestId"] = requestId;
    Json::Value& answer = p["authChallengeResponse"];
    if (decision.disposition == AuthDisposition::UseCredential && decision.credential) {
      answer["response"] = "ProvideCredentials";
      answer["username"] = decision.credential->user;
      answer["password"] = decision.credential->password;
    } else if (decision.disposition == AuthDisposition::UseCredential || !proxy) {
      // No credential, or default handling of a server's challenge (this browser keeps no stored
      // credentials and shows no prompt of its own): the server's refusal is shown.
      answer["response"] = "CancelAuth";
    } else {
      answer["response"] = "Default";  // a proxy's challenge: its failure leads to the proxy page
    }
    b->send("Fetch.continueWithAuth", p, sessionId);
  });
}

}  // namespace kivo::signin_browser
