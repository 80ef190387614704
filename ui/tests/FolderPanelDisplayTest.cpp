// The folder panel of the options screen's Change button on a private X display with a window
// manager: the system's panel program, run as the installer runs it, is a dialog of the installer's
// window (its WM_TRANSIENT_FOR), and a click on that window does not send the panel behind it.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <regex>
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

namespace {

constexpr auto kWait = std::chrono::seconds(90);  // the browser is slow on a loaded machine
constexpr const char* kMainTitle = "Kivo Sketch Installer";
constexpr const char* kPanelProgram = "/usr/bin/zenity";

class FolderPanelDisplayTest : public ::testing::Test {
 protected:
  FolderPanelDisplayTest() : metaData_(&config_) {
    const std::string bundle = sandbox_.base() + "/dist/Install.app";
    uitest::MakeDirs(bundle + "/Contents/MacOS");
    uitest::MakeDirs(bundle + "/Contents/Resources");
    uitest::MakeDirs(sandbox_.root() + "/Applications");
    EXPECT_TRUE(
        KivoUtils::FileUtils::utilCopySrcFolderToDstFolder(KIVO_PAGE_RESOURCES, bundle + "/Contents/Resources"));
    kivo::platform::SetExecutablePathOverride(bundle + "/Contents/MacOS/Install");
    ESDProductInfo* product = metaData_.addProduct();
    product->sapCode = "KSKT";
    product->productName = "Kivo Sketch";
    metaData_.name = "Kivo Sketch";
    config_.setAppLocale("en_US");
  }
  void SetUp() override {
    if (::access(kPanelProgram, X_OK) != 0) GTEST_SKIP() << kPanelProgram << " is not installed (scripts/setup.sh)";
    if (!display_.available()) GTEST_SKIP() << display_.why();
    onDisplay_ = std::make_unique<kivo::test::ScopedEnv>("DISPLAY", display_.display().c_str());
  }
  ~FolderPanelDisplayTest() override {
    // A panel still open (a step that failed) is ended: the run waits for its answer.
    if (display_.available()) {
      for (const std::string& id : display_.ClientWindows()) {
        if (display_.Facts(id).className != "Zenity") continue;
        const std::string pid = display_.Output({"/usr/bin/xdotool", "getwindowpid", id});
        if (std::atoi(pid.c_str()) > 0) ::kill(static_cast<pid_t>(std::atoi(pid.c_str())), SIGTERM);
      }
    }
    if (mediator_) mediator_->terminateApplication();
    if (runner_.joinable()) runner_.join();
    mediator_.reset();
    kivo::platform::SetExecutablePathOverride("");
  }

  bool waitFor(const std::function<bool()>& done) {
    return uitest::WaitFor(done, kWait, std::chrono::milliseconds(50));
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
    ASSERT_TRUE(waitFor([&] { return visibleScreen() == screen; }));
  }
  // The window (decimal id) that `window` is the dialog of; "" for none.
  std::string transientFor(const std::string& window) {
    const std::string out = display_.Output({"/usr/bin/xprop", "-id", window, "WM_TRANSIENT_FOR"});
    std::smatch m;
    static const std::regex kParent("WM_TRANSIENT_FOR\\(WINDOW\\): window id # (0x[0-9a-fA-F]+)");
    if (!std::regex_search(out, m, kParent)) return "";
    return std::to_string(std::strtoul(m[1].str().c_str(), nullptr, 16));
  }
  // The managed windows from the bottom of the stack to its top (decimal ids).
  std::vector<std::string> stacking() {
    std::vector<std::string> ids;
    const std::string out = display_.Output({"/usr/bin/xprop", "-root", "_NET_CLIENT_LIST_STACKING"});
    static const std::regex kId("0x[0-9a-fA-F]+");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), kId); it != std::sregex_iterator(); ++it) {
      ids.push_back(std::to_string(std::strtoul(it->str().c_str(), nullptr, 16)));
    }
    return ids;
  }
  static size_t Place(const std::vector<std::string>& ids, const std::string& id) {
    for (size_t i = 0; i < ids.size(); ++i) {
      if (ids[i] == id) return i;
    }
    return ids.size();
  }
  // The main window's own part of the screen, as shown now.
  bool windowPixels(std::vector<uint8_t>* pixels) {
    const auto facts = display_.Facts(window_);
    uint32_t w = 0, h = 0;
    return display_.Screen(&w, &h, pixels, facts.x, facts.y, facts.width, facts.height);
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
  kivo::test::ScopedEnv systemPanel_{"KIVO_FOLDER_PANEL", nullptr};
  kivo::test::ScopedEnv noAuthority_{"XAUTHORITY", nullptr};
  kivo::test::Sandbox sandbox_;
  // What the panel keeps of its run (recent folders, settings) stays in the sandbox.
  kivo::test::ScopedEnv home_{"HOME", sandbox_.home().c_str()};
  kivo::test::ScopedEnv dataHome_{"XDG_DATA_HOME", nullptr};
  kivo::test::ScopedEnv cacheHome_{"XDG_CACHE_HOME", nullptr};
  kivo::test::ScopedEnv configHome_{"XDG_CONFIG_HOME", nullptr};
  wftest::SinkLines sink_;
  ConfigXml config_;
  ESDMetaData metaData_;
  uitest::RecordingGateway gateway_;
  wftest::RecordingAnalytics analytics_;
  std::unique_ptr<ViewMediatorUI> mediator_;
  std::thread runner_;
  std::string window_;
};

