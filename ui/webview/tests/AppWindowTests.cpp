// The views' windows: each one's own title, the close guard that asks only when the window closes
// (headless), and every window of the browser an application window of the installer's on a private
// X display with a window manager: its class, no tab strip or address bar, and none left behind as a
// tab when one closes; nothing of the browser opens over a page, whatever keys reach it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "KivoUtils/FileUtils.h"
#include "KivoUtils/ProcessUtils.h"
#include "support/FastWaitClock.h"
#include "support/Sandbox.h"
#include "support/ScopedEnv.h"
#include "support/TestDisplay.h"
#include "support/WebViewTestSupport.h"
#include "webview/HtmlView.h"
#include "webview/UILoop.h"
#include "webview/WebViewHost.h"

using namespace kivo::webview;
using namespace kivo::webview::test;
using KivoUtils::UIUtils::HtmlView;

namespace {

bool Eventually(const std::function<bool()>& done) {
  for (const auto deadline = std::chrono::steady_clock::now() + kWait; std::chrono::steady_clock::now() < deadline;) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

// The window's close question, as the view reports it.
void OnCloseRequest(void* context) { static_cast<Recorder*>(context)->add({"close", "", "", 0, 0, context}); }
void OnWindowGone(void* context) { static_cast<Recorder*>(context)->add({"gone", "", "", 0, 0, context}); }

size_t Count(Recorder& rec, const std::string& kind) {
  const auto events = rec.events();
  return static_cast<size_t>(std::count_if(events.begin(), events.end(), [&](const Event& e) { return e.kind == kind; }));
}

bool Completed(Recorder& rec, const std::string& url) {
  const auto events = rec.events();
  return std::any_of(events.begin(), events.end(), [&](const Event& e) { return e.kind == "complete" && e.a == url; });
}

// Runs a script in the page whose address is `url` as the user's own act (a click or key gives the
// page the user's activation, which its questions before unloading need). The test's own session of
// the page, not the view's.
bool AsTheUser(WebViewHost& host, const std::string& url, const std::string& script) {
  Json::Value targets;
  if (!host.browser().call("Target.getTargets", Json::objectValue, &targets)) return false;
  for (const auto& t : targets["targetInfos"]) {
    if (t["type"].asString() != "page" || t["url"].asString() != url) continue;
    Json::Value attach, attached, evaluate;
    attach["targetId"] = t["targetId"];
    attach["flatten"] = true;
    if (!host.browser().call("Target.attachToTarget", attach, &attached)) return false;
    evaluate["expression"] = script;
    evaluate["userGesture"] = true;
    // Not waited for: a question the script raises holds its answer.
    return host.browser().send("Runtime.evaluate", evaluate, attached["sessionId"].asString());
  }
  return false;
}

class WindowOfTheViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    loop.startThread();
    BrowserOptions options = BrowserOptions::FromEnvironment();
    options.headless = true;
    options.caFile.clear();
    host = std::make_unique<WebViewHost>(loop, options);
    ASSERT_TRUE(host->start()) << "browser did not start";
    ASSERT_TRUE(host->pageServer().addRoot(dir.path()));
  }
  void TearDown() override {
    host.reset();
    loop.stop();
  }
  std::string title(HtmlView& view) {
    std::string value;
    return view.executeScript("document.title", 0, &value) ? value : "(none)";
  }

  ScratchDir dir;
  UILoop loop;
  std::unique_ptr<WebViewHost> host;
  Recorder rec;
};

// A guarded window asks before it closes, and only then: the page's own loads (a link, a form, a
// script's new address) and the owner's setUrl go on without a close request, also after the user
// touched the page (without that touch no question is ever asked).
TEST_F(WindowOfTheViewTest, TheCloseGuardAsksOnlyWhenTheWindowCloses) {
  const std::string start = dir.write("start.html",
                                      "<!doctype html><title>Start</title><a id=a href='next.html?by=link'>next</a>"
                                      "<form id=f action='next.html'><input name=by value=form></form>");
  const std::string next = dir.write("next.html", "<!doctype html><title>Next</title><p>next</p>");
  const std::string startUrl = host->pageServer().urlForPath(start);
  const std::string nextUrl = host->pageServer().urlForPath(next);
  HtmlView view;
  auto data = rec.initData(host.get());
  data.initUrl = start;
  data.guardClose = true;
  data.closeRequestCallbackFnPtr = &OnCloseRequest;
  data.windowGoneCallbackFnPtr = &OnWindowGone;
  ASSERT_TRUE(view.createHtmlView(data));
  ASSERT_TRUE(Eventually([&] { return Completed(rec, startUrl); }));

  struct Case {
    const char* what;
    const char* script;  // run as the user's act; null: the owner's setUrl
    std::string reached;
  };
  const std::vector<Case> cases = {
      {"a link", "document.getElementById('a').click()", nextUrl + "?by=link"},
      {"a form", "document.getElementById('f').submit()", nextUrl + "?by=form"},
      {"a script's address", "location.href = 'next.html?by=script'", nextUrl + "?by=script"},
      {"the owner's setUrl", nullptr, nextUrl},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    rec.clear();
    ASSERT_TRUE(view.setUrl(start));
    ASSERT_TRUE(Eventually([&] { return Completed(rec, startUrl); }));
    ASSERT_TRUE(AsTheUser(*host, startUrl, "0"));  // the page was touched: it may ask now
    if (c.script != nullptr) {
      ASSERT_TRUE(AsTheUser(*host, startUrl, c.script));
    } else {
      ASSERT_TRUE(view.setUrl(next));
    }
    EXPECT_TRUE(Eventually([&] { return Completed(rec, c.reached); })) << "the load went on";
    EXPECT_EQ(Count(rec, "close"), 0u);
  }

  // The window's close: asked, refused, reported once; the window and its page stay.
  rec.clear();
  ASSERT_TRUE(view.closeWindow(true));
  ASSERT_TRUE(Eventually([&] { return Count(rec, "close") == 1; }));
  std::string still;
  EXPECT_TRUE(view.executeScript("location.href", 0, &still));
  EXPECT_EQ(still, nextUrl);
  EXPECT_EQ(Count(rec, "gone"), 0u);
}

