#include "WebViewDelegate.h"

#include <fcntl.h>
#include <sys/random.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include <json/writer.h>

#include "BridgeScript.h"
#include "KivoUtils/FileUtils.h"
#include "KivoUtils/ProcessUtils.h"
#include "KivoUtils/StringUtils.h"
#include "platform/LogRedaction.h"
#include "webview/IconImage.h"

namespace kivo::webview {
namespace {

std::atomic<KivoUtils::LogMessageFn> gLogFn{nullptr};

// Most requests tracked per view; older entries are dropped when a page never finishes them.
constexpr size_t kMaxTrackedRequests = 4096;

std::string randomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  size_t got = 0;
  while (got < bytes) {
    ssize_t n = getrandom(raw.data() + got, bytes - got, 0);
    if (n <= 0) std::abort();
    got += static_cast<size_t>(n);
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

void writeLog(int level, const char* component, std::string text) {
  for (auto& c : text)
    if (c == '\n' || c == '\r') c = ' ';  // one line per call
  auto fn = gLogFn.load();
  if (fn != nullptr) fn(level, "", component, "", "", "%s", text.c_str());
  else KivoUtils::LogMessage(nullptr, component, level, "%s", text.c_str());
}

void writeJsLog(int level, std::string text) { writeLog(level, "JS", std::move(text)); }

// A line of the view host about an address of a page, its credentials masked.
void writeAddressLog(int level, const std::string& what, const std::string& url) {
  writeLog(level, "WebView", what + ": " + kivo::platform::UrlForLog(url));
}

// Whether `url` begins with `scheme` ("file://"), in any letter case as addresses allow.
bool HasScheme(const std::string& url, const char* scheme) {
  const size_t n = std::char_traits<char>::length(scheme);
  return url.size() >= n && ::strncasecmp(url.c_str(), scheme, n) == 0;
}

// The addresses a view loads: web and file addresses, absolute paths and the empty page. Others
// (the browser's own pages, source views, scripts, data) never load in a view.
bool IsLoadableAddress(const std::string& url) {
  return HasScheme(url, "http://") || HasScheme(url, "https://") || HasScheme(url, "file://") ||
         (!url.empty() && url[0] == '/') || ::strcasecmp(url.c_str(), "about:blank") == 0;
}

bool isBridgeUrl(const std::string& url) { return url.find(kBridgePrefix) != std::string::npos; }

// The world of the window's own scripts (its title and its close guard): the page's scripts cannot
// reach it.
constexpr const char* kWindowWorld = "kivo-window";
// The close guard's report, a binding of that world only.
constexpr const char* kCloseGuardBinding = "kivoCloseGuard";

// The close guard: the window asks before it closes. A load of the page's own (a link, a form, a
// script's new address) is no close: its navigation event comes first, and the guard lets it go.
// A close is reported before the question is asked.
std::string CloseGuardScript() {
  return std::string("(function () {"
                     " var report = window.") + kCloseGuardBinding + ";"
         " var loading = false;"
         " if (window.navigation) window.navigation.addEventListener('navigate', function () {"
         "  loading = true; setTimeout(function () { loading = false; }, 0); });"
         " window.addEventListener('beforeunload', function (e) {"
         "  if (loading) return;"
         "  if (typeof report === 'function') report('close');"
         "  e.preventDefault(); e.returnValue = ''; });"
         "})();";
}

// Keeps the document's title (the window's) at `title`, whatever the page sets.
std::string WindowTitleScript(const std::string& title) {
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  writer["emitUTF8"] = false;  // every character beyond ASCII escaped: the text is a script
  return "(function (title) {"
         " function keep() { if (document.title !== title) document.title = title; }"
         " new MutationObserver(keep).observe(document, {subtree: true, childList: true, characterData: true});"
         " document.addEventListener('DOMContentLoaded', keep);"
         " keep();"
         "})(" + Json::writeString(writer, Json::Value(title)) + ");";
}

// The browser's own request for a site icon: not a resource of the page.
bool isBrowserIconRequest(const std::string& url, const std::string& type) {
  if (type != "Other") return false;
  auto scheme = url.find("://");
  if (scheme == std::string::npos) return false;
  auto path = url.find('/', scheme + 3);
  return path != std::string::npos && url.compare(path, std::string::npos, "/favicon.ico") == 0;
}

}  // namespace

void SetWebViewLogFunction(KivoUtils::LogMessageFn fn) { gLogFn = fn; }

void WriteWebViewAddressLog(int level, const std::string& what, const std::string& url) {
  writeAddressLog(level, what, url);
}

void MapNetworkError(const std::string& errorText, bool canceled, int* kind, int* code) {
  static const std::map<std::string, int> codes = {
      {"net::ERR_CONNECTION_REFUSED", kErrorCannotConnect},
      {"net::ERR_CONNECTION_FAILED", kErrorCannotConnect},
      {"net::ERR_ADDRESS_UNREACHABLE", kErrorCannotConnect},
      {"net::ERR_PROXY_CONNECTION_FAILED", kErrorCannotConnect},
      {"net::ERR_ABORTED", kErrorCancelled},
      {"net::ERR_NAME_NOT_RESOLVED", -1003},
      {"net::ERR_TIMED_OUT", -1001},
      {"net::ERR_CONNECTION_TIMED_OUT", -1001},
      {"net::ERR_INTERNET_DISCONNECTED", -1009},
      {"net::ERR_TOO_MANY_REDIRECTS", -1007},
      {"net::ERR_CONNECTION_RESET", -1005},
      {"net::ERR_CONNECTION_CLOSED", -1005},
      {"net::ERR_EMPTY_RESPONSE", -1011},
      {"net::ERR_CERT_AUTHORITY_INVALID", -1202},
      {"net::ERR_CERT_COMMON_NAME_INVALID", -1202},
      {"net::ERR_CERT_DATE_INVALID", -1202},
      {"net::ERR_FILE_NOT_FOUND", -1100},
      {"net::ERR_UNKNOWN_URL_SCHEME", -1002},
      {"net::ERR_INVALID_URL", -1000},
  };
  auto it = codes.find(errorText);
  *code = canceled ? kErrorCancelled : (it != codes.end() ? it->second : -1);
  *kind = *code == kErrorCannotConnect ? kLoadKindCannotConnect : kLoadKindOther;
}

WebViewDelegate::~WebViewDelegate() { deleteWebView(); }

bool WebViewDelegate::createWebView(const HtmlViewInitData& data) {
  auto* host = static_cast<WebViewHost*>(data.parentViewPtr);
  if (host == nullptr || !host->start()) return false;
  isDebugMode = WebViewDebugSwitchOn();
  initData = data;
  clock_ = data.clock != nullptr ? data.clock : &KivoUtils::WaitClock::Steady();
  host_ = host;
  viewId_ = randomHex(16);
  PageServer::ViewHandlers handlers;
  handlers.message = [this](const std::string& name, const std::string& text) {
    auto cb = initData.messageCallbackFnPtr;
    void* ctx = initData.callbackContext;
    if (cb == nullptr) return;
    host_->loop().post([cb, ctx, name, text] { cb(name, text, ctx); });
  };
  handlers.log = [this](int level, const std::string& text) {
    host_->loop().post([level, text] { writeJsLog(level, text); });
  };
  handlers.handled = [this](uint64_t receipt) {
    auto cb = initData.messageHandledCallbackFnPtr;
    void* ctx = initData.callbackContext;
    if (cb != nullptr) host_->loop().post([cb, receipt, ctx] { cb(receipt, ctx); });
  };
  host_->pageServer().registerView(viewId_, std::move(handlers));
  if (!host_->openPage(&targetId_, &sessionId_)) {
    host_->pageServer().unregisterView(viewId_);
    host_ = nullptr;
    return false;
  }
  host_->browser().setEventHandler(sessionId_, [this](const std::string& m, const Json::Value& p) {
    onEvent(m, p);
  });
  // The window takes no input from now until the view's first page has painted: a key of the
  // browser's own (its reload, zoom) pressed while the window first shows would otherwise reach
  // the browser before the view's scripts are in the window's document.
  holdInput(true);
  auto& b = host_->browser();
  BridgeNames names{host_->pageServer().origin(), viewId_, initData.jsObjectName,
                    initData.messageFromHtmlFnName, initData.messageFromNativeFnName, isDebugMode,
                    initData.enableUIDelegate};
  Json::Value script;
  script["source"] = BridgeScript(names);
  bridgeScript_ = script["source"].asString();
  // Load reports need the events only, never the bodies.
  Json::Value network;
  network["maxTotalBufferSize"] = 0;
  network["maxResourceBufferSize"] = 0;
  network["maxPostDataSize"] = 0;
  Json::Value noStacks;  // no script stack is gathered for every request
  noStacks["enabled"] = false;
  Json::Value cache;
  cache["cacheDisabled"] = initData.enablePrivateBrowsing;
  // A page's file input opens no file dialog (nor the browser's bar that says file dialogs are off):
  // the chooser is taken over here and never answered.
  Json::Value chooser;
  chooser["enabled"] = true;
  bool ok = b.call("Page.enable", Json::objectValue, nullptr, sessionId_) &&
            b.call("Page.setInterceptFileChooserDialog", chooser, nullptr, sessionId_) &&
            b.call("Network.enable", network, nullptr, sessionId_) &&
            b.call("Network.setCacheDisabled", cache, nullptr, sessionId_) &&
            b.call("Network.setAttachDebugStack", noStacks, nullptr, sessionId_) &&
            b.call("Page.addScriptToEvaluateOnNewDocument", script, nullptr, sessionId_);
  // The window's document now (the browser's empty start page, or a new window's) keeps the
  // browser's keys too: it takes the keys until the view's page replaces it, also while that page
  // is on its way, so that no reload, zoom or close from the keyboard or the wheel reaches the
  // browser in the window's first moment. A document that cannot run it is on its way out.
  Json::Value keysNow;
  keysNow["expression"] = BrowserKeysScript(names);
  if (ok) (void)b.call("Runtime.evaluate", keysNow, nullptr, sessionId_);
  // A frame of another site runs in a process of its own, outside this session: each one is held
  // at its start until it has the bridge script too (the browser's keys kept from the browser in
  // every frame the view shows).
  Json::Value autoAttach;
  autoAttach["autoAttach"] = true;
  autoAttach["waitForDebuggerOnStart"] = true;
  autoAttach["flatten"] = true;
  ok = ok && b.call("Target.setAutoAttach", autoAttach, nullptr, sessionId_);
  // The view's own frame, known before its first document is requested: only that frame's
  // document completes or fails the view.
  Json::Value tree, lifecycle;
  lifecycle["enabled"] = true;
  ok = ok && b.call("Page.getFrameTree", Json::objectValue, &tree, sessionId_) &&
       b.call("Page.setLifecycleEventsEnabled", lifecycle, nullptr, sessionId_);
  if (ok) {
    std::lock_guard<std::mutex> lock(mutex_);
    mainFrameId_ = tree["frameTree"]["frame"]["id"].asString();
    startUrl_ = tree["frameTree"]["frame"]["url"].asString();
  }
  if (ok && initData.guardClose) {
    // The window asks before it closes; the question is answered over the pipe (refused) and the
    // owner decides.
    Json::Value binding, guard;
    binding["name"] = kCloseGuardBinding;
    binding["executionContextName"] = kWindowWorld;
    guard["source"] = CloseGuardScript();
    guard["worldName"] = kWindowWorld;
    // The binding reports only while the runtime's events are on.
    ok = b.call("Runtime.enable", Json::objectValue, nullptr, sessionId_) &&
         b.call("Runtime.addBinding", binding, nullptr, sessionId_) &&
         b.call("Page.addScriptToEvaluateOnNewDocument", guard, nullptr, sessionId_);
  }
  if (ok && !initData.windowTitle.empty()) {
    // The window's own title, from its first document on (the one it has now included).
    Json::Value title, world, context;
    title["source"] = WindowTitleScript(initData.windowTitle);
    title["worldName"] = kWindowWorld;
    ok = b.call("Page.addScriptToEvaluateOnNewDocument", title, nullptr, sessionId_);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      world["frameId"] = mainFrameId_;
    }
    world["worldName"] = kWindowWorld;
    if (ok && b.call("Page.createIsolatedWorld", world, &context, sessionId_)) {
      Json::Value keep;
      keep["expression"] = title["source"];
      keep["contextId"] = context["executionContextId"];
      (void)b.call("Runtime.evaluate", keep, nullptr, sessionId_);
    }
  }
  if (!ok) {
    deleteWebView();
    return false;
  }
  if (initData.windowGoneCallbackFnPtr != nullptr) {
    auto cb = initData.windowGoneCallbackFnPtr;
    void* ctx = initData.callbackContext;
    UILoop* loop = &host_->loop();
    host_->watchTarget(targetId_, [loop, cb, ctx] { loop->post([cb, ctx] { cb(ctx); }); });
  }
  visible_ = true;
  if (!initData.showOnInit) hideView();
  setAuthProxy(initData.proxyUserName, initData.proxyPassword);
  return true;
}

std::string WebViewDelegate::resolveUrl(const std::string& url) const {
  // File addresses are served by the page server under their absolute path.
  std::string path;
  if (HasScheme(url, "file://")) {
    std::string rest = url.substr(7);
    if (!rest.empty() && rest[0] != '/') rest = rest.substr(rest.find('/') == std::string::npos
                                                                ? rest.size()
                                                                : rest.find('/'));
    std::string suffix;
    auto q = rest.find_first_of("?#");
    if (q != std::string::npos) {
      suffix = rest.substr(q);
      rest = rest.substr(0, q);
    }
    if (!DecodePathOnce(rest, &path)) return "";  // never loaded by the browser itself
    return host_->pageServer().urlForPath(path) + suffix;
  }
  if (!url.empty() && url[0] == '/') {
    std::string suffix;
    path = url;
    auto q = path.find_first_of("?#");
    if (q != std::string::npos) {
      suffix = path.substr(q);
      path = path.substr(0, q);
    }
    return host_->pageServer().urlForPath(path) + suffix;
  }
  return url;
}

bool WebViewDelegate::setUrl(const std::string& url) {
  if (host_ == nullptr) return false;
  const std::string resolved = IsLoadableAddress(url) ? resolveUrl(url) : "";
  if (resolved.empty()) {
    writeAddressLog(kivo::LOG_WARN, "Refused to load the address (web and file addresses, paths and about:blank only)", url);
    return false;
  }
  Json::Value params;
  params["url"] = resolved;
  // The page's question before it unloads is no close during our own load.
  ++ownNavigations_;
  host_->loop().postAndWait([&] {
    std::string start;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      start = startUrl_;
    }
    if (!firstLoadAsked_.load()) {
      firstLoadIsStart_ = resolved == start;
      firstLoadAsked_ = true;
    }
    host_->browser().call("Page.navigate", params, nullptr, sessionId_);
  });
  --ownNavigations_;
  return true;
}

