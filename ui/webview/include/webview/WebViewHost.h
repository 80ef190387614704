#pragma once
// One browser, one page server and the UI loop they report to: what the web views of a process
// share. A view's HtmlViewInitData::parentViewPtr points at its host.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "webview/Browser.h"
#include "webview/PageServer.h"
#include "webview/UILoop.h"

namespace kivo::webview {

class WebViewHost {
 public:
  explicit WebViewHost(UILoop& loop, BrowserOptions options = BrowserOptions::FromEnvironment());
  ~WebViewHost();
  WebViewHost(const WebViewHost&) = delete;
  WebViewHost& operator=(const WebViewHost&) = delete;

  // Starts the page server, then the browser, and sets the token cookie in the browser before any
  // page is loaded. Called again it only answers whether both run. When it fails, startFailure()
  // says why.
  bool start();
  // Why the last start failed, in words for a person; empty after a start that succeeded.
  std::string startFailure() const;
  void stop();

  UILoop& loop() { return loop_; }
  Browser& browser() { return *browser_; }
  PageServer& pageServer() { return server_; }
  bool headless() const { return options_.headless; }

  // A page target for one view, attached with a session of its own.
  bool openPage(std::string* targetId, std::string* sessionId);
  void closePage(const std::string& targetId);
  // Runs `gone` (on the browser's reader thread) when one of our page targets closes without
  // closePage: its window was closed or its renderer ended.
  void watchTarget(const std::string& targetId, std::function<void()> gone);
  // Starts the browser again after it ended (the page server stays); the views must be made anew.
  bool restartBrowser();

 private:
  bool setTokenCookie();
  void onBrowserEvent(const std::string& method, const Json::Value& params);

  UILoop& loop_;
  BrowserOptions options_;
  PageServer server_;
  std::unique_ptr<Browser> browser_;
  // Orders start, restart and stop. The browser's reader takes `mutex_` for its events, so `mutex_`
  // is never held while the browser is called, started or stopped: that would wait on the reader.
  std::mutex lifeMutex_;
  mutable std::mutex mutex_;
  bool started_ = false;
  std::string failure_;  // why the last start failed
  bool initialClaimed_ = false;
  std::set<std::string> ourTargets_;
  std::map<std::string, std::function<void()>> watched_;
};

}  // namespace kivo::webview