// The window's title is the view's own from its first page on, whatever the pages set; a view
// without one shows its page's title.
TEST_F(WindowOfTheViewTest, TheWindowKeepsItsOwnTitle) {
  const std::string page = dir.write("titled.html",
                                     "<!doctype html><title>Page title</title><script>setTimeout(function () {"
                                     " document.title = 'Set later'; window.setLater = true; }, 0);</script>");
  const std::string other = dir.write("other.html", "<!doctype html><title>Other page</title><p>other</p>");
  struct Case {
    const char* windowTitle;
    const char* first;  // the title with the first page, once it set its own
    const char* second;
  };
  const std::vector<Case> cases = {
      {"Kivo Sketch Installer", "Kivo Sketch Installer", "Kivo Sketch Installer"},
      {"\xC3\x9C" "bersicht \"1\"", "\xC3\x9C" "bersicht \"1\"", "\xC3\x9C" "bersicht \"1\""},
      {"", "Set later", "Other page"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.windowTitle);
    rec.clear();
    HtmlView view;
    auto data = rec.initData(host.get());
    data.initUrl = page;
    data.windowTitle = c.windowTitle;
    ASSERT_TRUE(view.createHtmlView(data));
    ASSERT_TRUE(Eventually([&] { return Count(rec, "complete") > 0; }));
    // Once the page set its own title.
    std::string shown;
    EXPECT_TRUE(Eventually([&] {
      return view.executeScript("(window.setLater ? 'after: ' : 'before: ') + document.title", 0, &shown) &&
             shown == std::string("after: ") + c.first;
    })) << shown;
    ASSERT_TRUE(view.setUrl(other));
    EXPECT_TRUE(Eventually([&] { return (shown = title(view)) == c.second; })) << shown;
  }
}

// ---- On a display ----

constexpr uint32_t kPageColour = 0x1E90C8;

class ApplicationWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!display.available()) GTEST_SKIP() << display.why();
    onDisplay = std::make_unique<kivo::test::ScopedEnv>("DISPLAY", display.display().c_str());
    KivoUtils::ProcessUtils::SetOpener([this](const std::vector<std::string>& argv) {
      std::lock_guard<std::mutex> lock(mutex);
      opened.push_back(argv.empty() ? "" : argv.back());
      return true;
    });
    loop.startThread();
    BrowserOptions options = BrowserOptions::FromEnvironment();
    options.headless = false;
    options.caFile.clear();
    host = std::make_unique<WebViewHost>(loop, options);
    ASSERT_TRUE(host->start()) << host->startFailure();
    ASSERT_TRUE(host->pageServer().addRoot(dir.path()));
  }
  void TearDown() override {
    views.clear();
    host.reset();
    loop.stop();
    KivoUtils::ProcessUtils::SetOpener(nullptr);
  }

  // The address of the page of the view opened as the `n`th (from 0).
  std::string pageUrl(size_t n) { return host->pageServer().urlForPath(dir.path() + "/page" + std::to_string(n) + ".html"); }
  // A new view of a page of its own in a window titled `title`.
  HtmlView* open(const std::string& title) {
    const std::string page = dir.write("page" + std::to_string(views.size()) + ".html",
                                       "<!doctype html><html><head><title>Page</title></head>"
                                       "<body style='margin:0;background:#1e90c8;height:100vh'></body></html>");
    auto view = std::make_unique<HtmlView>();
    auto data = rec.initData(host.get());
    data.initUrl = page;
    data.windowTitle = title;
    data.clock = &clock;  // stands still: one new window of a page per run of this test
    if (!view->createHtmlView(data)) return nullptr;
    views.push_back(std::move(view));
    return views.back().get();
  }
  // The window of that title, "" while there is none.
  std::string windowTitled(const std::string& title) {
    for (const std::string& id : display.ClientWindows()) {
      if (display.Facts(id).title == title) return id;
    }
    return "";
  }
  int pageTargets() {
    Json::Value targets;
    if (!host->browser().call("Target.getTargets", Json::objectValue, &targets)) return -1;
    int pages = 0;
    for (const auto& t : targets["targetInfos"]) pages += t["type"].asString() == "page";
    return pages;
  }
  // Every window on the display is an application window of the installer's: its class, the
  // browser's role for a window without tab strip and address bar ("pop-up", a browser window's is
  // "browser"), its page from its top edge on (a tab strip or address bar would be drawn there) and
  // the page's inner height all of the window's.
  void expectApplicationWindows(size_t count) {
    std::vector<std::string> ids;
    ASSERT_TRUE(Eventually([&] { return (ids = display.ClientWindows()).size() == count; })) << ids.size();
    for (const std::string& id : ids) {
      const auto facts = display.Facts(id);
      SCOPED_TRACE(facts.title);
      EXPECT_EQ(facts.instance, kWindowInstanceName);
      EXPECT_EQ(facts.className, kWindowClassName);
      EXPECT_EQ(facts.role, "pop-up");
      // Without its sandbox the browser puts a bar about that in its first window: no strip of ours.
      if (!host->browser().sandboxed() || !facts.shown) continue;
      display.Raise(id);
      bool top = false;
      EXPECT_TRUE(Eventually([&] {
        top = true;
        for (int y : {1, 12, 30, 60, 90}) {
          for (int x : {2, facts.width / 2, facts.width - 3}) top = top && display.PixelAt(facts.x + x, facts.y + y) == kPageColour;
        }
        return top;
      })) << "the page is not at the window's top edge";
      for (const auto& view : views) {
        std::string inner;
        if (view->executeScript("document.title", 0, &inner) && inner == facts.title) {
          EXPECT_TRUE(view->executeScript("String(innerHeight)", 0, &inner));
          EXPECT_EQ(inner, std::to_string(facts.height));
        }
      }
    }
  }

  kivo::test::TestDisplay display;
  std::unique_ptr<kivo::test::ScopedEnv> onDisplay;
  kivo::test::FastWaitClock clock;
  ScratchDir dir;
  UILoop loop;
  std::unique_ptr<WebViewHost> host;
  Recorder rec;
  std::vector<std::unique_ptr<HtmlView>> views;
  std::mutex mutex;
  std::vector<std::string> opened;
};

