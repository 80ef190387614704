#include "webview/WebViewHost.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <random>

#include <strings.h>

#include <json/writer.h>

#include "KivoUtils/LogEntry.h"
#include "WebViewDelegate.h"

namespace kivo::webview {
namespace {

// The isolated world our windows are opened from: the page's own scripts (a replaced window.open)
// play no part.
constexpr const char* kOpenerWorld = "kivo-window-opener";
// The bound of each command of a window's opening from a page. A page whose own load waits (for a
// decision, for credentials) answers nothing until then: another window is tried.
constexpr std::chrono::milliseconds kOpenCallWait{2000};

bool IsDeveloperToolsAddress(const std::string& url) {
  return url.size() >= 11 && ::strncasecmp(url.c_str(), "devtools://", 11) == 0;
}

std::string randomWindowNamePrefix() {
  std::random_device random;
  char text[40];
  std::snprintf(text, sizeof text, "kivo-window-%08x%08x-", random(), random());
  return text;
}

}  // namespace

WebViewHost::WebViewHost(UILoop& loop, BrowserOptions options)
    : loop_(loop),
      options_(std::move(options)),
      browser_(std::make_unique<Browser>(options_)),
      windowNamePrefix_(randomWindowNamePrefix()) {}

bool WebViewHost::isOwnWindowName(const std::string& name) const {
  return name.size() > windowNamePrefix_.size() && name.compare(0, windowNamePrefix_.size(), windowNamePrefix_) == 0;
}

WebViewHost::~WebViewHost() { stop(); }

bool WebViewHost::start() {
  std::lock_guard<std::mutex> life(lifeMutex_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (started_) return browser_->running();
  }
  const auto fail = [this](const std::string& why, const StartFailure& facts) {
    std::lock_guard<std::mutex> lock(mutex_);
    failure_ = why;
    failureFacts_ = facts;
    return false;
  };
  const auto facts = [this](StartFailureKind kind) {
    StartFailure facts;
    facts.kind = kind;
    facts.program = options_.executable;
    return facts;
  };
  if (!server_.start()) return fail("the page server could not start on 127.0.0.1", facts(StartFailureKind::PageServer));
  if (!browser_->start()) {
    server_.stop();
    return fail(browser_->startFailure(), browser_->startFailureFacts());
  }
  // The pages' requests come from the browser's account.
  server_.allowPeerUser(browser_->userId());
  denyDownloads();
  const bool answered = setTokenCookie() && watchTargets();
  if (browser_->startCancelled()) {
    browser_->stop();
    server_.stop();
    return fail("the browser's start was cancelled", facts(StartFailureKind::Cancelled));
  }
  if (!answered) {
    browser_->stop();
    server_.stop();
    // Its window closed as it started (the user's close ends the browser with its last window).
    if (browser_->endedOnItsOwn()) {
      return fail("the browser's window was closed as it started", facts(StartFailureKind::WindowClosed));
    }
    return fail("the browser " + options_.executable + " stopped answering as it started",
                facts(StartFailureKind::StoppedAnswering));
  }
  std::lock_guard<std::mutex> lock(mutex_);
  started_ = true;
  failure_.clear();
  failureFacts_ = {};
  return true;
}

std::string WebViewHost::startFailure() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return failure_;
}

StartFailure WebViewHost::startFailureFacts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return failureFacts_;
}

bool WebViewHost::setTokenCookie() {
  // The token travels only over the pipe: never in a URL or on a command line.
  Json::Value cookie;
  cookie["name"] = kTokenCookie;
  cookie["value"] = server_.token();
  cookie["url"] = server_.origin() + "/";
  cookie["httpOnly"] = true;
  cookie["secure"] = false;
  cookie["sameSite"] = "Strict";
  // Not a session cookie: the browser drops those when its last page closes, and a later view
  // would be refused. It lives in the private profile, which goes with the browser.
  cookie["expires"] = static_cast<double>(std::time(nullptr) + 24 * 3600);
  Json::Value params;
  params["cookies"].append(cookie);
  return browser_->call("Storage.setCookies", params, nullptr);
}