// From the moment the view takes the window until its first page has painted, the window takes no
// input. The window's document keeps the browser's keys from the browser only while it can handle
// them (and the browser's start page has no keys script until the view adds one): until a new
// document has painted, the browser takes the keys it gets (its reload, zoom, history, find bar, full
// screen) while the page never sees them. Once the page has painted it keeps them itself; the
// window, which lost the keyboard while holding it, takes it back when it is shown.
void WebViewDelegate::holdInput(bool hold) {
  auto* host = host_;
  if (host == nullptr || inputHeld_.exchange(hold) == hold) return;
  Json::Value ignore;
  ignore["ignore"] = hold;
  host->browser().send("Input.setIgnoreInputEvents", ignore, sessionId_);
  if (!hold && visible_) host->browser().send("Page.bringToFront", Json::objectValue, sessionId_);
}

bool WebViewDelegate::sendMessageToView(const std::string& name, const std::string& data, uint64_t* receipt) {
  if (host_ == nullptr) return false;
  return host_->pageServer().postToView(viewId_, name, data, receipt);
}

bool WebViewDelegate::isPageListening() {
  auto* host = host_;
  return host != nullptr && host->browser().running() && host->pageServer().streamOpen(viewId_);
}

bool WebViewDelegate::showView() {
  if (host_ == nullptr) return false;
  host_->loop().postAndWait([&] {
    visible_ = true;
    if (host_->headless()) return;
    Json::Value p, w;
    p["targetId"] = targetId_;
    if (!host_->browser().call("Browser.getWindowForTarget", p, &w)) return;
    Json::Value b;
    b["windowId"] = w["windowId"];
    b["bounds"]["windowState"] = "normal";
    host_->browser().call("Browser.setWindowBounds", b, nullptr);
  });
  return true;
}

