// The page mediator's main window on a private X display with a window manager: the browser's keys
// open nothing over the installer's page and change nothing on screen, and the page still goes on
// as the run tells it; the editing keys of its fields work on every keyboard layout; the window's
// close in its first moment, before the page is ready, is the person's quit, and the browser's keys
// then change nothing; SIGINT and SIGTERM ask first (the Quit command), the question stands until the
// person answers it (a screen that takes it away brings it back), a second one ends the run unless
// the person declined the question, and one that comes when the page no longer takes the
// installer's messages, or whose question the page does not show in time, ends it.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KivoUtils/FileUtils.h"
#include "bootstrap/ConfigXml.h"
#include "bootstrap/ESDMetaData.h"
#include "bootstrap/SilentFailureLine.h"
#include "platform/StandardFolders.h"
#include "support/PageTestHelpers.h"
#include "support/RecordingAnalytics.h"
#include "support/Sandbox.h"
#include "support/ScopedEnv.h"
#include "support/SinkLines.h"
#include "support/TestDisplay.h"
#include "support/UITestSupport.h"
#include "ui/ViewMediatorUI.h"
#include "webview/IconImage.h"
#include "webview/UILoop.h"

namespace {

constexpr auto kWait = std::chrono::seconds(90);  // the browser is slow on a loaded machine
constexpr const char* kMainTitle = "Kivo Sketch Installer";

class MainWindowDisplayTest : public ::testing::Test {
 protected:
  MainWindowDisplayTest() : metaData_(&config_) {
    const std::string bundle = sandbox_.base() + "/dist/Install.app";
    uitest::MakeDirs(bundle + "/Contents/MacOS");
    uitest::MakeDirs(bundle + "/Contents/Resources");
    EXPECT_TRUE(KivoUtils::FileUtils::utilCopySrcFolderToDstFolder(KIVO_PAGE_RESOURCES, bundle + "/Contents/Resources"));
    kivo::platform::SetExecutablePathOverride(bundle + "/Contents/MacOS/Install");
    ESDProductInfo* product = metaData_.addProduct();
    product->sapCode = "KSKT";
    product->productName = "Kivo Sketch";
    metaData_.name = "Kivo Sketch";
    config_.setAppLocale("en_US");
  }
  void SetUp() override {
    if (!display_.available()) GTEST_SKIP() << display_.why();
    onDisplay_ = std::make_unique<kivo::test::ScopedEnv>("DISPLAY", display_.display().c_str());
  }
  ~MainWindowDisplayTest() override {
    releaseTheLoop();
    if (mediator_) mediator_->terminateApplication();
    if (runner_.joinable()) runner_.join();
    mediator_.reset();
    kivo::platform::SetExecutablePathOverride("");
  }