void WebViewHost::denyDownloads() {
  // The profile forbids downloads already; the browser is told as well, for every page it shows.
  Json::Value deny;
  deny["behavior"] = "deny";
  if (!browser_->call("Browser.setDownloadBehavior", deny, nullptr)) {
    KivoUtils::LogMessage(nullptr, "WebView", kivo::LOG_WARN, "%s", "The browser did not take the refusal of downloads");
  }
}

bool WebViewHost::watchTargets() {
  // The pages the browser started with (its first window) are ours; they are known before the
  // browser reports new targets, so that every page reported after that is known by its opening.
  Json::Value targets;
  if (!browser_->call("Target.getTargets", Json::objectValue, &targets)) return false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& t : targets["targetInfos"]) {
      if (t["type"].asString() != "page") continue;
      known_.insert(t["targetId"].asString());
      if (firstTarget_.empty()) firstTarget_ = t["targetId"].asString();
    }
  }
  browser_->setEventHandler("", [this](const std::string& m, const Json::Value& p) { onBrowserEvent(m, p); });
  Json::Value discover;
  discover["discover"] = true;
  return browser_->call("Target.setDiscoverTargets", discover, nullptr);
}

void WebViewHost::stop() {
  std::lock_guard<std::mutex> life(lifeMutex_);
  browser_->stop();
  server_.stop();
  std::lock_guard<std::mutex> lock(mutex_);
  started_ = false;
}

void WebViewHost::onBrowserEvent(const std::string& method, const Json::Value& params) {
  if (method == "Target.targetDestroyed" || method == "Target.detachedFromTarget" ||
      (method == "Target.targetCrashed")) {
    const std::string target = params["targetId"].asString();
    std::function<void()> gone;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The first window went away, not by closePage (which forgets it first): its user closed it.
      // Its session's end comes first, then the target's; a crash ends neither.
      if (method != "Target.targetCrashed" && target == firstTarget_ && known_.count(target) != 0) {
        firstWindowClosed_ = true;
      }
      // A window that is gone opens no other.
      if (method == "Target.targetDestroyed") {
        ourTargets_.erase(std::remove_if(ourTargets_.begin(), ourTargets_.end(),
                                         [&](const auto& t) { return t.first == target; }),
                          ourTargets_.end());
        known_.erase(target);
      }
      auto it = watched_.find(target);
      if (it == watched_.end()) return;
      gone = std::move(it->second);
      watched_.erase(it);
    }
    if (gone) gone();
    return;
  }
  if (method == "Target.attachedToTarget") {
    holdOpenedWindow(params);
    return;
  }
  if (method != "Target.targetCreated") return;
  const Json::Value& info = params["targetInfo"];
  const std::string target = info["targetId"].asString();
  const std::string url = info["url"].asString();
  if (IsDeveloperToolsAddress(url)) {
    // The developer tools' window (a target of its own kind), unless they are allowed.
    if (options_.developerTools) return;
    WriteWebViewAddressLog(kivo::LOG_WARN, "Closed the browser's developer tools", url);
    Json::Value closing;
    closing["targetId"] = target;
    browser_->send("Target.closeTarget", closing);
    return;
  }
  if (info["type"].asString() != "page") return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (known_.count(target) != 0) return;
    // Headless, every empty page made meanwhile stays: none of them is a window.
    const bool asked = isAskedWindow(info);
    if ((asked && options_.headless) || (openedTarget_.empty() && (asked || isOpenedWindow(info)))) {
      known_.insert(target);
      if (openedTarget_.empty()) openedTarget_ = target;
      openCv_.notify_all();
      return;
    }
  }
  // Every other page never stays: a page's own new window (its address went to the default browser
  // through the opener's Page.windowOpen), a window asked for that came too late, and a window the
  // installer did not open at all (the browser's new window or tab for Ctrl+N or Ctrl+T, with its
  // tab strip and address bar).
  WriteWebViewAddressLog(kivo::LOG_WARN, "Closed a window the installer did not open", url);
  Json::Value closing;
  closing["targetId"] = target;
  browser_->send("Target.closeTarget", closing);
}

