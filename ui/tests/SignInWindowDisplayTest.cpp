// The page mediator's windows on a private X display with a window manager, against the services
// stand-in: the separate sign-in window takes the main window's place, and closing it with the
// window manager's close button hides it (or, when its page could not ask, lets it go), tells the
// workflow and brings the main window back; the run then signs in again or quits. Every window on
// the way is an application window of the installer's.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "KivoUtils/FileUtils.h"
#include "bootstrap/ConfigXml.h"
#include "bootstrap/ESDMetaData.h"
#include "bootstrap/FWBSUtils.h"
#include "platform/DeploymentConfig.h"
#include "platform/StandardFolders.h"
#include "support/KivoServices.h"
#include "support/PageTestHelpers.h"
#include "support/RecordingAnalytics.h"
#include "support/Sandbox.h"
#include "support/ScopedEnv.h"
#include "support/SinkLines.h"
#include "support/TestDisplay.h"
#include "support/UITestSupport.h"
#include "ui/ViewMediatorUI.h"
#include "webview/Browser.h"
#include "webview/IconImage.h"
#include "webview/UILoop.h"

namespace {

constexpr auto kWait = std::chrono::seconds(90);  // the browser is slow on a loaded machine
// A click into a page is made again when the page has not had it in this time, this often at most.
constexpr auto kClickTaken = std::chrono::seconds(15);
constexpr int kClicks = 5;
constexpr const char* kMainTitle = "Kivo Sketch Installer";
constexpr const char* kSignInTitle = "Sign in";

class SignInWindowDisplayTest : public ::testing::Test {
 protected:
  SignInWindowDisplayTest() : metaData_(&config_) {
    const std::string bundle = sandbox_.base() + "/dist/Install.app";
    uitest::MakeDirs(bundle + "/Contents/MacOS");
    uitest::MakeDirs(bundle + "/Contents/Resources");
    EXPECT_TRUE(KivoUtils::FileUtils::utilCopySrcFolderToDstFolder(KIVO_PAGE_RESOURCES, bundle + "/Contents/Resources"));
    kivo::platform::SetExecutablePathOverride(bundle + "/Contents/MacOS/Install");
    metaData_.addProduct()->productName = "Kivo Sketch";
    metaData_.name = "Kivo Sketch";
    config_.setAppLocale("en_US");
  }
  void SetUp() override {
    if (!display_.available()) GTEST_SKIP() << display_.why();
    onDisplay_ = std::make_unique<kivo::test::ScopedEnv>("DISPLAY", display_.display().c_str());
    services_ = std::make_unique<kivo::test::KivoServices>(sandbox_.base(), sandbox_.base());
    services_->trustInThisProcess();
    DeploymentConfig::Set(DeploymentConfig::kInstallerInterceptUrl, services_->url("/oobe/"));
  }
  ~SignInWindowDisplayTest() override {
    if (mediator_) mediator_->terminateApplication();
    if (runner_.joinable()) runner_.join();
    mediator_.reset();
    services_.reset();
    kivo::platform::SetExecutablePathOverride("");
    DeploymentConfig::Reset();
    ::unsetenv("KIVO_CA_FILE");
  }

  bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit = kWait) {
    return uitest::WaitFor(done, limit, std::chrono::milliseconds(50));
  }
  void onLoop(const std::function<void()>& work) { ASSERT_TRUE(mediator_->uiLoop()->postAndWait(work)); }
  // Everything the browser reported so far has been handled: the answer to a question over its pipe
  // comes after every event it sent before, and the handlers of those events post to the UI loop.
  void settle() {
    std::string ignored;
    (void)mediator_->mainView().executeScript("0", 0, &ignored);
    onLoop([] {});
  }
  // Whether the page of a view has had a gesture of the user's (what lets it ask before it closes).
  static bool userActivated(KivoUtils::UIUtils::HtmlView& view) {
    std::string active;
    return view.executeScript("String(navigator.userActivation.hasBeenActive)", 0, &active) && active == "true";
  }
  // The user clicks into a window, and its page has the click: it counts it as the user's gesture.
  // The click waits for the page to be loaded and shown; a click the page has not had (the browser
  // may drop input that comes before the page can take it) is made again, a few times at most.
  void touch(const std::string& window, KivoUtils::UIUtils::HtmlView& view) {
    ASSERT_TRUE(waitFor([&] {
      std::string state;
      return view.executeScript("document.readyState + ' ' + document.visibilityState", 0, &state) &&
             state == "complete visible";
    })) << "the page is not shown";
    for (int click = 0; click < kClicks && !userActivated(view); ++click) {
      display_.Click(window);
      if (waitFor([&] { return userActivated(view); }, kClickTaken)) return;
    }
    ASSERT_TRUE(userActivated(view)) << "the page never had the click";
  }
  static std::string keyValue(const std::string& key, const std::string& value) {
    std::string data;
    FWBSUtils::createMessageData(data, key, value);
    return data;
  }
  // The windows of a title: those shown, and all of them.
  std::vector<std::string> windowsTitled(const std::string& title, bool shownOnly) {
    std::vector<std::string> out;
    for (const std::string& id : display_.ClientWindows()) {
      const auto facts = display_.Facts(id);
      if (facts.title == title && (facts.shown || !shownOnly)) out.push_back(id);
    }
    return out;
  }
  std::string visibleScreen() { return uitest::VisibleScreen(mediator_->mainView()); }
  size_t count(const std::string& name) {
    size_t n = 0;
    for (const auto& p : gateway_.posted()) n += p.name == name;
    return n;
  }
  // Whether the page of the main view is the one the user sees (a minimised window's is hidden).
  bool mainPageVisible() {
    std::string state;
    return mediator_->mainView().executeScript("document.visibilityState", 0, &state) && state == "visible";
  }
  // A picture of the screen for a person to look at (the checks are the window facts).
  void screenshot(const std::string& name) {
    KivoUtils::UIUtils::RgbaImage image;
    if (!display_.Screen(&image.width, &image.height, &image.pixels)) return;
    uitest::WriteFile(uitest::ShotFolderOfThisTest(KIVO_SCREENSHOT_DIR) + "/" + name + ".png",
                      KivoUtils::UIUtils::EncodePng(image));
  }
  // Every window of the run is an application window of the installer's.
  void expectApplicationWindows() {
    for (const std::string& id : display_.ClientWindows()) {
      const auto facts = display_.Facts(id);
      SCOPED_TRACE(facts.title);
      EXPECT_EQ(facts.instance, kivo::webview::kWindowInstanceName);
      EXPECT_EQ(facts.className, kivo::webview::kWindowClassName);
      EXPECT_EQ(facts.role, "pop-up") << "a browser window (tab strip and address bar)";
    }
  }

  kivo::test::TestDisplay display_;
  std::unique_ptr<kivo::test::ScopedEnv> onDisplay_;
  kivo::test::ScopedEnv windowed_{"KIVO_WEBVIEW_HEADLESS", nullptr};
  kivo::test::Sandbox sandbox_;
  std::unique_ptr<kivo::test::KivoServices> services_;
  wftest::SinkLines sink_;
  ConfigXml config_;
  ESDMetaData metaData_;
  uitest::RecordingGateway gateway_;
  wftest::RecordingAnalytics analytics_;
  std::unique_ptr<ViewMediatorUI> mediator_;
  std::thread runner_;
};