  bool waitFor(const std::function<bool()>& done) {
    return uitest::WaitFor(done, kWait, std::chrono::milliseconds(50));
  }
  size_t count(const std::string& name) {
    size_t n = 0;
    for (const auto& p : gateway_.posted()) n += p.name == name;
    return n;
  }
  std::string script(const std::string& text) { return uitest::Script(mediator_->mainView(), text); }
  std::string visibleScreen() { return script(uitest::kVisibleScreenScript); }
  // The run begun: its browser starts and shows its window; with `held`, the UI loop waits (for
  // releaseTheLoop) before it takes the window for the page.
  void launch(bool held = false) {
    mediator_ = std::make_unique<ViewMediatorUI>(&gateway_.gateway, &config_, 0, analytics_.manager(), &metaData_);
    mediator_->setStartTimeout(std::chrono::minutes(10));  // the run does not end on its own meanwhile
    if (questionWait_.count() > 0) mediator_->setQuestionWait(questionWait_);
    if (observer_) mediator_->setViewMessageObserver(observer_);
    if (held) {
      holding_ = true;
      mediator_->uiLoop()->post([this] {
        std::unique_lock<std::mutex> lock(holdMutex_);
        holdCv_.wait_for(lock, kWait, [this] { return !holding_; });
      });
    }
    ended_ = false;
    runner_ = std::thread([this] {
      mediator_->run();
      ended_ = true;
    });
  }
  void releaseTheLoop() {
    {
      std::lock_guard<std::mutex> lock(holdMutex_);
      holding_ = false;
    }
    holdCv_.notify_all();
  }
  // The browser's window on the screen, whatever page it shows ("" while there is none).
  std::string browserWindow() {
    for (const std::string& id : display_.ClientWindows()) {
      const auto facts = display_.Facts(id);
      if (facts.instance == kivo::webview::kWindowInstanceName && facts.shown) return id;
    }
    return "";
  }
  // The run with its page in the main window, shown, with `screen` on it.
  void start(const std::string& screen) {
    launch();
    ASSERT_TRUE(waitFor([&] { return mediator_->isUILoaded(); })) << sink_.all();
    ASSERT_TRUE(waitFor([&] {
      for (const std::string& id : display_.ClientWindows()) {
        const auto facts = display_.Facts(id);
        if (facts.title == kMainTitle && facts.shown) window_ = id;
      }
      return !window_.empty();
    })) << "no main window";
    mediator_->handleGatewayMessage(screen, "");
    ASSERT_TRUE(waitFor([&] { return visibleScreen() == screen; })) << visibleScreen();
  }
  void quitAndJoin() {
    mediator_->handleGatewayMessage("quit", "");
    runner_.join();
  }
  // The page's record of the keys it has had (a listener of the test's own, after the page's).
  void recordKeys() {
    ASSERT_EQ(script("window.testKeys = []; document.addEventListener('keydown', function (e) {"
                     " testKeys.push(e.key); }); 'ok'"),
              "ok");
  }
  // Presses `keys` (xdotool's names) in the active window, then Shift alone: once the page has had
  // the Shift, the browser has had the keys before it and acted on them. False when the page never
  // has the Shift (something else took the keyboard).
  bool pressThenShift(const std::vector<std::string>& keys) {
    const std::string before = script("String(testKeys.length)");
    for (const std::string& k : keys) (void)display_.Output({"/usr/bin/xdotool", "key", "--clearmodifiers", k});
    (void)display_.Output({"/usr/bin/xdotool", "key", "shift"});
    return waitFor([&] { return script("String(testKeys.slice(" + before + ").indexOf('Shift') >= 0)") == "true"; });
  }
  // The page's part of the screen: the main window's own area, without the window manager's frame
  // (whose icon follows the run's progress).
  bool pagePixels(std::vector<uint8_t>* pixels) {
    const auto facts = display_.Facts(window_);
    uint32_t w = 0, h = 0;
    return display_.Screen(&w, &h, pixels, facts.x, facts.y, facts.width, facts.height);
  }
  // How many pixels of the page's part of the screen differ from `before`.
  size_t changedPixels(const std::vector<uint8_t>& before) {
    std::vector<uint8_t> now;
    if (!pagePixels(&now) || now.size() != before.size()) return before.size() / 4;
    size_t changed = 0;
    for (size_t i = 0; i < now.size(); i += 4) changed += std::memcmp(&now[i], &before[i], 3) != 0;
    return changed;
  }
  // A picture of the screen for a person to look at.
  void screenshot(const std::string& name) {
    KivoUtils::UIUtils::RgbaImage image;
    if (!display_.Screen(&image.width, &image.height, &image.pixels)) return;
    uitest::WriteFile(uitest::ShotFolderOfThisTest(KIVO_SCREENSHOT_DIR) + "/" + name + ".png",
                      KivoUtils::UIUtils::EncodePng(image));
  }