TEST_F(ApplicationWindowsTest, EveryWindowIsAnApplicationWindowOfTheInstallerAndNoneComesBackAsATab) {
  // The first window (the one the browser starts with) and two opened later.
  const std::vector<std::string> titles = {"Kivo Sketch Installer", "Sign in", "Connecting"};
  for (const std::string& title : titles) {
    ASSERT_NE(open(title), nullptr) << title;
    ASSERT_TRUE(Eventually([&] { return !windowTitled(title).empty(); })) << title;
  }
  expectApplicationWindows(titles.size());
  EXPECT_EQ(pageTargets(), 3);

  // The first window closed with the window manager's close button (its page never touched: it
  // cannot ask): gone, with no tab of it anywhere; a window opened after it is of the same kind.
  display.CloseWithWindowManager(windowTitled("Kivo Sketch Installer"));
  ASSERT_TRUE(Eventually([&] { return windowTitled("Kivo Sketch Installer").empty(); }));
  ASSERT_TRUE(Eventually([&] { return pageTargets() == 2; }));
  ASSERT_NE(open("Reopened"), nullptr);
  ASSERT_TRUE(Eventually([&] { return !windowTitled("Reopened").empty(); }));
  expectApplicationWindows(3);
  EXPECT_EQ(pageTargets(), 3);

  // The windows opened from the pages are the host's own: none went to the default browser, and a
  // page's own new window still does, also from the page that opened the last window (the first is
  // gone: the second opened it).
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_TRUE(opened.empty());
  }
  ASSERT_TRUE(AsTheUser(*host, pageUrl(1), "window.open('https://kskt-help.test/page'), 0"));
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return opened == std::vector<std::string>{"https://kskt-help.test/page"};
  }));
  ASSERT_TRUE(Eventually([&] { return pageTargets() == 3; }));
}

// A window the installer did not open (a window of the browser's own, with a tab strip and an
// address bar, that another program asks the browser for; the keys that would ask for one in the
// installer's window do nothing, BrowserKeysTest) is closed as soon as the browser reports it, with a
// log line; the installer's windows stay, those it opens later too: one opened from its window, and
// one asked of the browser's program once none of its windows is left.
TEST_F(ApplicationWindowsTest, AWindowTheInstallerDidNotOpenIsClosedAtOnce) {
  SetWebViewLogFunction(&CaptureLog);
  struct LogBack {
    ~LogBack() { SetWebViewLogFunction(nullptr); }
  } logBack;
  {
    std::lock_guard<std::mutex> lock(gLogMutex);
    gLogLines.clear();
  }
  const auto closedLines = [] {
    std::lock_guard<std::mutex> lock(gLogMutex);
    return static_cast<size_t>(std::count_if(gLogLines.begin(), gLogLines.end(), [](const LogLine& l) {
      return l.text.rfind("Closed a window the installer did not open: ", 0) == 0;
    }));
  };
  const auto stillThere = [this](const std::string& target) {
    Json::Value targets;
    if (!host->browser().call("Target.getTargets", Json::objectValue, &targets)) return true;
    for (const auto& t : targets["targetInfos"])
      if (t["targetId"].asString() == target) return true;
    return false;
  };
  ASSERT_NE(open("Kivo Sketch Installer"), nullptr);
  ASSERT_TRUE(Eventually([&] { return !windowTitled("Kivo Sketch Installer").empty(); }));

  // Asked for by another program: a window of the browser's own.
  Json::Value create, created;
  create["url"] = "chrome://newtab/";
  create["newWindow"] = true;
  ASSERT_TRUE(host->browser().call("Target.createTarget", create, &created));
  EXPECT_TRUE(Eventually([&] { return !stillThere(created["targetId"].asString()); }));
  EXPECT_EQ(closedLines(), 1u);

  const size_t closed = closedLines();

  // The installer's later windows stay: one opened from its window, and one that the browser's
  // program asks for, while the page of the installer's window cannot open one (it shows an alert).
  ASSERT_NE(open("Sign in"), nullptr);
  ASSERT_TRUE(Eventually([&] { return !windowTitled("Sign in").empty(); }));
  std::vector<std::string> sessions;
  std::atomic<int> alerts{0};
  for (size_t n = 0; n < views.size(); ++n) {
    Json::Value targets;
    ASSERT_TRUE(host->browser().call("Target.getTargets", Json::objectValue, &targets));
    for (const auto& t : targets["targetInfos"]) {
      if (t["url"].asString() != pageUrl(n)) continue;
      Json::Value attach, attached;
      attach["targetId"] = t["targetId"];
      attach["flatten"] = true;
      ASSERT_TRUE(host->browser().call("Target.attachToTarget", attach, &attached));
      sessions.push_back(attached["sessionId"].asString());
      host->browser().setEventHandler(sessions.back(), [&](const std::string& method, const Json::Value&) {
        if (method == "Page.javascriptDialogOpening") ++alerts;
      });
      ASSERT_TRUE(host->browser().call("Page.enable", Json::objectValue, nullptr, sessions.back()));
    }
    ASSERT_TRUE(AsTheUser(*host, pageUrl(n), "setTimeout(function () { alert('Busy'); }, 0), 0"));
  }
  ASSERT_EQ(sessions.size(), 2u);
  ASSERT_TRUE(Eventually([&] { return alerts == 2; }));
  ASSERT_NE(open("Asked of the browser"), nullptr);
  ASSERT_TRUE(Eventually([&] { return !windowTitled("Asked of the browser").empty(); }));
  Json::Value accept;
  accept["accept"] = true;
  for (const std::string& session : sessions) {
    EXPECT_TRUE(host->browser().call("Page.handleJavaScriptDialog", accept, nullptr, session));
    host->browser().removeEventHandler(session);
  }
  expectApplicationWindows(3);
  EXPECT_EQ(pageTargets(), 3);
  EXPECT_EQ(closedLines(), closed) << "one of the installer's windows was closed";
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_TRUE(opened.empty()) << "a window went to the default browser";
  }
}