bool WebViewDelegate::bringToFront() {
  if (!showView()) return false;
  // The window comes before the others and takes the keyboard.
  return host_->browser().send("Page.bringToFront", Json::objectValue, sessionId_);
}

bool WebViewDelegate::hideView() {
  if (host_ == nullptr) return false;
  host_->loop().postAndWait([&] {
    visible_ = false;
    if (host_->headless()) return;
    Json::Value p, w;
    p["targetId"] = targetId_;
    if (!host_->browser().call("Browser.getWindowForTarget", p, &w)) return;
    Json::Value b;
    b["windowId"] = w["windowId"];
    b["bounds"]["windowState"] = "minimized";
    host_->browser().call("Browser.setWindowBounds", b, nullptr);
  });
  return true;
}

void WebViewDelegate::setAuthProxy(const std::string& user, const std::string& password) {
  if (host_ == nullptr) return;
  HTMLViewProxyManager::addWebViewReference(this);
  HTMLViewProxyManager::getHTMLViewProxyManagerInstance()->setProxyCrdentials(user, password);
}

void WebViewDelegate::proxyCredentialsChanged() { updateInterception(); }

void WebViewDelegate::updateInterception() {
  if (host_ == nullptr) return;
  std::string user, password;
  bool want = HTMLViewProxyManager::currentCredentials(&user, &password);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (want == intercepting_) return;
    intercepting_ = want;
  }
  // Requests pass through the view only while there are credentials to answer proxies with.
  if (want) {
    Json::Value params;
    params["handleAuthRequests"] = true;
    Json::Value http, https;
    http["urlPattern"] = "http://*";
    https["urlPattern"] = "https://*";
    params["patterns"].append(http);
    params["patterns"].append(https);
    host_->browser().call("Fetch.enable", params, nullptr, sessionId_);
  } else {
    host_->browser().call("Fetch.disable", Json::objectValue, nullptr, sessionId_);
  }
}