  kivo::test::TestDisplay display_;
  std::unique_ptr<kivo::test::ScopedEnv> onDisplay_;
  kivo::test::ScopedEnv windowed_{"KIVO_WEBVIEW_HEADLESS", nullptr};
  kivo::test::Sandbox sandbox_;
  wftest::SinkLines sink_;
  ConfigXml config_;
  ESDMetaData metaData_;
  uitest::RecordingGateway gateway_;
  wftest::RecordingAnalytics analytics_;
  std::unique_ptr<ViewMediatorUI> mediator_;
  std::thread runner_;
  std::atomic<bool> ended_{false};
  std::mutex holdMutex_;
  std::condition_variable holdCv_;
  bool holding_ = false;
  std::string window_;
  // Given to the run before it starts: every message its page is sent (on the UI loop), and how long
  // the page may take to show a signal's question.
  std::function<void(const std::string&, const std::string&)> observer_;
  std::chrono::milliseconds questionWait_{0};
};

// On the options screen the browser's keys open no window, bar or dialog and change nothing on
// screen; the page still takes the installer's messages: Continue (Enter) moves it on.
TEST_F(MainWindowDisplayTest, BrowserKeysOnTheOptionsScreenChangeNothingAndContinueMovesThePageOn) {
  ASSERT_NO_FATAL_FAILURE(start("showInstallOptionScreen"));
  ASSERT_NO_FATAL_FAILURE(recordKeys());
  display_.Raise(window_);
  ASSERT_TRUE(pressThenShift({})) << "the page never had the keyboard";
  const std::vector<std::string> windows = display_.ClientWindows();
  std::vector<uint8_t> page;
  ASSERT_TRUE(pagePixels(&page));
  screenshot("options");
  const std::vector<std::string> keys = {"ctrl+s", "ctrl+p", "ctrl+f", "ctrl+u", "ctrl+plus", "F12", "ctrl+shift+i",
                                         "ctrl+shift+j"};
  for (const std::string& key : keys) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(pressThenShift({key})) << "something took the keyboard from the page";
    EXPECT_EQ(script("String(document.hasFocus())"), "true");
    EXPECT_EQ(display_.ClientWindows(), windows) << "a window opened";
    EXPECT_EQ(changedPixels(page), 0u) << "the page's part of the screen changed";
    EXPECT_EQ(visibleScreen(), "showInstallOptionScreen");
  }
  screenshot("options-after-the-keys");

  // Continue, with the page's own Enter, and the run's next screens reach the page.
  ASSERT_TRUE(pressThenShift({"Return"}));
  ASSERT_TRUE(waitFor([&] { return count("installOptionsContinueClicked") == 1; })) << sink_.all();
  mediator_->handleGatewayMessage("showMainScreen", "");
  mediator_->handleGatewayMessage("updateProgress", "<messageData><progress>25</progress></messageData>");
  EXPECT_TRUE(waitFor([&] { return visibleScreen() == "showMainScreen"; })) << visibleScreen();
  EXPECT_TRUE(waitFor([&] { return script("document.getElementById('progressBar').value") == "25"; }));
  quitAndJoin();
  EXPECT_EQ(mediator_->getExitCode(), 0);
}

// Someone can answer on a display: the first signal is the Quit command and asks; after "No" the
// next one asks again; a signal while a signal's question stands ends the run as a silent run's
// interrupt does (a failure, the workflow told to cancel).
TEST_F(MainWindowDisplayTest, ASignalAsksAndASecondWhileTheQuestionStandsEndsTheRun) {
  ASSERT_NO_FATAL_FAILURE(start("showMainScreen"));
  ::kill(::getpid(), SIGINT);
  ASSERT_TRUE(waitFor([&] { return visibleScreen() == "showQuitConfirmation"; })) << sink_.all();
  EXPECT_TRUE(sink_.has(30, "ViewMediatorUI", "Quit requested."));
  ASSERT_EQ(script("document.getElementById('quitNo').click(), 'ok'"), "ok");
  ASSERT_TRUE(waitFor([&] { return visibleScreen() == "showMainScreen"; }));
  // The installer has the answer (the page shows its screen again before the answer arrives).
  ASSERT_TRUE(waitFor([&] {
    return sink_.has(20, "ViewMediatorUI", "Handle message from view. Message: 'quitConfirmationNoClicked' MessageData: ''");
  })) << sink_.all();

  ::kill(::getpid(), SIGTERM);
  ASSERT_TRUE(waitFor([&] { return visibleScreen() == "showQuitConfirmation"; })) << sink_.all();
  EXPECT_EQ(count("cancelClicked"), 0u) << "asked again after No";
  ::kill(::getpid(), SIGINT);
  ASSERT_TRUE(waitFor([&] { return count("cancelClicked") == 1; })) << sink_.all();
  EXPECT_TRUE(sink_.has(40, "ViewMediatorUI", "Signal 2 received (the question it asked stands): the run is cancelled."));
  EXPECT_EQ(mediator_->getExitCode(), ViewMediatorUI::kInterruptedExitCode);
  quitAndJoin();
  EXPECT_EQ(mediator_->getExitCode(), ViewMediatorUI::kInterruptedExitCode);
}