// The keys of a person at the window, and what the browser must not show for them.
class BrowserKeysTest : public ApplicationWindowsTest {
 protected:
  // The page's record of the keys it had: each key's name, "!" before it when something had
  // refused its default (the browser's own action) before the page's listener; its frame (in the
  // lower right quarter, a site of its own as a sandboxed frame is, like the installer's carousel)
  // passes on the keys it has.
  static constexpr const char* kKeysPage =
      "<!doctype html><html><head><title>Page</title></head>"
      "<body style='margin:0;background:#1e90c8;height:100vh'>"
      "<input id=file type=file style='position:absolute;left:40px;top:90px'>"
      "<input id=field style='position:absolute;left:40px;top:40px;width:200px'>"
      "<button id=after style='position:absolute;left:40px;top:140px'>After</button>"
      "<iframe sandbox='allow-scripts' src='frame.html' style='position:absolute;left:60%;top:60%;width:30%;"
      "height:30%;border:0'></iframe>"
      "<script>window.keys = [];"
      "document.addEventListener('keydown', function (e) { keys.push((e.defaultPrevented ? '!' : '') + e.key); });"
      "window.addEventListener('message', function (e) { if (typeof e.data === 'string') keys.push(e.data); });"
      "</script></body></html>";
  static constexpr const char* kFramePage =
      "<!doctype html><html><body style='margin:0;background:#f0c020;height:100vh'><script>"
      "document.addEventListener('keydown', function (e) { parent.postMessage((e.defaultPrevented ? '!' : '') + e.key, '*'); });"
      "</script></body></html>";

  std::string keysSeen(HtmlView& view) {
    std::string seen;
    return view.executeScript("keys.join(' ')", 0, &seen) ? seen : "(none)";
  }
  size_t keyCount(HtmlView& view) {
    std::string n;
    return view.executeScript("String(keys.length)", 0, &n) ? std::strtoul(n.c_str(), nullptr, 10) : 0;
  }
  // Presses `keys` (xdotool's names) in the active window, then Shift alone: once the page has had
  // the Shift, the browser has had the keys before it and acted on them. False when the page never
  // has the Shift (something else took the keyboard).
  bool pressThenShift(HtmlView& view, const std::vector<std::string>& keys) {
    const size_t before = keyCount(view);
    for (const std::string& k : keys) (void)display.Output({"/usr/bin/xdotool", "key", "--clearmodifiers", k});
    (void)display.Output({"/usr/bin/xdotool", "key", "shift"});
    return Eventually([&] {
      std::string taken;
      return view.executeScript("String(keys.slice(" + std::to_string(before) + ").indexOf('Shift') >= 0)", 0, &taken) &&
             taken == "true";
    });
  }
  bool pageHasTheKeyboard(HtmlView& view) {
    std::string focus;
    return view.executeScript("String(document.hasFocus())", 0, &focus) && focus == "true";
  }
  // A window whose page records its keys (`window`: its id), ready: once it has a key, the browser
  // has had every key pressed before it, in whichever window (the display's keys reach the browser
  // in order).
  void openKeysRecorder(HtmlView& recorder, std::string* window) {
    const std::string page = dir.write("keys.html", kKeysPage);
    dir.write("frame.html", kFramePage);
    auto data = rec.initData(host.get());
    data.initUrl = page;
    data.windowTitle = "Keys";
    ASSERT_TRUE(recorder.createHtmlView(data));
    ASSERT_TRUE(Eventually([&] { return !(*window = windowTitled("Keys")).empty(); }));
    ASSERT_TRUE(Eventually([&] {
      std::string state;
      return recorder.executeScript("document.readyState + ' ' + typeof keys", 0, &state) && state == "complete object";
    }));
  }
  // The browser's keys (reload, zoom and close by key, zoom by Ctrl with the wheel) in `window`,
  // then a key in the recorder's window: once the recorder has it, the browser has had them all.
  void pressTheBrowsersKeysIn(const std::string& window, HtmlView& recorder, const std::string& recorderWindow) {
    const auto facts = display.Facts(window);
    display.Raise(window);
    (void)display.Output({"/usr/bin/xdotool", "mousemove", "--window", window, std::to_string(facts.width / 2),
                          std::to_string(facts.height / 2)});
    for (const char* key : {"F5", "ctrl+r", "ctrl+plus", "ctrl+plus", "ctrl+w"})
      (void)display.Output({"/usr/bin/xdotool", "key", "--clearmodifiers", key});
    (void)display.Output({"/usr/bin/xdotool", "keydown", "ctrl", "click", "4", "click", "4", "keyup", "ctrl"});
    display.Raise(recorderWindow);
    ASSERT_TRUE(pressThenShift(recorder, {})) << keysSeen(recorder);
  }
  std::string zoom(HtmlView& view) {
    std::string ratio;
    return view.executeScript("String(window.devicePixelRatio) + ' ' + innerWidth", 0, &ratio) ? ratio : "";
  }
  // The page's part of the screen: its window's own area, without the window manager's frame.
  bool pagePixels(const std::string& window, std::vector<uint8_t>* pixels) {
    const auto facts = display.Facts(window);
    uint32_t w = 0, h = 0;
    return display.Screen(&w, &h, pixels, facts.x, facts.y, facts.width, facts.height);
  }
  // How many pixels of that part differ from `before`.
  size_t changedPixels(const std::string& window, const std::vector<uint8_t>& before) {
    std::vector<uint8_t> now;
    if (!pagePixels(window, &now) || now.size() != before.size()) return before.size() / 4;
    size_t changed = 0;
    for (size_t i = 0; i < now.size(); i += 4) changed += std::memcmp(&now[i], &before[i], 3) != 0;
    return changed;
  }
};

