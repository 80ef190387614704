#pragma once
// One browser, one page server and the UI loop they report to: what the web views of a process
// share. A view's HtmlViewInitData::parentViewPtr points at its host.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "webview/Browser.h"
#include "webview/PageServer.h"
#include "webview/UILoop.h"

namespace kivo::webview {

// How long a page of ours may take to open a new window before another of ours is asked.
inline constexpr std::chrono::seconds kWindowOpenWait{10};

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
  // Cuts a start under way short, from any thread (Browser::cancelStart): it ends the browser and
  // fails; every later start or restart fails.
  void cancelStart() { browser_->cancelStart(); }
  // What ended the last start, with the values its words name.
  StartFailure startFailureFacts() const;
  void stop();

  UILoop& loop() { return loop_; }
  Browser& browser() { return *browser_; }
  PageServer& pageServer() { return server_; }
  bool headless() const { return options_.headless; }

  // A page target for one view, attached with a session of its own: the first takes the window the
  // browser started with, every later one a new window (openWindow). False for the first when that
  // window was closed (firstWindowClosed; also when the browser no longer lists it, before it has
  // reported its close): no other opens in its place.
  bool openPage(std::string* targetId, std::string* sessionId);
  // Whether the window the browser started with was closed by its user since the browser started:
  // it went away without closePage (its close is reported before the browser ends), or the browser
  // ended on its own as it does when its last window closes (Browser::endedOnItsOwn, which may wait
  // for the browser's end). A renderer that crashed closes nothing.
  bool firstWindowClosed();
  // A page target in a new application window of its own (no tab strip, no address bar, the
  // installer's window class), its page `width` x `height` (0: as large as the window it is opened
  // from), attached with a session of its own. With a display the page of one of our windows opens
  // it as a popup (the browser makes that an application window too); when none can (none is left,
  // or each one's page waits for its own load), the browser's program started again asks the
  // browser for one, while the browser has a window left: one whose last window closed is ending,
  // and the program would become a browser of its own with an empty window. Headless it is a new
  // target. With a display the window's input is held from the
  // moment the browser makes it, on the session returned (the view lets it go). False when no window
  // came within kWindowOpenWait of its asking.
  bool openWindow(std::string* targetId, std::string* sessionId, int width = 0, int height = 0);
  // Whether a page's new window of this name is one that openWindow opens (the page's own new
  // windows go to the default browser).
  bool isOwnWindowName(const std::string& name) const;
  void closePage(const std::string& targetId);
  // Runs `gone` (on the browser's reader thread) when one of our page targets closes without
  // closePage: its window was closed or its renderer ended.
  void watchTarget(const std::string& targetId, std::function<void()> gone);
  // Starts the browser again after it ended (the page server stays); the views must be made anew.
  bool restartBrowser();

 private:
  bool setTokenCookie();
  // Has the browser refuse every download (saving a page is one).
  void denyDownloads();
  // Knows the pages the browser started with, then has it report every new target.
  bool watchTargets();
  // A page target the installer did not open (not one it started with or openWindow awaits) is
  // closed as soon as the browser reports it.
  void onBrowserEvent(const std::string& method, const Json::Value& params);

  // Opens the popup from one of our windows and waits for its target and its session (`session`).
  // `mutex_` is not held.
  std::string openPopupFrom(const std::string& opener, const std::string& openerSession, int width, int height,
                            std::string* session);
  // Has the browser's program, started again, ask for an application window and waits for its
  // target and its session (Browser::openApplicationWindow). `mutex_` is not held.
  std::string openApplicationWindow(int width, int height, std::string* session);
  // Whether the browser has a page of a window (or, headless, a page) left; false when it does not answer.
  bool hasWindow();
  // Whether a page the browser reports (its target's facts) is the window openWindow awaits: the
  // one asked of the browser by its address, or one opened by the awaited opener. `mutex_` is held.
  bool isAskedWindow(const Json::Value& info) const;
  bool isOpenedWindow(const Json::Value& info) const;
  // With a display, before a window is asked for: the browser attaches every page it makes until
  // endOpening. False when it would not.
  bool beginOpening();
  // On the browser's reader thread: the session of the window being opened, attached as the
  // browser made it, holds the window's input at once (the view that takes the window lets it go).
  void holdOpenedWindow(const Json::Value& params);
  // Waits (when `asked`) for the window being opened and its session, then stops waiting for it
  // and stops the browser's attaching. False when none came; a window that came without its
  // session in time is closed. `mutex_` is not held.
  bool endOpening(bool asked, std::string* target, std::string* session);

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
  StartFailure failureFacts_;
  bool initialClaimed_ = false;
  std::string firstTarget_;      // the page the browser started with (its first window)
  bool firstWindowClosed_ = false;
  // Our page targets and their sessions, in the order they were opened.
  std::vector<std::pair<std::string, std::string>> ourTargets_;
  // The page targets the installer opened or the browser started with, attached or not yet.
  std::set<std::string> known_;
  std::map<std::string, std::function<void()>> watched_;
  // openWindow: one at a time, since its target is known by its opener; the popup's opener while
  // it is awaited, and the target that came.
  std::mutex openMutex_;
  std::condition_variable openCv_;
  std::string awaitedOpener_;
  std::string awaitedAddress_;
  std::string openedTarget_;
  std::string openedSession_;     // its session, attached as the browser made it
  bool attachingOpened_ = false;  // a window with a display is being opened (beginOpening)
  const std::string windowNamePrefix_;  // random: a page cannot name its windows as ours
  unsigned windowCount_ = 0;
};

}  // namespace kivo::webview