TEST_F(SignInWindowDisplayTest, ClosingTheSignInWindowBringsTheMainWindowBackAndTheRunGoesOnOrQuits) {
  mediator_ = std::make_unique<ViewMediatorUI>(&gateway_.gateway, &config_, 0, analytics_.manager(), &metaData_);
  runner_ = std::thread([this] { mediator_->run(); });
  ASSERT_TRUE(waitFor([&] { return mediator_->isUILoaded(); })) << sink_.all();
  ASSERT_TRUE(waitFor([&] { return windowsTitled(kMainTitle, true).size() == 1; })) << "the main window";
  expectApplicationWindows();

  struct Case {
    const char* what;
    bool touched;     // the user clicked into the sign-in page before closing its window
    bool failedLoad;  // a page of the window failed to load before
    const char* name;
    std::string data;
    bool stays;  // the window is hidden (its page asked and the close was refused), not gone
  };
  const std::vector<Case> cases = {
      {"closed after the user touched its page: refused and hidden", true, false, "retryClicked", "", true},
      {"closed untouched: its page cannot ask, the window goes", false, false, "retryClicked", "", false},
      {"closed after its page failed", true, true, "signInError", keyValue("errorType", "networkError"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t closedLines = sink_.count(30, "ViewMediatorUI", "The sign-in window was closed by the user.");
    const size_t gone = sink_.count(40, "ViewMediatorUI", "The sign-in window closed.");
    // A sign-in page sends the sign-in to the separate window, which takes the main window's place.
    mediator_->handleGatewayMessage("showTyxScreen", keyValue("loginURL", services_->url("/signin/finish/type3")));
    ASSERT_TRUE(waitFor([&] { return mediator_->isType3WindowShown(); })) << sink_.all();
    ASSERT_TRUE(waitFor([&] { return windowsTitled(kSignInTitle, true).size() == 1; }));
    ASSERT_TRUE(waitFor([&] { return windowsTitled(kMainTitle, true).empty() && !mainPageVisible(); }))
        << "the main window is hidden";
    expectApplicationWindows();
    screenshot("sign-in-window-" + std::to_string(&c - cases.data()));
    if (c.failedLoad) {
      gateway_.clear();
      onLoop([&] { mediator_->type3View().setUrl(services_->url("/signin/status/500")); });
      ASSERT_TRUE(waitFor([&] { return !gateway_.posted().empty(); }));
      ASSERT_EQ(gateway_.names(), std::vector<std::string>{"T1 signInError"});
    }
    gateway_.clear();
    const std::string window = windowsTitled(kSignInTitle, true).front();
    if (c.touched) {
      ASSERT_NO_FATAL_FAILURE(touch(window, mediator_->type3View()));
    } else {
      ASSERT_FALSE(userActivated(mediator_->type3View()));
    }
    display_.CloseWithWindowManager(window);

    // The workflow hears of it once; the main window is back, the sign-in window hidden or gone.
    ASSERT_TRUE(waitFor([&] { return !gateway_.posted().empty(); })) << sink_.all();
    ASSERT_EQ(gateway_.names(), std::vector<std::string>{std::string("T1 ") + c.name});
    EXPECT_EQ(gateway_.posted()[0].data, c.data);
    EXPECT_TRUE(waitFor([&] { return windowsTitled(kMainTitle, true).size() == 1 && mainPageVisible(); }))
        << "the main window is not shown";
    EXPECT_FALSE(mediator_->isType3WindowShown());
    EXPECT_TRUE(windowsTitled(kSignInTitle, true).empty());
    EXPECT_TRUE(waitFor([&] { return windowsTitled(kSignInTitle, false).size() == (c.stays ? 1u : 0u); }));
    EXPECT_EQ(sink_.count(30, "ViewMediatorUI", "The sign-in window was closed by the user."), closedLines + 1);
    EXPECT_EQ(sink_.count(40, "ViewMediatorUI", "The sign-in window closed."), gone + (c.stays ? 0 : 1));
    expectApplicationWindows();
    screenshot("sign-in-window-" + std::to_string(&c - cases.data()) + "-closed");
    settle();
    EXPECT_EQ(gateway_.posted().size(), 1u) << "nothing more";
  }

  // The run goes on: the sign-in again, in its view (a window of its own that takes the main
  // window's place, with its title).
  const std::string signInPage = services_->url("/signin/page");
  mediator_->handleGatewayMessage("showTyxScreen", keyValue("loginURL", signInPage));
  ASSERT_TRUE(waitFor([&] { return mediator_->getVisibleView() == 1; })) << sink_.all();
  expectApplicationWindows();

  // That window's close button is the main window's: the quit question comes in the main window,
  // and after "No" the sign-in page is back (in a new window when its page could not ask).
  for (const bool touched : {false, true}) {  // untouched first: a touch stays with the page
    SCOPED_TRACE(touched ? "the sign-in view's window, touched" : "the sign-in view's window, untouched");
    const std::string reopened = "The sign-in view's window closed; opening it again.";
    const size_t gone = sink_.count(40, "ViewMediatorUI", reopened);
    std::vector<std::string> shown;
    ASSERT_TRUE(waitFor([&] { return (shown = windowsTitled(kMainTitle, true)).size() == 1 && !mainPageVisible(); }));
    if (touched) {
      ASSERT_NO_FATAL_FAILURE(touch(shown.front(), mediator_->tyxView()));
    } else {
      ASSERT_FALSE(userActivated(mediator_->tyxView()));
    }
    display_.CloseWithWindowManager(shown.front());
    ASSERT_TRUE(waitFor([&] { return visibleScreen() == "showQuitConfirmation" && mainPageVisible(); })) << sink_.all();
    EXPECT_EQ(windowsTitled(kMainTitle, true).size(), 1u);
    EXPECT_EQ(mediator_->getVisibleView(), 0);
    // "No", as the user answers: the question leaves the page, so the next one is a new question.
    std::string answered;
    ASSERT_TRUE(mediator_->mainView().executeScript("document.getElementById('quitNo').click(); 'ok'", 0, &answered));
    EXPECT_NE(visibleScreen(), "showQuitConfirmation");
    ASSERT_TRUE(waitFor([&] { return mediator_->getVisibleView() == 1 && !mainPageVisible(); }));
    std::string address;
    EXPECT_TRUE(waitFor([&] {
      return mediator_->tyxView().executeScript("location.href", 0, &address) && address == signInPage;
    })) << address;
    EXPECT_EQ(count("cancelClicked"), 0u);
    EXPECT_EQ(sink_.count(40, "ViewMediatorUI", reopened), gone + (touched ? 0 : 1));
    expectApplicationWindows();
  }

  // Or it quits, and the browser with it.
  const pid_t browser = mediator_->browserPid();
  ASSERT_GT(browser, 0);
  mediator_->handleGatewayMessage("quit", "");
  runner_.join();
  EXPECT_EQ(mediator_->getExitCode(), 0);
  EXPECT_TRUE(waitFor([&] { return ::kill(browser, 0) != 0; })) << "the browser ended with the run";
  EXPECT_TRUE(waitFor([&] { return display_.ClientWindows().empty(); }));
}

}  // namespace
