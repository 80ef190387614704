#include "webview/WebViewHost.h"

#include <ctime>

namespace kivo::webview {

WebViewHost::WebViewHost(UILoop& loop, BrowserOptions options)
    : loop_(loop), options_(std::move(options)), browser_(std::make_unique<Browser>(options_)) {}

WebViewHost::~WebViewHost() { stop(); }

bool WebViewHost::start() {
  std::lock_guard<std::mutex> life(lifeMutex_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (started_) return browser_->running();
  }
  const auto fail = [this](const std::string& why) {
    std::lock_guard<std::mutex> lock(mutex_);
    failure_ = why;
    return false;
  };
  if (!server_.start()) return fail("the page server could not start on 127.0.0.1");
  if (!browser_->start()) {
    server_.stop();
    return fail(browser_->startFailure());
  }
  // The pages' requests come from the browser's account.
  server_.allowPeerUser(browser_->userId());
  browser_->setEventHandler("", [this](const std::string& m, const Json::Value& p) {
    onBrowserEvent(m, p);
  });
  Json::Value discover;
  discover["discover"] = true;
  if (!setTokenCookie() ||
      !browser_->call("Target.setDiscoverTargets", discover, nullptr)) {
    browser_->stop();
    server_.stop();
    return fail("the browser " + options_.executable + " stopped answering as it started");
  }
  std::lock_guard<std::mutex> lock(mutex_);
  started_ = true;
  failure_.clear();
  return true;
}

std::string WebViewHost::startFailure() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return failure_;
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
      auto it = watched_.find(target);
      if (it == watched_.end()) return;
      gone = std::move(it->second);
      watched_.erase(it);
    }
    if (gone) gone();
    return;
  }
  // A page that one of ours opened (a new window): it never stays open. Its address went to the
  // default browser through the opener's Page.windowOpen.
  if (method != "Target.targetCreated") return;
  const Json::Value& info = params["targetInfo"];
  if (info["type"].asString() != "page" || !info["openerId"].isString()) return;
  bool ours;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ours = ourTargets_.count(info["openerId"].asString()) > 0;
  }
  if (!ours) return;
  Json::Value close;
  close["targetId"] = info["targetId"];
  browser_->send("Target.closeTarget", close);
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
    // The first view takes the window the browser started with.
    Json::Value targets;
    if (browser_->call("Target.getTargets", Json::objectValue, &targets)) {
      for (const auto& t : targets["targetInfos"]) {
        if (t["type"].asString() == "page" && !t["attached"].asBool()) {
          target = t["targetId"].asString();
          break;
        }
      }
    }
  }
  if (target.empty()) {
    Json::Value params, result;
    params["url"] = "about:blank";
    if (!browser_->call("Target.createTarget", params, &result)) return false;
    target = result["targetId"].asString();
  }
  Json::Value attach, attached;
  attach["targetId"] = target;
  attach["flatten"] = true;
  if (!browser_->call("Target.attachToTarget", attach, &attached)) return false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ourTargets_.insert(target);
  }
  *targetId = target;
  *sessionId = attached["sessionId"].asString();
  return !sessionId->empty();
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
    watched_.clear();
    initialClaimed_ = false;
    started_ = false;
  }
  browser_->stop();
  if (!browser_->start()) return false;
  // It may run under another account than the browser before it (the console user may be gone).
  server_.allowPeerUser(browser_->userId());
  browser_->setEventHandler("", [this](const std::string& m, const Json::Value& p) {
    onBrowserEvent(m, p);
  });
  Json::Value discover;
  discover["discover"] = true;
  if (!setTokenCookie() || !browser_->call("Target.setDiscoverTargets", discover, nullptr)) {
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
    ourTargets_.erase(targetId);
    watched_.erase(targetId);
  }
  Json::Value params;
  params["targetId"] = targetId;
  browser_->call("Target.closeTarget", params, nullptr, "", std::chrono::milliseconds(5000));
}

}  // namespace kivo::webview