bool WebViewHost::isAskedWindow(const Json::Value& info) const {
  // The window that openWindow awaits: known by its address (asked for by the browser's program,
  // an address with this run's random window name in it; headless, the empty page of a target it
  // makes itself) or by the page of ours that opened it.
  const std::string opener = info["openerId"].isString() ? info["openerId"].asString() : "";
  return !awaitedAddress_.empty() && info["url"].asString() == awaitedAddress_ && opener.empty();
}

bool WebViewHost::isOpenedWindow(const Json::Value& info) const {
  const std::string opener = info["openerId"].isString() ? info["openerId"].asString() : "";
  return !awaitedOpener_.empty() && opener == awaitedOpener_;
}

void WebViewHost::holdOpenedWindow(const Json::Value& params) {
  const Json::Value& info = params["targetInfo"];
  const std::string target = info["targetId"].asString();
  const std::string session = params["sessionId"].asString();
  if (target.empty() || session.empty() || info["type"].asString() != "page") return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the window being opened, with a display, once: its report may come before or after
    // its session's.
    if (!attachingOpened_ || !openedSession_.empty()) return;
    if (target != openedTarget_ && !(openedTarget_.empty() && known_.count(target) == 0 &&
                                     (isAskedWindow(info) || isOpenedWindow(info)))) {
      return;
    }
    known_.insert(target);
    openedTarget_ = target;
    openedSession_ = session;
  }
  Json::Value ignore;
  ignore["ignore"] = true;
  browser_->send("Input.setIgnoreInputEvents", ignore, session);
  openCv_.notify_all();
}

bool WebViewHost::beginOpening() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    openedTarget_.clear();
    openedSession_.clear();
    attachingOpened_ = true;
  }
  // A new window has the keyboard as soon as it maps, well before anyone waiting for it could
  // attach a view to it: the browser attaches it as it makes it (its first page is not held
  // back), and its input is held from its first session on (holdOpenedWindow) until the view that
  // takes it lets it go. A browser's key pressed in its first moment reaches neither the browser
  // nor the window's first document (a zoom or reload there would be the opener site's).
  Json::Value attach;
  attach["autoAttach"] = true;
  attach["waitForDebuggerOnStart"] = false;
  attach["flatten"] = true;
  Json::Value pages;
  pages["type"] = "page";
  pages["exclude"] = false;
  attach["filter"].append(pages);
  return browser_->call("Target.setAutoAttach", attach, nullptr, "", kOpenCallWait);
}

bool WebViewHost::endOpening(bool asked, std::string* target, std::string* session) {
  bool unattached;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (asked) openCv_.wait_for(lock, kWindowOpenWait, [&] { return !openedSession_.empty(); });
    *target = openedTarget_;
    *session = openedSession_;
    awaitedOpener_.clear();
    awaitedAddress_.clear();
    openedTarget_.clear();
    openedSession_.clear();
    attachingOpened_ = false;
    unattached = session->empty() && !target->empty();
  }
  // Pages made later are attached by no one but those who ask (the sessions made meanwhile stay).
  Json::Value off;
  off["autoAttach"] = false;
  off["waitForDebuggerOnStart"] = false;
  (void)browser_->call("Target.setAutoAttach", off, nullptr, "", kOpenCallWait);
  if (!unattached) return !target->empty();
  // A window that came without its session in time is not one of ours: it goes.
  closePage(*target);
  target->clear();
  return false;
}