// On a page of another origin (a sign-in page's kind, outside the installer's own bridge), and in a
// frame of another site in it, the browser's keys open nothing and change nothing on screen: no
// save, open or print dialog, no find bar, no source or developer tools window, no zoom (keys or Ctrl
// with the wheel), no reload, no history, no full screen, no new window or tab, no context menu. Nor
// does the page reach the browser's dialogs itself: printing and file dialogs are off. Typing, Tab,
// Enter, Escape and the editing keys stay the page's.
TEST_F(BrowserKeysTest, NothingOfTheBrowserOpensOverAPage) {
  PageServer other;  // another origin, whose files need no token
  ASSERT_TRUE(other.start());
  other.allowPeerUser(host->browser().userId());
  ASSERT_TRUE(other.addPublicRoot(dir.path()));
  const std::string page = dir.write("keys.html", kKeysPage);
  dir.write("frame.html", kFramePage);
  HtmlView view;
  auto data = rec.initData(host.get());
  data.initUrl = other.urlForPath(page);
  data.windowTitle = "Keys";
  ASSERT_TRUE(view.createHtmlView(data));
  std::string window;
  ASSERT_TRUE(Eventually([&] { return !(window = windowTitled("Keys")).empty(); }));
  ASSERT_TRUE(Eventually([&] {
    std::string state;
    return view.executeScript("document.readyState + ' ' + typeof keys", 0, &state) && state == "complete object";
  }));
  // The window has the keyboard, the pointer rests on its page, and the page has had a first key.
  display.Raise(window);
  const auto facts = display.Facts(window);
  const std::string middle[2] = {std::to_string(facts.width / 2), std::to_string(facts.height / 2)};
  const std::string inFrame[2] = {std::to_string(facts.width * 3 / 4), std::to_string(facts.height * 3 / 4)};
  (void)display.Output({"/usr/bin/xdotool", "mousemove", "--window", window, middle[0], middle[1]});
  ASSERT_TRUE(pressThenShift(view, {})) << keysSeen(view);
  const std::vector<std::string> windows = display.ClientWindows();
  const std::string zoomBefore = zoom(view);

  struct Case {
    const char* what;
    std::vector<std::string> keys;  // xdotool's names; empty: `act` instead
    std::function<void()> act;
    std::function<void()> before;  // done before the picture the case is compared with
  };
  // The user clicks into the page's frame, which then has the keyboard.
  const auto intoTheFrame = [&] {
    (void)display.Output({"/usr/bin/xdotool", "mousemove", "--window", window, inFrame[0], inFrame[1], "click", "1"});
    ASSERT_TRUE(pressThenShift(view, {})) << "the frame never had the keyboard: " << keysSeen(view);
  };
  const std::vector<Case> cases = {
      {"save", {"ctrl+s"}, nullptr, nullptr},
      {"print", {"ctrl+p"}, nullptr, nullptr},
      {"find", {"ctrl+f"}, nullptr, nullptr},
      {"the page's source", {"ctrl+u"}, nullptr, nullptr},
      {"zoom in", {"ctrl+plus"}, nullptr, nullptr},
      {"developer tools (F12)", {"F12"}, nullptr, nullptr},
      {"developer tools (Ctrl+Shift+I)", {"ctrl+shift+i"}, nullptr, nullptr},
      {"developer tools' console (Ctrl+Shift+J)", {"ctrl+shift+j"}, nullptr, nullptr},
      {"open a file", {"ctrl+o"}, nullptr, nullptr},
      {"reload", {"F5"}, nullptr, nullptr},
      {"back in the history", {"alt+Left"}, nullptr, nullptr},
      {"full screen", {"F11"}, nullptr, nullptr},
      {"a new window", {"ctrl+n"}, nullptr, nullptr},
      {"a new tab", {"ctrl+t"}, nullptr, nullptr},
      {"zoom with the wheel", {},
       [&] { (void)display.Output({"/usr/bin/xdotool", "keydown", "ctrl", "click", "4", "click", "4", "keyup", "ctrl"}); }, nullptr},
      {"the context menu", {},
       [&] { (void)display.Output({"/usr/bin/xdotool", "mousemove", "--window", window, middle[0], middle[1], "click", "3"}); }, nullptr},
      {"the page's print()", {}, [&] { ASSERT_TRUE(AsTheUser(*host, data.initUrl, "setTimeout(function () { print(); }, 0), 0")); }, nullptr},
      {"the page's file dialog", {},
       [&] { ASSERT_TRUE(AsTheUser(*host, data.initUrl, "document.getElementById('file').click(), 0")); }, nullptr},
      {"find, in the frame", {"ctrl+f"}, nullptr, intoTheFrame},
      {"zoom in, in the frame", {"ctrl+plus"}, nullptr, nullptr},
      {"the source, in the frame", {"ctrl+u"}, nullptr, nullptr},
      {"the context menu, in the frame", {},
       [&] { (void)display.Output({"/usr/bin/xdotool", "mousemove", "--window", window, inFrame[0], inFrame[1], "click", "3"}); }, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.before) {
      ASSERT_NO_FATAL_FAILURE(c.before());
    }
    std::vector<uint8_t> pixels;
    ASSERT_TRUE(pagePixels(window, &pixels));
    if (c.act) c.act();
    ASSERT_TRUE(pressThenShift(view, c.keys)) << "something took the keyboard from the page: " << keysSeen(view);
    EXPECT_TRUE(pageHasTheKeyboard(view));
    EXPECT_EQ(display.ClientWindows(), windows) << "a window opened";
    EXPECT_EQ(zoom(view), zoomBefore);
    EXPECT_EQ(changedPixels(window, pixels), 0u) << "the page's part of the screen changed";
  }

  // The page's own keys reach it with their default actions: typing into a field, Tab, Enter,
  // Escape, selecting, copying and pasting.
  ASSERT_TRUE(AsTheUser(*host, data.initUrl, "document.getElementById('field').focus(), keys.length = 0, 0"));
  ASSERT_TRUE(pressThenShift(view, {"k", "i", "v", "o", "ctrl+a", "ctrl+c", "End", "ctrl+v", "Tab", "Return", "Escape"}));
  EXPECT_EQ(keysSeen(view), "k i v o Control a Control c End Control v Tab Enter Escape Shift");
  std::string value;
  ASSERT_TRUE(view.executeScript("document.getElementById('field').value", 0, &value));
  EXPECT_EQ(value, "kivokivo");
}