// The question a signal asked stands until the person answers it. A screen that takes it away
// brings it back over itself: one the workflow sends right behind the question (it goes to the page
// after the question, before the page has shown it) and one that comes once the page shows it. The
// second signal then ends the run as a silent run's interrupt does, whether the person saw the
// question once or twice.
TEST_F(MainWindowDisplayTest, ASignalsQuestionComesBackOverTheNextScreenAndTheSecondSignalEndsTheRun) {
  struct Case {
    const char* what;
    bool rightBehind;  // the next screen goes to the page right behind the question
  };
  for (const Case& c : {Case{"the next screen right behind the question", true},
                        Case{"the next screen once the page shows the question", false}}) {
    SCOPED_TRACE(c.what);
    gateway_.clear();
    window_.clear();
    // Shared with the observer, which may outlive this case's scope when it fails.
    auto questionsShared = std::make_shared<std::atomic<int>>(0);
    auto sendNextScreen = std::make_shared<std::atomic<bool>>(c.rightBehind);
    std::atomic<int>& questions = *questionsShared;
    observer_ = [this, questionsShared, sendNextScreen](const std::string& name, const std::string&) {
      if (name != "showQuitConfirmation") return;
      ++*questionsShared;
      // On the UI loop, after the signal's quit request: the workflow's next screen.
      if (sendNextScreen->exchange(false)) {
        mediator_->uiLoop()->post([this] { mediator_->handleGatewayMessage("showInstallOptionScreen", ""); });
      }
    };
    ASSERT_NO_FATAL_FAILURE(start("showMainScreen"));
    ::kill(::getpid(), SIGINT);
    if (!c.rightBehind) {
      ASSERT_TRUE(waitFor([&] { return visibleScreen() == "showQuitConfirmation"; })) << sink_.all();
      mediator_->handleGatewayMessage("showInstallOptionScreen", "");
    }
    ASSERT_TRUE(waitFor([&] { return questions.load() == 2; })) << "the question did not come back: " << sink_.all();
    // Once the page has had every message so far (a progress value sent after them shows), the
    // question is what it shows.
    mediator_->handleGatewayMessage("updateProgress", "<messageData><progress>37</progress></messageData>");
    ASSERT_TRUE(waitFor([&] { return script("document.getElementById('progressBar').value") == "37"; }));
    EXPECT_EQ(visibleScreen(), "showQuitConfirmation");
    EXPECT_EQ(script("document.getElementById('quitTitle').textContent"), "Quit the installer?");
    EXPECT_TRUE(sink_.has(30, "ViewMediatorUI", "The quit question is asked again over showInstallOptionScreen."));
    EXPECT_TRUE(waitFor([&] { return sink_.has(20, "ViewMediatorUI", "The page shows the quit question."); }));
    EXPECT_EQ(count("cancelClicked"), 0u);
    screenshot(c.rightBehind ? "question-over-the-next-screen" : "question-back-over-the-next-screen");

    ::kill(::getpid(), SIGINT);
    ASSERT_TRUE(waitFor([&] { return count("cancelClicked") == 1; })) << "the second signal asked again: " << sink_.all();
    EXPECT_TRUE(sink_.has(40, "ViewMediatorUI", "Signal 2 received (the question it asked stands): the run is cancelled."));
    EXPECT_EQ(questions.load(), 2);
    quitAndJoin();
    EXPECT_EQ(mediator_->getExitCode(), ViewMediatorUI::kInterruptedExitCode);
    mediator_.reset();
    observer_ = nullptr;
  }
}

// A page that cannot show the question a signal asked within the question wait (here its document
// is busy when the question comes) cannot answer it: the run is cancelled then as one nobody can
// answer, and does not wait for a second signal.
TEST_F(MainWindowDisplayTest, ASignalsQuestionThePageDoesNotShowInTimeEndsTheRun) {
  questionWait_ = std::chrono::seconds(2);
  ASSERT_NO_FATAL_FAILURE(start("showInstallOptionScreen"));
  ASSERT_EQ(script("(function () { var handle = window.messageFromNative;"
                   " window.messageFromNative = function (name, data) {"
                   "  if (name === 'showQuitConfirmation') { var end = Date.now() + 20000; while (Date.now() < end) {} }"
                   "  return handle(name, data); }; return 'ok'; })()"),
            "ok");
  ::kill(::getpid(), SIGINT);
  ASSERT_TRUE(waitFor([&] { return count("cancelClicked") == 1; })) << sink_.all();
  EXPECT_TRUE(sink_.has(30, "ViewMediatorUI", "Quit requested."));
  EXPECT_TRUE(sink_.has(40, "ViewMediatorUI",
                        "Signal 2 received (its page did not show the question within 2 seconds): the run is cancelled."))
      << sink_.all();
  EXPECT_FALSE(sink_.has(20, "ViewMediatorUI", "The page shows the quit question."));
  EXPECT_EQ(mediator_->getExitCode(), ViewMediatorUI::kInterruptedExitCode);
  quitAndJoin();
  EXPECT_EQ(mediator_->getExitCode(), ViewMediatorUI::kInterruptedExitCode);
}