bool WebViewDelegate::deleteWebView() {
  if (host_ == nullptr) return true;
  HTMLViewProxyManager::removeWebViewReference(this);
  host_->browser().removeEventHandler(sessionId_);
  host_->pageServer().unregisterView(viewId_);
  host_->closePage(targetId_);
  host_ = nullptr;
  return true;
}

bool WebViewDelegate::executeScript(const std::string& script, int index, std::string* retVal) {
  if (host_ == nullptr) return false;
  auto& b = host_->browser();
  Json::Value params;
  params["expression"] = script;
  params["returnByValue"] = true;
  if (index != 0) {
    Json::Value tree;
    if (!b.call("Page.getFrameTree", Json::objectValue, &tree, sessionId_)) return false;
    const Json::Value& children = tree["frameTree"]["childFrames"];
    if (!children.isArray() || children.empty()) return false;
    Json::Value world, ctx;
    world["frameId"] = children[0]["frame"]["id"];
    world["worldName"] = "kivo";
    if (!b.call("Page.createIsolatedWorld", world, &ctx, sessionId_)) return false;
    params["contextId"] = ctx["executionContextId"];
  }
  Json::Value result;
  if (!b.call("Runtime.evaluate", params, &result, sessionId_)) return false;
  if (result.isMember("exceptionDetails")) return false;
  const Json::Value& v = result["result"]["value"];
  if (retVal != nullptr) {
    if (v.isString()) {
      *retVal = v.asString();
    } else if (v.isNull()) {
      retVal->clear();
    } else {
      Json::StreamWriterBuilder w;
      w["indentation"] = "";
      *retVal = Json::writeString(w, v);
    }
  }
  return true;
}

