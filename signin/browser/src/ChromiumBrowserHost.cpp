#include "signin/browser/ChromiumBrowserHost.h"

#include <algorithm>
#include <cctype>

#include <json/writer.h>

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

ChromiumBrowserHost::ChromiumBrowserHost(webview::WebViewHost& host) : host_(host) {}

ChromiumBrowserHost::~ChromiumBrowserHost() {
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
  return b.call("Page.addScriptToEvaluateOnNewDocument", script, nullptr, sessionId_) &&
         b.call("Page.setLifecycleEventsEnabled", lifecycle, nullptr, sessionId_) &&
         b.call("Network.enable", network, nullptr, sessionId_) && b.call("Fetch.enable", fetch, nullptr, sessionId_);
}

bool ChromiumBrowserHost::Evaluate(const std::string& expression, std::string* value) {
  Json::Value p, result;
  p["expression"] = expression;
  p["returnByValue"] = true;
  if (!host_.browser().call("Runtime.evaluate", p, &result, sessionId_) || result.isMember("exceptionDetails")) {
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
  if (host_.headless()) {
    Json::Value p;
    p["width"] = static_cast<int>(frame_->width);
    p["height"] = static_cast<int>(frame_->height);
    p["deviceScaleFactor"] = 1;
    p["mobile"] = false;
    b.call("Emulation.setDeviceMetricsOverride", p, nullptr, sessionId_);
    return;
  }
  Json::Value p, w;
  p["targetId"] = targetId_;
  if (!b.call("Browser.getWindowForTarget", p, &w)) return;
  Json::Value s;
  s["windowId"] = w["windowId"];
  s["bounds"]["left"] = static_cast<int>(frame_->x);
  s["bounds"]["top"] = static_cast<int>(frame_->y);
  s["bounds"]["width"] = static_cast<int>(frame_->width);
  s["bounds"]["height"] = static_cast<int>(frame_->height);
  b.call("Browser.setWindowBounds", s, nullptr);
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
}

void ChromiumBrowserHost::CreateSpinnerView(const std::string& url) {
  if (!spinnerTargetId_.empty() || url.empty()) return;
  webview::Browser& b = host_.browser();
  Json::Value p, created, attach, attached;
  p["url"] = url;
  p["background"] = true;
  if (!b.call("Target.createTarget", p, &created)) return;
  spinnerTargetId_ = created["targetId"].asString();
  attach["targetId"] = spinnerTargetId_;
  attach["flatten"] = true;
  if (b.call("Target.attachToTarget", attach, &attached)) spinnerSessionId_ = attached["sessionId"].asString();
}

void ChromiumBrowserHost::ShowSpinner(const std::string& url) {
  if (spinnerSessionId_.empty()) return;
  Json::Value p;
  p["url"] = url;
  host_.browser().send("Page.navigate", p, spinnerSessionId_);
  host_.browser().send("Page.bringToFront", Json::objectValue, spinnerSessionId_);
}

void ChromiumBrowserHost::HideSpinner() {
  if (closed_) return;
  host_.browser().send("Page.bringToFront", Json::objectValue, sessionId_);
}

CredentialsAnswer ChromiumBrowserHost::RunCredentialsDialog(const CredentialsDialog& dialog) {
  return prompt_ ? prompt_(dialog) : CredentialsAnswer{};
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
  } else if (method == "Page.windowOpen") {
    // A page asks for a new window: the policy decides (the host closes the window itself).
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
    host_.loop().post([weak, b, requestId, sessionId, status] {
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
  host_.loop().post([weak, b, requestId, sessionId, url] {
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
  if (challenge["source"].asString() != "Proxy") {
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
  host_.loop().post([weak, b, requestId, sessionId, request] {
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
    } else if (decision.disposition == AuthDisposition::UseCredential) {
      answer["response"] = "CancelAuth";  // no credential: the server's refusal is shown
    } else {
      answer["response"] = "Default";
    }
    b->send("Fetch.continueWithAuth", p, sessionId);
  });
}

}  // namespace kivo::signin_browser