bool WebViewHost::openPage(std::string* targetId, std::string* sessionId) {
  std::string target;
  bool first = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    first = !initialClaimed_;
    initialClaimed_ = true;
  }
  if (first) {
    // The first view takes the window the browser started with; once its user closed it, none
    // opens in its place. A window the browser no longer lists was closed, even when the browser
    // has not reported it yet.
    Json::Value targets;
    const bool listed = browser_->call("Target.getTargets", Json::objectValue, &targets);
    if (firstWindowClosed()) return false;
    if (listed) {
      std::string firstTarget;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        firstTarget = firstTarget_;
      }
      bool firstListed = false;
      for (const auto& t : targets["targetInfos"]) {
        if (t["type"].asString() != "page") continue;
        firstListed = firstListed || t["targetId"].asString() == firstTarget;
        if (target.empty() && !t["attached"].asBool()) target = t["targetId"].asString();
      }
      if (!firstTarget.empty() && !firstListed) {
        std::lock_guard<std::mutex> lock(mutex_);
        firstWindowClosed_ = true;
        return false;
      }
    }
  }
  if (target.empty()) return openWindow(targetId, sessionId);
  Json::Value attach, attached;
  attach["targetId"] = target;
  attach["flatten"] = true;
  if (!browser_->call("Target.attachToTarget", attach, &attached)) return false;
  const std::string session = attached["sessionId"].asString();
  if (session.empty()) return false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ourTargets_.emplace_back(target, session);
  }
  *targetId = target;
  *sessionId = session;
  return true;
}

bool WebViewHost::firstWindowClosed() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (firstWindowClosed_) return true;
  }
  return !browser_->running() && browser_->endedOnItsOwn();
}

bool WebViewHost::openWindow(std::string* targetId, std::string* sessionId, int width, int height) {
  std::string target;
  if (options_.headless) {
    // No windows at all: a new target, known by its empty page while it is made (the browser
    // reports it before it answers).
    std::lock_guard<std::mutex> opening(openMutex_);
    Json::Value params, result;
    params["url"] = "about:blank";
    {
      std::lock_guard<std::mutex> lock(mutex_);
      awaitedAddress_ = "about:blank";
      openedTarget_.clear();
    }
    const bool made = browser_->call("Target.createTarget", params, &result);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      awaitedAddress_.clear();
      openedTarget_.clear();
      if (made) known_.insert(result["targetId"].asString());
    }
    if (!made) return false;
    target = result["targetId"].asString();
  } else {
    // A new target of the browser's own (Target.createTarget) would open as a tab of a browser
    // window, with its tab strip, address bar and menu: a popup of an application window is an
    // application window of the same name instead. Any of our windows can open it.
    std::lock_guard<std::mutex> opening(openMutex_);
    std::vector<std::pair<std::string, std::string>> openers;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      openers = ourTargets_;
    }
    std::string session;
    for (const auto& [opener, openerSession] : openers) {
      target = openPopupFrom(opener, openerSession, width, height, &session);
      if (!target.empty()) break;
    }
    // None of them could (none is left, or each one's load waits): the browser's own program asks
    // the browser for one more application window, as its first one was made.
    if (target.empty()) target = openApplicationWindow(width, height, &session);
    if (target.empty()) return false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ourTargets_.emplace_back(target, session);
    }
    *targetId = target;
    *sessionId = session;
    return true;
  }
  Json::Value attach, attached;
  attach["targetId"] = target;
  attach["flatten"] = true;
  const bool ok = browser_->call("Target.attachToTarget", attach, &attached);
  const std::string session = attached["sessionId"].asString();
  if (!ok || session.empty()) {
    closePage(target);
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ourTargets_.emplace_back(target, session);
  }
  *targetId = target;
  *sessionId = session;
  return true;
}

bool WebViewHost::hasWindow() {
  Json::Value targets;
  if (!browser_->call("Target.getTargets", Json::objectValue, &targets, "", kOpenCallWait)) return false;
  for (const auto& t : targets["targetInfos"]) {
    if (t["type"].asString() == "page") return true;
  }
  return false;
}