bool WebViewDelegate::resizeView(int x, int y, int width, int height) {
  if (host_ == nullptr || width <= 0 || height <= 0) return false;
  auto& b = host_->browser();
  if (host_->headless()) {
    Json::Value p;
    p["width"] = width;
    p["height"] = height;
    p["deviceScaleFactor"] = 1;
    p["mobile"] = false;
    return b.call("Emulation.setDeviceMetricsOverride", p, nullptr, sessionId_);
  }
  Json::Value p, w;
  p["targetId"] = targetId_;
  if (!b.call("Browser.getWindowForTarget", p, &w)) return false;
  Json::Value s;
  s["windowId"] = w["windowId"];
  s["bounds"]["left"] = x;
  s["bounds"]["top"] = y;
  s["bounds"]["width"] = width;
  s["bounds"]["height"] = height;
  return b.call("Browser.setWindowBounds", s, nullptr);
}

bool WebViewDelegate::closeWindow(bool asUser) {
  if (host_ == nullptr) return false;
  auto& b = host_->browser();
  if (asUser) {
    Json::Value gesture;
    gesture["expression"] = "0";
    gesture["userGesture"] = true;
    if (!b.call("Runtime.evaluate", gesture, nullptr, sessionId_)) return false;
  }
  // Not waited for: the answer comes once the page's question is settled.
  return b.send("Page.close", Json::objectValue, sessionId_);
}