// A view's window before its page is there: while it shows the window's start page, and once its
// page has come but has not painted yet (here its server holds the style sheet the page waits for:
// the page takes no key then, the browser would take them all), the browser's keys (reload, zoom
// and close by key, zoom by Ctrl with the wheel) do nothing. The page then shows once, in the same
// window, at 100 %, and has the keyboard.
TEST_F(BrowserKeysTest, KeysBeforeThePageIsThereReloadZoomAndCloseNothing) {
  HtmlView recorder;
  std::string keysWindow;
  ASSERT_NO_FATAL_FAILURE(openKeysRecorder(recorder, &keysWindow));

  std::mutex mutex;
  std::condition_variable cv;
  int asked = 0, styleAsked = 0;
  bool answer = false;
  httplib::Server held;
  held.Get("/held.html", [&](const httplib::Request&, httplib::Response& res) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      ++asked;
    }
    res.set_content("<!doctype html><html><head><title>Held</title><link rel=stylesheet href='held.css'></head>"
                    "<body><script>window.keys = [];"
                    "document.addEventListener('keydown', function (e) { keys.push(e.key); });</script></body></html>",
                    "text/html");
  });
  held.Get("/held.css", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock<std::mutex> lock(mutex);
    ++styleAsked;
    cv.notify_all();
    cv.wait_for(lock, kWait, [&] { return answer; });
    res.set_content("body { margin: 0; background: #1e90c8; height: 100vh }", "text/css");
  });
  const int port = held.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { held.listen_after_bind(); });
  const auto answerNow = [&] {
    {
      std::lock_guard<std::mutex> lock(mutex);
      answer = true;
    }
    cv.notify_all();
  };
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/held.html";
  HtmlView view;
  std::thread loading;
  struct Stop {
    std::function<void()> stop;
    ~Stop() { stop(); }
  } stopServing{[&] {
    answerNow();
    if (loading.joinable()) loading.join();
    held.stop();
    if (serving.joinable()) serving.join();
  }};
  // The view's window, without a page yet: it shows its start page.
  auto heldData = rec.initData(host.get());
  heldData.windowTitle = "Held";
  ASSERT_TRUE(view.createHtmlView(heldData));
  std::string window;
  ASSERT_TRUE(Eventually([&] { return !(window = windowTitled("Held")).empty(); }));
  const auto facts = display.Facts(window);
  const std::string unzoomed = "1 " + std::to_string(facts.width);
  // The browser's keys in the window, then a key the recorder's page has.
  const auto pressTheBrowsersKeys = [&] { pressTheBrowsersKeysIn(window, recorder, keysWindow); };

  // The window takes no input at all until its page has painted: the start page, which has the
  // browser's keys kept from the browser only once the view's script is in it (and a reloaded one
  // only once it has painted), has none of them either.
  std::string mark;
  ASSERT_TRUE(view.executeScript("window.mark = 'start page'; window.had = [];"
                                 " addEventListener('keydown', function (e) { had.push(e.key); }, true);"
                                 " addEventListener('wheel', function () { had.push('wheel'); }, true); mark",
                                 0, &mark));
  ASSERT_NO_FATAL_FAILURE(pressTheBrowsersKeys());
  EXPECT_EQ(windowTitled("Held"), window) << "the window closed";
  EXPECT_TRUE(view.executeScript("String(window.mark)", 0, &mark));
  EXPECT_EQ(mark, "start page") << "the start page was loaded again";
  EXPECT_EQ(zoom(view), unzoomed) << "the start page zoomed";
  std::string had;
  EXPECT_TRUE(view.executeScript("had.join(' ')", 0, &had));
  EXPECT_EQ(had, "") << "the window took input before its page";

  std::atomic<bool> asking{false};
  loading = std::thread([&] { asking = view.setUrl(url); });
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, kWait, [&] { return styleAsked == 1; })) << "the page never came";
  }
  ASSERT_NO_FATAL_FAILURE(pressTheBrowsersKeys());
  answerNow();
  loading.join();
  ASSERT_TRUE(asking);
  EXPECT_TRUE(Eventually([&] { return Completed(rec, url); })) << "the page never came";
  EXPECT_EQ(windowTitled("Held"), window) << "the window closed";
  EXPECT_EQ(zoom(view), unzoomed) << "zoomed";
  display.Raise(window);
  EXPECT_TRUE(pressThenShift(view, {"k"})) << "the page has no keyboard: " << keysSeen(view);
  EXPECT_EQ(keysSeen(view), "k Shift");
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(asked, 1) << "the page was loaded again";
  EXPECT_EQ(styleAsked, 1) << "the page was loaded again";
}