// A page that no longer takes the installer's messages (it went to another address) cannot show a
// question: the signal ends the run at once.
TEST_F(MainWindowDisplayTest, ASignalWhenThePageNoLongerListensEndsTheRunAtOnce) {
  ASSERT_NO_FATAL_FAILURE(start("showMainScreen"));
  ASSERT_TRUE(mediator_->mainView().isPageListening());
  (void)script("location.href = 'about:blank', 'ok'");
  ASSERT_TRUE(waitFor([&] { return !mediator_->mainView().isPageListening(); })) << "the page still listens";
  ::kill(::getpid(), SIGTERM);
  ASSERT_TRUE(waitFor([&] { return count("cancelClicked") == 1; })) << sink_.all();
  EXPECT_TRUE(sink_.has(40, "ViewMediatorUI",
                        "Signal 15 received (nobody can answer the question): the run is cancelled."));
  EXPECT_FALSE(sink_.has(30, "ViewMediatorUI", "Quit requested."));
  quitAndJoin();
  EXPECT_EQ(mediator_->getExitCode(), ViewMediatorUI::kInterruptedExitCode);
}

// The editing keys of the installer's fields (here the proxy alert's user name and password) work
// on a Russian and a French (AZERTY) keyboard layout as on an English one: Ctrl with the keys of
// A, C, V, X and Z select, copy, paste, cut and undo, and Ctrl with the key of S saves nothing. The
// keys are pressed as a person presses them (xdotool sends the key that types the keysym in the
// layout), and the page records what it had: the key, the key pressed (code), and whether its
// default was refused before the page's own listener.
TEST_F(MainWindowDisplayTest, EditingKeysOfTheFieldsWorkOnEveryKeyboardLayout) {
  if (::access("/usr/bin/setxkbmap", X_OK) != 0) GTEST_SKIP() << "setxkbmap is not installed (scripts/setup.sh installs it)";
  ASSERT_NO_FATAL_FAILURE(start("showMainScreen"));
  mediator_->handleGatewayMessage("showProxyAlert", "");
  ASSERT_TRUE(waitFor([&] { return script("String(document.getElementById('proxyAlert').hidden)") == "false"; }));
  ASSERT_NO_FATAL_FAILURE(recordKeys());
  ASSERT_EQ(script("window.pressed = []; document.addEventListener('keydown', function (e) {"
                   " if (e.ctrlKey && e.key !== 'Control') pressed.push(e.key + ' ' + e.code + (e.defaultPrevented ? ' refused' : '')); });"
                   " 'ok'"),
            "ok");
  display_.Raise(window_);
  ASSERT_TRUE(pressThenShift({})) << "the page never had the keyboard";
  const std::vector<std::string> windows = display_.ClientWindows();

  struct Layout {
    const char* name;
    // xdotool's keysyms of the keys labelled A, C, V, X, Z and S in the layout.
    const char *a, *c, *v, *x, *z, *s;
    const char* selectAllSeen;  // what the page has for Ctrl with the key of A
  };
  const std::vector<Layout> layouts = {
      {"ru", "Cyrillic_ef", "Cyrillic_es", "Cyrillic_em", "Cyrillic_che", "Cyrillic_ya", "Cyrillic_yeru",
       "\xD1\x84 KeyA"},
      {"fr", "a", "c", "v", "x", "z", "s", "a KeyQ"},
  };
  const auto ctrl = [](const char* keysym) { return std::string("ctrl+") + keysym; };
  const auto field = [&](const char* id) {
    return script("(function (e) { return e.selectionStart + ',' + e.selectionEnd + ',' + e.value; })"
                  "(document.getElementById('" + std::string(id) + "'))");
  };
  const auto focus = [&](const char* id) {
    return script("document.getElementById('" + std::string(id) + "').focus(), 'ok'") == "ok";
  };
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    ASSERT_EQ(display_.Output({"/usr/bin/setxkbmap", "-layout", layout.name}), "");
    // The browser follows the display's keyboard map once it has heard of it: a probe key with
    // Ctrl (outside any field) shows the layout's key for the key of A.
    ASSERT_EQ(script("document.activeElement && document.activeElement.blur(), pressed.length = 0, 'ok'"), "ok");
    ASSERT_TRUE(waitFor([&] {
      (void)display_.Output({"/usr/bin/xdotool", "key", "--clearmodifiers", ctrl(layout.a)});
      return pressThenShift({}) && script("String(pressed.some(function (p) { return p.indexOf('" +
                                          std::string(layout.selectAllSeen) + "') === 0; }))") == "true";
    })) << "the page had: " << script("pressed.join(' | ')");

    ASSERT_EQ(script("document.getElementById('proxyUserName').value = 'proxy-user';"
                     " document.getElementById('proxyPassword').value = ''; 'ok'"),
              "ok");
    ASSERT_TRUE(focus("proxyUserName"));
    ASSERT_TRUE(pressThenShift({ctrl(layout.a)}));
    EXPECT_EQ(field("proxyUserName"), "0,10,proxy-user") << "select all";
    ASSERT_TRUE(pressThenShift({ctrl(layout.c)}));
    ASSERT_TRUE(focus("proxyPassword"));
    ASSERT_TRUE(pressThenShift({ctrl(layout.v)}));
    EXPECT_EQ(script("document.getElementById('proxyPassword').value"), "proxy-user") << "copy, then paste";
    ASSERT_TRUE(focus("proxyUserName"));
    ASSERT_TRUE(pressThenShift({ctrl(layout.a), ctrl(layout.x)}));
    EXPECT_EQ(field("proxyUserName"), "0,0,") << "cut";
    ASSERT_TRUE(pressThenShift({ctrl(layout.z)}));
    EXPECT_EQ(script("document.getElementById('proxyUserName').value"), "proxy-user") << "undo";
    ASSERT_EQ(script("pressed.length = 0, 'ok'"), "ok");
    ASSERT_TRUE(pressThenShift({ctrl(layout.s)}));
    EXPECT_EQ(script("String(pressed.length === 1 && / refused$/.test(pressed[0]))"), "true")
        << "the key of S reached the browser: " << script("pressed.join(' | ')");
    EXPECT_EQ(display_.ClientWindows(), windows) << "a window opened";
    EXPECT_EQ(script("String(document.hasFocus())"), "true");
  }
  screenshot("proxy-alert-after-the-keys");
  (void)display_.Output({"/usr/bin/setxkbmap", "-layout", "us"});
  quitAndJoin();
  EXPECT_EQ(mediator_->getExitCode(), 0);
}