bool WebViewDelegate::captureScreenshot(const std::string& pngPath) {
  if (host_ == nullptr) return false;
  Json::Value p, r;
  p["format"] = "png";
  // A page behind another target gets no new frames in a headless browser: bring it forward first.
  Json::Value front;
  (void)host_->browser().call("Page.bringToFront", Json::Value(Json::objectValue), &front, sessionId_);
  if (!host_->browser().call("Page.captureScreenshot", p, &r, sessionId_)) return false;
  std::string png;
  const std::string b64 = r["data"].asString();
  if (b64.empty() || !KivoUtils::StringUtils::DecodeBase64Data(b64.c_str(), 1, png)) return false;
  int fd = ::open(pngPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t off = 0;
  while (off < png.size()) {
    ssize_t n = ::write(fd, png.data() + off, png.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  bool ok = off == png.size() && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  return ok;
}

bool WebViewDelegate::setWindowIcon(const std::string& png) {
  if (host_ == nullptr || png.empty() || png.size() > KivoUtils::UIUtils::kMaxIconBytes) return false;
  const std::string url = KivoUtils::UIUtils::PngDataUrl(png);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    windowIcon_ = url;
  }
  return applyWindowIcon(url);
}

bool WebViewDelegate::applyWindowIcon(const std::string& dataUrl) {
  auto* host = host_;
  if (host == nullptr) return false;
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  // One link of the host's own; the browser shows the page's icon as its window's icon.
  Json::Value params;
  params["expression"] =
      "(function (u) { var l = document.getElementById('kivo-window-icon');"
      " if (!l) { l = document.createElement('link'); l.id = 'kivo-window-icon'; l.rel = 'icon';"
      " l.type = 'image/png'; (document.head || document.documentElement).appendChild(l); }"
      " if (l.getAttribute('href') !== u) l.setAttribute('href', u); })(" +
      Json::writeString(writer, Json::Value(dataUrl)) + ")";
  return host->browser().send("Runtime.evaluate", params, sessionId_);
}

// The close guard's report and the page's question before it unloads may come in either order; the
// pair is a close. Both arrive on the browser's reader thread.
void WebViewDelegate::onCloseGuard() {
  if (ownNavigations_ > 0) return;
  bool answer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    answer = questionOpen_;
    questionOpen_ = false;
    closeReported_ = !answer;
  }
  if (answer) refuseClose();
}

void WebViewDelegate::onBeforeUnloadQuestion() {
  auto* host = host_;
  if (host == nullptr) return;
  if (ownNavigations_ > 0) {
    // Our own load (setUrl): it goes on.
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closeReported_ = false;
    }
    Json::Value answer;
    answer["accept"] = true;
    host->browser().send("Page.handleJavaScriptDialog", answer, sessionId_);
    return;
  }
  bool close;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    close = closeReported_;
    closeReported_ = false;
    // Without the guard's report it is the page's own question, left to the user, unless the
    // report follows.
    questionOpen_ = !close;
  }
  if (close) refuseClose();
}

void WebViewDelegate::refuseClose() {
  auto* host = host_;
  if (host == nullptr) return;
  Json::Value answer;
  answer["accept"] = false;
  host->browser().send("Page.handleJavaScriptDialog", answer, sessionId_);
  auto cb = initData.closeRequestCallbackFnPtr;
  void* ctx = initData.callbackContext;
  if (cb != nullptr) host->loop().post([cb, ctx] { cb(ctx); });
}

bool WebViewDelegate::isPageDocument(const Request& r, std::string* pageUrl) {
  std::lock_guard<std::mutex> lock(mutex_);
  const bool page = r.type == "Document" && !r.frameId.empty() && r.frameId == mainFrameId_;
  // A resource or a child frame names the view's page; before any page loaded, its own document.
  *pageUrl = page || mainFrameUrl_.empty() ? r.documentUrl : mainFrameUrl_;
  return page;
}