// A view's first page that has loaded but not painted yet (its document shows nothing until it is
// told to) takes no key: the browser would take them all. The window's input is held until that
// page paints, not only until it has loaded: the browser's keys (reload, zoom and close by key,
// zoom by Ctrl with the wheel) pressed meanwhile do nothing, and the page then shows once, in the
// same window, at 100 %, with the keyboard.
TEST_F(BrowserKeysTest, KeysOnceThePageHasLoadedButBeforeItPaintsDoNothing) {
  HtmlView recorder;
  std::string keysWindow;
  ASSERT_NO_FATAL_FAILURE(openKeysRecorder(recorder, &keysWindow));

  std::atomic<int> asked{0};
  httplib::Server server;
  server.Get("/unpainted.html", [&](const httplib::Request&, httplib::Response& res) {
    ++asked;
    res.set_content("<!doctype html><html style='display:none'><head><title>Unpainted</title></head>"
                    "<body style='margin:0;background:#1e90c8;height:100vh'><script>window.keys = [];"
                    "document.addEventListener('keydown', function (e) { keys.push(e.key); });</script></body></html>",
                    "text/html");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { server.listen_after_bind(); });
  struct Stop {
    std::function<void()> stop;
    ~Stop() { stop(); }
  } stopServing{[&] {
    server.stop();
    if (serving.joinable()) serving.join();
  }};
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/unpainted.html";
  HtmlView view;
  auto viewData = rec.initData(host.get());
  viewData.windowTitle = "Unpainted";
  ASSERT_TRUE(view.createHtmlView(viewData));
  std::string window;
  ASSERT_TRUE(Eventually([&] { return !(window = windowTitled("Unpainted")).empty(); }));
  const auto facts = display.Facts(window);
  const std::string unzoomed = "1 " + std::to_string(facts.width);
  ASSERT_TRUE(view.setUrl(url));
  // Loaded (its load reported), and nothing of it painted.
  ASSERT_TRUE(Eventually([&] { return Completed(rec, url); })) << "the page never came";
  std::string mark;
  ASSERT_TRUE(view.executeScript("window.mark = 'first load'; document.readyState", 0, &mark));
  ASSERT_EQ(mark, "complete");

  ASSERT_NO_FATAL_FAILURE(pressTheBrowsersKeysIn(window, recorder, keysWindow));
  EXPECT_EQ(windowTitled("Unpainted"), window) << "the window closed";
  EXPECT_TRUE(view.executeScript("String(window.mark)", 0, &mark));
  EXPECT_EQ(mark, "first load") << "the page was loaded again";
  EXPECT_EQ(zoom(view), unzoomed) << "zoomed before it painted";

  // The page shows: it has painted, at 100 %, and it has the keyboard.
  ASSERT_TRUE(view.executeScript("document.documentElement.style.display = 'block'; 'shown'", 0, &mark));
  display.Raise(window);
  EXPECT_TRUE(pressThenShift(view, {"k"})) << "the page has no keyboard: " << keysSeen(view);
  EXPECT_EQ(keysSeen(view), "k Shift");
  EXPECT_EQ(zoom(view), unzoomed) << "zoomed";
  EXPECT_EQ(asked.load(), 1) << "the page was loaded again";
}

// A second window's first moment, from the moment it is asked for until its page is there: the
// browser's keys (zoom in and out, reload), pressed as fast as they go into whichever window has the
// keyboard, change nothing in either window. The window's first document (an empty page of the
// opener's site, kept as long as the view asks for no page) is not zoomed; the pages of both
// windows, of the installer's own site, are neither zoomed, even for a moment, nor loaded again.
// The new window then has the keyboard.
TEST_F(BrowserKeysTest, KeysAsASecondWindowOpensZoomAndReloadNothing) {
  const std::string script =
      "<script>window.resizes = 0; addEventListener('resize', function () { resizes++; });</script>";
  const std::string first = dir.write("first.html", std::string(kKeysPage) + script);
  const std::string second = dir.write("second.html", std::string(kKeysPage) + script);
  dir.write("frame.html", kFramePage);
  HtmlView main;
  auto data = rec.initData(host.get());
  data.initUrl = first;
  data.windowTitle = "Main";
  ASSERT_TRUE(main.createHtmlView(data));
  std::string mainWindow;
  ASSERT_TRUE(Eventually([&] { return !(mainWindow = windowTitled("Main")).empty(); }));
  ASSERT_TRUE(Eventually([&] {
    std::string state;
    return main.executeScript("document.readyState + ' ' + typeof resizes", 0, &state) && state == "complete number";
  }));
  display.Raise(mainWindow);
  ASSERT_TRUE(pressThenShift(main, {})) << keysSeen(main);
  std::string mark;
  ASSERT_TRUE(main.executeScript("window.mark = 'first load'; resizes = 0; mark", 0, &mark));

  // The keys as fast as xdotool goes, into whichever window has the keyboard, until `until` holds.
  const std::vector<std::string> keys = {"ctrl+plus", "ctrl+plus", "ctrl+minus", "ctrl+r", "F5"};
  size_t pressed = 0;
  const auto pressUntil = [&](const std::function<bool()>& until) {
    for (const auto limit = std::chrono::steady_clock::now() + kWait; !until() && std::chrono::steady_clock::now() < limit;)
      (void)display.Output({"/usr/bin/xdotool", "key", "--clearmodifiers", keys[pressed++ % keys.size()]});
    return until();
  };
  // The new window, asked for by a view that has no page yet: it keeps the window's first document.
  HtmlView view;
  std::atomic<bool> made{false}, done{false};
  std::thread opening([&] {
    auto secondData = rec.initData(host.get());
    secondData.windowTitle = "Second";
    made = view.createHtmlView(secondData);
    done = true;
  });
  const bool returned = pressUntil([&] { return done.load(); });
  opening.join();  // the view's making has bounds of its own
  ASSERT_TRUE(returned);
  ASSERT_TRUE(made);
  std::string firstDocument;
  EXPECT_TRUE(view.executeScript("String(window.devicePixelRatio) + ' ' + location.href", 0, &firstDocument));
  EXPECT_EQ(firstDocument, "1 about:blank") << "the window's first document zoomed or left";

  // Its page, on its way, then there.
  const std::string secondUrl = host->pageServer().urlForPath(second);
  ASSERT_TRUE(view.setUrl(second));
  ASSERT_TRUE(pressUntil([&] {
    std::string state;
    return Completed(rec, secondUrl) &&
           view.executeScript("document.readyState + ' ' + typeof resizes", 0, &state) && state == "complete number";
  })) << "the second page never came";
  EXPECT_GT(pressed, 0u);

  struct Shown {
    const char* what;
    HtmlView& view;
  };
  for (const Shown& s : {Shown{"the first window", main}, Shown{"the second window", view}}) {
    SCOPED_TRACE(s.what);
    std::string facts;
    EXPECT_TRUE(s.view.executeScript(
        "String(window.devicePixelRatio) + ' ' + resizes + ' ' + performance.getEntriesByType('navigation')[0].type", 0,
        &facts));
    EXPECT_EQ(facts, "1 0 navigate") << "zoomed (device pixels per pixel, resizes) or loaded again";
  }
  EXPECT_TRUE(main.executeScript("String(window.mark)", 0, &mark));
  EXPECT_EQ(mark, "first load") << "the first page was loaded again";
  const std::string secondWindow = windowTitled("Second");
  ASSERT_FALSE(secondWindow.empty());
  display.Raise(secondWindow);
  EXPECT_TRUE(pressThenShift(view, {"k"})) << "the second page has no keyboard: " << keysSeen(view);
}

// The developer tools' window, however it opened (here the views' debug switch lets their keys
// through), is closed at once unless the browser's options allow the tools.
TEST_F(BrowserKeysTest, TheDeveloperToolsCloseUnlessAllowed) {
  SetWebViewLogFunction(&CaptureLog);
  struct LogBack {
    ~LogBack() { SetWebViewLogFunction(nullptr); }
  } logBack;
  kivo::test::Sandbox sandbox;
  std::string folder;
  ASSERT_TRUE(KivoUtils::FileUtils::GetDirectoryPath(21, folder));
  ASSERT_EQ(std::system(("mkdir -p '" + folder + "'").c_str()), 0);
  std::ofstream(folder + "/webview.debug") << "";
  const auto closedLines = [] {
    std::lock_guard<std::mutex> lock(gLogMutex);
    return static_cast<size_t>(std::count_if(gLogLines.begin(), gLogLines.end(), [](const LogLine& l) {
      return l.text.rfind("Closed the browser's developer tools: ", 0) == 0;
    }));
  };
  for (const bool allowed : {false, true}) {
    SCOPED_TRACE(allowed ? "allowed" : "not allowed");
    {
      std::lock_guard<std::mutex> lock(gLogMutex);
      gLogLines.clear();
    }
    views.clear();
    host.reset();
    BrowserOptions options = BrowserOptions::FromEnvironment();
    EXPECT_TRUE(options.developerTools) << "the debug switch allows them";
    options.headless = false;
    options.caFile.clear();
    options.developerTools = allowed;
    host = std::make_unique<WebViewHost>(loop, options);
    ASSERT_TRUE(host->start()) << host->startFailure();
    ASSERT_TRUE(host->pageServer().addRoot(dir.path()));
    const std::string page = dir.write("keys.html", kKeysPage);
    HtmlView view;
    auto data = rec.initData(host.get());
    data.initUrl = page;
    data.windowTitle = "Keys";
    ASSERT_TRUE(view.createHtmlView(data));
    std::string window;
    ASSERT_TRUE(Eventually([&] { return !(window = windowTitled("Keys")).empty(); }));
    ASSERT_TRUE(Eventually([&] {
      std::string state;
      return view.executeScript("document.readyState + ' ' + typeof keys", 0, &state) && state == "complete object";
    }));
    display.Raise(window);
    ASSERT_TRUE(pressThenShift(view, {})) << keysSeen(view);
    (void)display.Output({"/usr/bin/xdotool", "key", "--clearmodifiers", "F12"});
    if (allowed) {
      EXPECT_TRUE(Eventually([&] { return display.ClientWindows().size() == 2; })) << "the tools did not open";
      EXPECT_EQ(closedLines(), 0u);
    } else {
      EXPECT_TRUE(Eventually([&] { return closedLines() == 1; })) << "the tools stayed, or never opened";
      EXPECT_TRUE(Eventually([&] { return display.ClientWindows().size() == 1; }));
    }
  }
}

}  // namespace