// The window's first moment, from the browser's window mapping to its page reporting ready. Closed
// then (Ctrl+W or the window manager's close, as the window maps or while the page loads) it is the
// person's quit: the run ends with a cancel's status (0) and says so in its log, not as a browser
// that failed. The browser's keys then (reload, zoom by keys or by Ctrl with the wheel), pressed
// until the page is ready, change nothing: the installer's page comes, at 100 %.
TEST_F(MainWindowDisplayTest, TheWindowsFirstMomentClosesAsAQuitAndKeepsTheBrowsersKeys) {
  silent_failure::reset();
  silent_failure::setPageRun(true);
  silent_failure::setInstallerLogPath("/var/log/kivo.log");
  const std::string mainPage = sandbox_.base() + "/dist/Install.app/Contents/Resources/main.html";
  const std::string shipped = uitest::ReadFile(mainPage);
  // A page that loads but never reports ready: the moment after the page came and before it is ready.
  const std::string notReady =
      "<!doctype html><title>Not ready</title><script>window.JSObject.messageFromHtml('stillLoading', '');</script>";
  enum class When { AsTheWindowMaps, BeforeThePageIsReady, UntilThePageIsReady };
  struct Case {
    const char* what;
    When when;
    std::vector<std::string> keys;  // xdotool's names; empty: the window manager's close
    bool quits;                     // the run ends as the person's quit; else the page is shown
  };
  const std::vector<Case> cases = {
      {"Ctrl+W as the window maps", When::AsTheWindowMaps, {"ctrl+w"}, true},
      {"the window manager's close as the window maps", When::AsTheWindowMaps, {}, true},
      {"the window manager's close before the page is ready", When::BeforeThePageIsReady, {}, true},
      {"F5 until the page is ready", When::UntilThePageIsReady, {"F5"}, false},
      {"Ctrl+R until the page is ready", When::UntilThePageIsReady, {"ctrl+r"}, false},
      {"Ctrl+plus until the page is ready", When::UntilThePageIsReady, {"ctrl+plus"}, false},
      {"Ctrl with the wheel until the page is ready", When::UntilThePageIsReady, {"wheel"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    gateway_.clear();
    window_.clear();
    ::unlink(mainPage.c_str());
    uitest::WriteFile(mainPage, c.when == When::BeforeThePageIsReady ? notReady : shipped, 0644);
    const size_t quitLines = sink_.count(30, "ViewMediatorUI",
                                        "The window was closed before its page was shown: the run ends as the person's quit.");
    const auto press = [&](const std::string& window, const std::string& key) {
      if (key == "wheel") {
        (void)display_.Output({"/usr/bin/xdotool", "mousemove", "--window", window, "100", "100"});
        (void)display_.Output({"/usr/bin/xdotool", "keydown", "ctrl", "click", "4", "click", "4", "keyup", "ctrl"});
      } else {
        (void)display_.Output({"/usr/bin/xdotool", "key", "--clearmodifiers", key});
      }
    };
    launch(c.when == When::AsTheWindowMaps);
    std::string window;
    ASSERT_TRUE(waitFor([&] { return !(window = browserWindow()).empty(); })) << "no window: " << sink_.all();
    display_.Raise(window);
    if (c.when == When::BeforeThePageIsReady) {
      ASSERT_TRUE(waitFor([&] {
        return sink_.has(40, "ViewMediatorUI", "Unknown message received from view. Message: 'stillLoading' MessageData: ''");
      })) << sink_.all();
    }
    if (c.when == When::UntilThePageIsReady) {
      // The keys as fast as they go, from the window's mapping on, until the page is ready.
      for (int n = 0; n < 200 && !mediator_->isUILoaded() && !ended_; ++n) press(window, c.keys.front());
    } else if (c.keys.empty()) {
      display_.CloseWithWindowManager(window);
    } else {
      for (const std::string& key : c.keys) press(window, key);
    }
    if (c.when == When::AsTheWindowMaps) {
      ASSERT_TRUE(waitFor([&] { return browserWindow().empty(); })) << "the window stayed";
      releaseTheLoop();
    }
    if (c.quits) {
      ASSERT_TRUE(waitFor([&] { return ended_.load(); })) << "the run goes on: " << sink_.all();
      runner_.join();
      EXPECT_EQ(mediator_->getExitCode(), 0);
      EXPECT_EQ(count("cancelClicked"), 1u);
      EXPECT_EQ(count("UILoaded"), 0u);
      EXPECT_EQ(sink_.count(30, "ViewMediatorUI",
                            "The window was closed before its page was shown: the run ends as the person's quit."),
                quitLines + 1)
          << sink_.all();
      EXPECT_EQ(silent_failure::lineFor(mediator_->getExitCode()), "") << "no failure to report";
      EXPECT_EQ(mediator_->getWindowReopenCount(), 0);
      EXPECT_FALSE(sink_.has(50, "Browser",
                             "The browser did not take a new window within " +
                                 std::to_string(kivo::webview::Browser::kHandOverWait.count()) + " seconds"))
          << "another window was asked for in place of the closed one";
    } else {
      ASSERT_TRUE(waitFor([&] { return mediator_->isUILoaded(); })) << "the page never came: " << sink_.all();
      ASSERT_TRUE(waitFor([&] {
        window_ = browserWindow();
        return !window_.empty() && display_.Facts(window_).title == kMainTitle;
      })) << "the window shows no page of the installer's";
      mediator_->handleGatewayMessage("showInstallOptionScreen", "");
      EXPECT_TRUE(waitFor([&] { return visibleScreen() == "showInstallOptionScreen"; })) << visibleScreen();
      EXPECT_EQ(script("String(window.devicePixelRatio)"), "1") << "zoomed";
      EXPECT_EQ(script("String(document.hasFocus()) + ' ' + performance.getEntriesByType('navigation')[0].type"),
                "true navigate")
          << "reloaded, or without the keyboard";
      screenshot(std::string("first-moment-") + std::to_string(&c - cases.data()));
      quitAndJoin();
      EXPECT_EQ(mediator_->getExitCode(), 0);
      EXPECT_EQ(count("cancelClicked"), 0u);
    }
    mediator_.reset();
  }
  silent_failure::reset();
}

}  // namespace