void WebViewDelegate::reportFailure(int kind, const Request& r, int code) {
  auto* host = host_;
  if (host == nullptr || r.url.empty()) return;
  void* ctx = initData.callbackContext;
  std::string pageUrl;
  const bool page = isPageDocument(r, &pageUrl);
  const std::string failingUrl = r.url;
  if (page && code != kErrorCancelled) {
    auto cb = initData.loadErrorCallbackFnPtr;
    if (cb == nullptr) return;
    host->loop().post([cb, kind, failingUrl, code, ctx] { cb(kind, failingUrl, code, ctx); });
  } else {
    // A resource or a child frame of the page, or a page load that was given up: a warning only.
    auto cb = initData.loadWarningCallbackFnPtr;
    if (cb == nullptr) return;
    host->loop().post([cb, kind, pageUrl, failingUrl, code, ctx] {
      cb(kind, pageUrl, failingUrl, code, ctx);
    });
  }
}

void WebViewDelegate::reportHttpStatus(const Request& r, const std::string& responseUrl, int status) {
  auto* host = host_;
  if (host == nullptr || responseUrl.empty()) return;
  void* ctx = initData.callbackContext;
  std::string pageUrl;
  if (!isPageDocument(r, &pageUrl)) {
    auto cb = initData.loadWarningCallbackFnPtr;
    if (cb == nullptr) return;
    host->loop().post([cb, pageUrl, responseUrl, status, ctx] {
      cb(kLoadKindOther, pageUrl, responseUrl, status, ctx);
    });
  } else {
    auto cb = initData.loadErrorCallbackFnPtr;
    if (cb == nullptr) return;
    host->loop().post([cb, responseUrl, status, ctx] {
      cb(kLoadKindOther, responseUrl, status, ctx);
    });
  }
}

