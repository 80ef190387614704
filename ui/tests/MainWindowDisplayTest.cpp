// The page mediator's main window on a private X display with a window manager: the browser's keys
// open nothing over the installer's page and change nothing on screen, and the page still goes on
// as the run tells it; SIGINT and SIGTERM ask first (the Quit command), a second one while that
// question stands ends the run, and one that comes when the page no longer takes the installer's
// messages ends it at once.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "KivoUtils/FileUtils.h"
#include "bootstrap/ConfigXml.h"
#include "bootstrap/ESDMetaData.h"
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
  // The run with its page in the main window, shown, with `screen` on it.
  void start(const std::string& screen) {
    mediator_ = std::make_unique<ViewMediatorUI>(&gateway_.gateway, &config_, 0, analytics_.manager(), &metaData_);
    runner_ = std::thread([this] { mediator_->run(); });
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
  std::string window_;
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

// A signal's question that the next screen took away is no longer asked: the next signal asks
// again, and does not end the run as one sent while the question stands would.
TEST_F(MainWindowDisplayTest, ASignalAfterTheNextScreenTookTheQuestionAwayAsksAgain) {
  ASSERT_NO_FATAL_FAILURE(start("showMainScreen"));
  ::kill(::getpid(), SIGINT);
  ASSERT_TRUE(waitFor([&] { return visibleScreen() == "showQuitConfirmation"; })) << sink_.all();
  mediator_->handleGatewayMessage("showMainScreen", "");
  ASSERT_TRUE(waitFor([&] { return visibleScreen() == "showMainScreen"; })) << visibleScreen();
  ASSERT_TRUE(waitFor([&] { return sink_.has(20, "ViewMediatorUI", "The quit question gives way to showMainScreen."); }))
      << sink_.all();

  ::kill(::getpid(), SIGTERM);
  ASSERT_TRUE(waitFor([&] { return visibleScreen() == "showQuitConfirmation"; })) << sink_.all();
  EXPECT_EQ(count("cancelClicked"), 0u) << "the run ended on a question nobody had been asked";
  ASSERT_EQ(script("document.getElementById('quitNo').click(), 'ok'"), "ok");
  ASSERT_TRUE(waitFor([&] { return visibleScreen() == "showMainScreen"; }));
  quitAndJoin();
  EXPECT_EQ(count("cancelClicked"), 0u);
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

}  // namespace