std::string WebViewHost::openApplicationWindow(int width, int height, std::string* session) {
  // A browser whose last window closed is ending: its program, started again, would find no browser
  // to hand the request to and become one of its own, with an empty window that nobody asked for.
  if (!hasWindow()) {
    KivoUtils::LogMessage(nullptr, "WebView", kivo::LOG_WARN, "%s",
                          "The browser has no window left: no new window is asked of it");
    return "";
  }
  std::string address;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The address the window is known by; its name (the instance of its class) is the first
    // window's, from the address's path.
    address = std::string("data:") + kWindowInstanceName + "?,#" + windowNamePrefix_ + std::to_string(++windowCount_);
    awaitedAddress_ = address;
  }
  const bool attaching = beginOpening();
  const bool asked = attaching && browser_->openApplicationWindow(address);
  std::string target;
  if (!endOpening(asked, &target, session) || width <= 0 || height <= 0) return target;
  Json::Value p, w;
  p["targetId"] = target;
  if (browser_->call("Browser.getWindowForTarget", p, &w, "", kOpenCallWait)) {
    Json::Value bounds;
    bounds["windowId"] = w["windowId"];
    bounds["bounds"]["width"] = std::max(width, 100);
    bounds["bounds"]["height"] = std::max(height, 100);
    (void)browser_->call("Browser.setWindowBounds", bounds, nullptr, "", kOpenCallWait);
  }
  return target;
}

std::string WebViewHost::openPopupFrom(const std::string& opener, const std::string& openerSession, int width,
                                       int height, std::string* session) {
  Browser& b = *browser_;
  if (width <= 0 || height <= 0) {
    // As large as the window it is opened from.
    Json::Value p, w;
    p["targetId"] = opener;
    if (!b.call("Browser.getWindowForTarget", p, &w, "", kOpenCallWait)) return "";
    width = w["bounds"]["width"].asInt();
    height = w["bounds"]["height"].asInt();
  }
  Json::Value tree, world, context;
  if (!b.call("Page.getFrameTree", Json::objectValue, &tree, openerSession, kOpenCallWait)) return "";
  world["frameId"] = tree["frameTree"]["frame"]["id"];
  world["worldName"] = kOpenerWorld;
  if (!b.call("Page.createIsolatedWorld", world, &context, openerSession, kOpenCallWait)) return "";
  std::string name;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    name = windowNamePrefix_ + std::to_string(++windowCount_);
    awaitedOpener_ = opener;
  }
  // No opener for the new page: it cannot reach the page that opened it.
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  const std::string features = "popup,noopener,width=" + std::to_string(std::max(width, 100)) +
                               ",height=" + std::to_string(std::max(height, 100));
  Json::Value open;
  open["expression"] = "void window.open('about:blank', " + Json::writeString(writer, Json::Value(name)) + ", " +
                       Json::writeString(writer, Json::Value(features)) + ")";
  open["contextId"] = context["executionContextId"];
  open["userGesture"] = true;  // a popup needs the user's gesture
  const bool attaching = beginOpening();
  const bool asked = attaching && b.call("Runtime.evaluate", open, nullptr, openerSession, kOpenCallWait) && b.running();
  std::string target;
  (void)endOpening(asked, &target, session);
  return target;
}

void WebViewHost::watchTarget(const std::string& targetId, std::function<void()> gone) {
  std::lock_guard<std::mutex> lock(mutex_);
  watched_[targetId] = std::move(gone);
}

bool WebViewHost::restartBrowser() {
  std::lock_guard<std::mutex> life(lifeMutex_);
  {
    // The old browser's last events find nothing of ours to report.
    std::lock_guard<std::mutex> lock(mutex_);
    ourTargets_.clear();
    known_.clear();
    watched_.clear();
    initialClaimed_ = false;
    firstTarget_.clear();
    firstWindowClosed_ = false;
    started_ = false;
  }
  browser_->stop();
  if (!browser_->start()) return false;
  // It may run under another account than the browser before it (the console user may be gone).
  server_.allowPeerUser(browser_->userId());
  denyDownloads();
  if (!setTokenCookie() || !watchTargets()) {
    browser_->stop();
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  started_ = true;
  return true;
}

void WebViewHost::closePage(const std::string& targetId) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ourTargets_.erase(std::remove_if(ourTargets_.begin(), ourTargets_.end(),
                                     [&](const auto& t) { return t.first == targetId; }),
                      ourTargets_.end());
    known_.erase(targetId);
    watched_.erase(targetId);
  }
  Json::Value params;
  params["targetId"] = targetId;
  browser_->call("Target.closeTarget", params, nullptr, "", std::chrono::milliseconds(5000));
}

}  // namespace kivo::webview