// Runs on the browser's reader thread: it never waits for an answer of the browser.
void WebViewDelegate::onEvent(const std::string& method, const Json::Value& p) {
  auto* host = host_;
  if (host == nullptr) return;
  if (method == "Network.requestWillBeSent") {
    const std::string url = p["request"]["url"].asString();
    if (isBridgeUrl(url) || isBrowserIconRequest(url, p["type"].asString())) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (requests_.size() >= kMaxTrackedRequests) requests_.erase(requests_.begin());
    requests_[p["requestId"].asString()] = {url, p["documentURL"].asString(), p["type"].asString(),
                                            p["frameId"].asString()};
  } else if (method == "Network.responseReceived") {
    int status = p["response"]["status"].asInt();
    Request r;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = requests_.find(p["requestId"].asString());
      if (it == requests_.end()) return;
      r = it->second;
    }
    if (status >= 401) reportHttpStatus(r, p["response"]["url"].asString(), status);
  } else if (method == "Network.loadingFailed") {
    Request r;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = requests_.find(p["requestId"].asString());
      if (it == requests_.end()) return;
      r = it->second;
      requests_.erase(it);
    }
    // A failing HTTP status was reported with its own code when the response came.
    if (p["errorText"].asString() == "net::ERR_HTTP_RESPONSE_CODE_FAILURE") return;
    int kind, code;
    MapNetworkError(p["errorText"].asString(), p["canceled"].asBool(), &kind, &code);
    reportFailure(kind, r, code);
  } else if (method == "Network.loadingFinished") {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.erase(p["requestId"].asString());
  } else if (method == "Page.frameNavigated") {
    const Json::Value& f = p["frame"];
    // A child frame's address is its page's business: only the view's own frame completes a load.
    if (!f["parentId"].asString().empty()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    closeReported_ = false;  // a new document: a report of the last one answers no question
    mainFrameId_ = f["id"].asString();
    // An error page stands in for an address that failed; it completes nothing. Nor does a
    // document before the view asked for any (the window's start page loaded again by the browser).
    mainFrameUrl_ = f.isMember("unreachableUrl") || !firstLoadAsked_ ? "" : f["url"].asString();
    // A document after the window's start page (not that page loaded again, unless the view asked
    // for it): its paint ends the hold on input (the last one, when a page moved on before it painted).
    const bool start = f["url"].asString() == startUrl_;
    if (inputHeld_ && firstLoadAsked_ && (!start || firstLoadIsStart_)) firstLoader_ = f["loaderId"].asString();
  } else if (method == "Page.lifecycleEvent") {
    const std::string name = p["name"].asString();
    // Its paint, not its load: a document that has loaded but not painted yet takes no key, and
    // the browser would take each one (a zoom there is the page's site's for the whole run).
    if (!inputHeld_ || name != "firstPaint") return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (firstLoader_.empty() || p["loaderId"].asString() != firstLoader_) return;
    }
    holdInput(false);
  } else if (method == "Page.domContentEventFired") {
    // A new document of the view: it gets the window's icon too.
    std::string icon;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      icon = windowIcon_;
    }
    if (!icon.empty()) applyWindowIcon(icon);
  } else if (method == "Page.frameStoppedLoading") {
    std::string url;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (p["frameId"].asString() != mainFrameId_ || mainFrameUrl_.empty()) return;
      url = mainFrameUrl_;
    }
    auto cb = initData.loadCompleteCallbackFnPtr;
    void* ctx = initData.callbackContext;
    if (cb != nullptr) host->loop().post([cb, url, ctx] { cb(url, ctx); });
  } else if (method == "Page.frameDetached") {
    std::lock_guard<std::mutex> lock(mutex_);
    if (p["frameId"].asString() == mainFrameId_) mainFrameUrl_.clear();
  } else if (method == "Page.javascriptDialogOpening") {
    // Only the close guard's question is ours to answer; other dialogs are the page's.
    if (!initData.guardClose || p["type"].asString() != "beforeunload") return;
    onBeforeUnloadQuestion();
  } else if (method == "Runtime.bindingCalled") {
    if (initData.guardClose && p["name"].asString() == kCloseGuardBinding) onCloseGuard();
  } else if (method == "Page.javascriptDialogClosed") {
    std::lock_guard<std::mutex> lock(mutex_);
    closeReported_ = false;
    questionOpen_ = false;
  } else if (method == "Page.windowOpen") {
    // A window the host opens from this page (WebViewHost::openWindow) is its own business.
    if (host->isOwnWindowName(p["windowName"].asString())) return;
    // New windows never open here: the address goes to the default browser (http and https only),
    // at most once per interval, so that a page cannot start the browser without end.
    std::string url = p["url"].asString();
    bool forward;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const auto now = clock_->now();
      forward = !lastWindowOpen_ || now - *lastWindowOpen_ >= kWindowOpenInterval;
      if (forward) lastWindowOpen_ = now;
    }
    if (!forward) {
      writeAddressLog(kivo::LOG_WARN, "Dropped a new window of the page (one per second at most)", url);
      return;
    }
    host->loop().post([url] { KivoUtils::ProcessUtils::OpenURL(url, false); });
  } else if (method == "Target.attachedToTarget") {
    // A frame (or worker) of the page that runs apart, held at its start: a frame gets the bridge
    // script (its page events are not needed), then it goes on.
    const std::string child = p["sessionId"].asString();
    if (child.empty()) return;
    auto& b = host->browser();
    if (p["targetInfo"]["type"].asString() == "iframe") {
      Json::Value script;
      script["source"] = bridgeScript_;
      b.send("Page.enable", Json::objectValue, child);
      b.send("Page.addScriptToEvaluateOnNewDocument", script, child);
    }
    b.send("Runtime.runIfWaitingForDebugger", Json::objectValue, child);
  } else if (method == "Fetch.requestPaused") {
    Json::Value c;
    c["requestId"] = p["requestId"];
    host->browser().send("Fetch.continueRequest", c, sessionId_);
  } else if (method == "Fetch.authRequired") {
    Json::Value c;
    c["requestId"] = p["requestId"];
    std::string user, password;
    bool isProxy = p["authChallenge"]["source"].asString() == "Proxy";
    if (!isProxy) {
      c["authChallengeResponse"]["response"] = "Default";  // a site's own challenge: the browser's
    } else {
      int answers;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        answers = ++proxyAnswers_[p["requestId"].asString()];
        if (proxyAnswers_.size() > kMaxTrackedRequests) proxyAnswers_.erase(proxyAnswers_.begin());
      }
      if (answers <= kMaxProxyAnswersPerRequest &&
          HTMLViewProxyManager::currentCredentials(&user, &password)) {
        c["authChallengeResponse"]["response"] = "ProvideCredentials";
        c["authChallengeResponse"]["username"] = user;
        c["authChallengeResponse"]["password"] = password;
      } else {
        c["authChallengeResponse"]["response"] = "CancelAuth";
      }
    }
    host->browser().send("Fetch.continueWithAuth", c, sessionId_);
  }
}

}  // namespace kivo::webview