TEST_F(FolderPanelDisplayTest, ThePanelIsADialogOfTheInstallersWindowAndStaysAboveItsClick) {
  ASSERT_NO_FATAL_FAILURE(start("showInstallOptionScreen"));
  const std::string location = script("document.getElementById('installLocation').value");
  display_.Raise(window_);
  ASSERT_EQ(script("document.getElementById('changeLocation').click(), 'ok'"), "ok");

  // The panel's window shows, as a dialog of the installer's window.
  std::string panel;
  ASSERT_TRUE(waitFor([&] {
    for (const std::string& id : display_.ClientWindows()) {
      const auto facts = display_.Facts(id);
      if (facts.className == "Zenity" && facts.shown) panel = id;
    }
    return !panel.empty();
  })) << "the panel never showed";
  ASSERT_TRUE(waitFor([&] { return !transientFor(panel).empty(); })) << "the panel is no dialog of any window";
  EXPECT_EQ(transientFor(panel), window_);
  screenshot("panel-open");

  // The panel has the keyboard; then a click on the installer's window (its top left corner, where
  // the page has nothing to press) makes that window active, and the panel stays above it.
  display_.Raise(panel);
  ASSERT_EQ(display_.ActiveWindow(), panel);
  const auto facts = display_.Facts(window_);
  (void)display_.Output({"/usr/bin/xdotool", "mousemove", "--window", window_, "4", "4", "click", "1"});
  ASSERT_TRUE(waitFor([&] { return display_.ActiveWindow() == window_; })) << "the click never reached the window";
  const std::vector<std::string> stack = stacking();
  ASSERT_LT(Place(stack, window_), stack.size());
  ASSERT_LT(Place(stack, panel), stack.size());
  EXPECT_GT(Place(stack, panel), Place(stack, window_)) << "the click sent the panel behind the installer's window";
  EXPECT_TRUE(display_.Facts(panel).shown);
  EXPECT_GT(facts.width, 0);
  screenshot("panel-after-a-click-on-the-window");

  // The panel cancelled (Escape): the location shown stays, and the page goes on.
  display_.Raise(panel);
  (void)display_.Output({"/usr/bin/xdotool", "key", "--clearmodifiers", "Escape"});
  ASSERT_TRUE(waitFor([&] {
    for (const auto& line : sink_.lines()) {
      if (line.message.rfind("Send message to view. Message: 'pathSelectedInFileBrowser'", 0) == 0) return true;
    }
    return false;
  })) << sink_.all();
  EXPECT_EQ(script("document.getElementById('installLocation').value"), location);
  EXPECT_TRUE(waitFor([&] { return display_.Facts(panel).shown == false; }));

  // The window itself goes on: a full volume's alert says how much more to free.
  mediator_->handleGatewayMessage("showMainScreen", "");
  ASSERT_TRUE(waitFor([&] { return visibleScreen() == "showMainScreen"; }));
  std::vector<uint8_t> before;
  ASSERT_TRUE(windowPixels(&before));
  mediator_->handleGatewayMessage(
      "fwInstallError",
      "<messageData><errorData><errorCode>120</errorCode><isResumable>true</isResumable><errorDetail>"
      "&lt;errorParam&gt;&lt;driveName&gt;Data&lt;/driveName&gt;&lt;bytesShort&gt;20971520&lt;/bytesShort&gt;"
      "&lt;/errorParam&gt;</errorDetail></errorData></messageData>");
  ASSERT_TRUE(waitFor([&] { return script("document.getElementById('errorCause').textContent") != ""; }));
  EXPECT_EQ(script("document.getElementById('errorText').textContent"),
            "There is not enough free space on Data. Free some space and try again.");
  EXPECT_EQ(script("document.getElementById('errorCause').textContent"), "Free at least 20 MB more.");
  // The picture once the alert is on the screen: the window's pixels changed and stay as they are.
  std::vector<uint8_t> shown;
  EXPECT_TRUE(waitFor([&] {
    std::vector<uint8_t> now;
    const bool settled = windowPixels(&now) && now != before && now == shown;
    shown = std::move(now);
    return settled;
  }));
  screenshot("disk-full-alert");
  mediator_->handleGatewayMessage("quit", "");
  runner_.join();
}

}  // namespace
