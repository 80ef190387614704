#pragma once
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <json/value.h>

#include "KivoUtils/WaitClock.h"
#include "webview/HTMLViewProxyManager.h"
#include "webview/HtmlView.h"
#include "webview/WebViewHost.h"

namespace kivo::webview {

// How many times one request's proxy challenge is answered with the stored credentials; a proxy
// that refuses them then ends the load.
inline constexpr int kMaxProxyAnswersPerRequest = 1;

// A page's new windows go to the default browser at most once per this interval per view; the
// others are dropped, so that a page cannot start the browser without end.
inline constexpr std::chrono::seconds kWindowOpenInterval{1};

// Writes a line of the web views' log (SetWebViewLogFunction, else the installer's log) about an
// address: "<what>: <the address, masked>".
void WriteWebViewAddressLog(int level, const std::string& what, const std::string& url);

class WebViewDelegate : public ProxyAuthClient {
 public:
  WebViewDelegate() = default;
  ~WebViewDelegate() override;

  bool createWebView(const HtmlViewInitData& data);
  bool setUrl(const std::string& url);
  bool sendMessageToView(const std::string& name, const std::string& data, uint64_t* receipt);
  bool showView();
  bool hideView();
  void setAuthProxy(const std::string& user, const std::string& password);
  bool deleteWebView();
  bool executeScript(const std::string& script, int index, std::string* retVal);
  bool resizeView(int x, int y, int width, int height);
  bool captureScreenshot(const std::string& pngPath);
  bool closeWindow(bool asUser);
  bool setWindowIcon(const std::string& png);
  bool bringToFront();
  bool isPageListening();

  void proxyCredentialsChanged() override;

 private:
  struct Request {
    std::string url;
    std::string documentUrl;
    std::string type;     // the browser's resource type ("Document", "Image", ...)
    std::string frameId;  // the frame the request is for
  };
  void onEvent(const std::string& method, const Json::Value& params);
  // Whether the request is the document of the view's own frame (not of a child frame); `pageUrl`
  // gets the address of the view's page that a load warning names.
  bool isPageDocument(const Request& r, std::string* pageUrl);
  void reportFailure(int kind, const Request& r, int code);
  void reportHttpStatus(const Request& r, const std::string& responseUrl, int status);
  void updateInterception();
  std::string resolveUrl(const std::string& url) const;
  // Sets the window icon's link in the current document (not waited for).
  bool applyWindowIcon(const std::string& dataUrl);
  // The close guard: whether the page's question before it unloads is the window's close.
  void onCloseGuard();
  void onBeforeUnloadQuestion();
  // Answers the question as a refused close and tells the owner (not waited for).
  void refuseClose();

  HtmlViewInitData initData;
  WebViewHost* host_ = nullptr;
  bool isDebugMode = false;
  std::atomic<bool> visible_{true};  // set on the UI loop, read on the reader thread
  std::string viewId_, targetId_, sessionId_;
  std::string bridgeScript_;  // set before the view's frames can report; read on the reader thread
  std::mutex mutex_;  // guards the maps below (reader thread and callers)
  std::map<std::string, Request> requests_;
  std::string mainFrameId_;   // the view's own frame: the one without a parent
  std::string mainFrameUrl_;  // its document's address; "" while none has loaded
  std::map<std::string, int> proxyAnswers_;
  bool intercepting_ = false;
  std::string windowIcon_;  // data address of the window's icon; "" while none is set
  // The close guard (under mutex_): the guard reported a close that no question has answered yet;
  // a question before unloading waits that the guard did not report (the page's own, or one that
  // came before the guard's report).
  bool closeReported_ = false;
  bool questionOpen_ = false;
  std::atomic<int> ownNavigations_{0};  // setUrl is loading: its question is no close
  // The window's first moment: from the moment the view takes the window until its first page has
  // painted, the window takes no input (holdInput). The document the window showed when the view
  // took it, and the loader of the last document after it, whose paint (or load) ends the hold.
  void holdInput(bool hold);
  std::atomic<bool> firstLoadAsked_{false};
  std::atomic<bool> firstLoadIsStart_{false};  // the view's first load is the start page itself
  std::atomic<bool> inputHeld_{false};
  std::string startUrl_;     // under mutex_
  std::string firstLoader_;  // under mutex_
  KivoUtils::WaitClock* clock_ = &KivoUtils::WaitClock::Steady();
  std::optional<KivoUtils::WaitClock::TimePoint> lastWindowOpen_;  // the last one forwarded
};

}  // namespace kivo::webview
