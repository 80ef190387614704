// The page mediator's tester hook: the library in the tester folder is loaded only when nobody but
// root or the console user can have placed or changed it, and its test build walks a page run (wait
// for a screen, type, click, screenshot) while the test plays the workflow.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "KivoUtils/FileUtils.h"
#include "bootstrap/ConfigXml.h"
#include "bootstrap/ESDMetaData.h"
#include "bootstrap/FWBSUtils.h"
#include "platform/ConsoleUser.h"
#include "platform/StandardFolders.h"
#include "support/PageTestHelpers.h"
#include "support/RecordingAnalytics.h"
#include "support/Sandbox.h"
#include "support/SinkLines.h"
#include "support/UITestSupport.h"
#include "ui/ViewMediatorUI.h"

namespace {

constexpr auto kWait = std::chrono::seconds(90);  // the browser is slow on a loaded machine
constexpr const char* kLoaded = "Successfully loaded HTMLViewTester.";

class ViewMediatorUITesterTest : public ::testing::Test {
 protected:
  ViewMediatorUITesterTest() : metaData_(&config_) {
    bundle_ = sandbox_.base() + "/dist/Install.app";
    uitest::MakeDirs(bundle_ + "/Contents/MacOS");
    uitest::MakeDirs(bundle_ + "/Contents/Resources");
    kivo::platform::SetExecutablePathOverride(bundle_ + "/Contents/MacOS/Install");
    metaData_.addProduct()->productName = "Kivo Sketch";
    metaData_.name = "Kivo Sketch";
    config_.setAppLocale("en_US");
    testerFolder_ = sandbox_.root() + "/Library/Application Support/Zubro";
    uitest::MakeDirs(testerFolder_);
    ::chmod(testerFolder_.c_str(), 0755);
  }
  ~ViewMediatorUITesterTest() override {
    kivo::platform::SetExecutablePathOverride("");
    ::unsetenv("KIVO_HTMLVIEW_TESTER_SCRIPT");
    ::unsetenv("KIVO_HTMLVIEW_TESTER_RESULT");
  }
  std::string library() const { return testerFolder_ + "/" + ViewMediatorUI::kTesterLibraryName; }
  void placeLibrary(mode_t mode = 0644) {
    ::unlink(library().c_str());
    // Copied by the kernel: the library is several megabytes, placed again by many cases.
    uitest::MakeDirs(testerFolder_);
    std::error_code error;
    std::filesystem::copy_file(KIVO_HTMLVIEW_TESTER_LIBRARY, library(), error);
    ASSERT_FALSE(error) << library() << ": " << error.message();
    ::chmod(library().c_str(), mode);
  }
  std::unique_ptr<ViewMediatorUI> make() {
    return std::make_unique<ViewMediatorUI>(&gateway_.gateway, &config_, 0, analytics_.manager(), &metaData_);
  }
  bool waitFor(const std::function<bool()>& done) { return uitest::WaitFor(done, kWait); }

  kivo::test::Sandbox sandbox_;
  wftest::SinkLines sink_;
  ConfigXml config_;
  ESDMetaData metaData_;
  uitest::RecordingGateway gateway_;
  wftest::RecordingAnalytics analytics_;
  std::string bundle_;
  std::string testerFolder_;
};

// Each refused case runs before the one that loads: a loaded library stays for the process.
TEST_F(ViewMediatorUITesterTest, LoadsOnlyWhenTheLibraryAndItsFolderBelongToRootOrTheConsoleUser) {
  const bool root = ::geteuid() == 0;
  constexpr uid_t kOther = 4242;
  struct Case {
    const char* what;
    std::function<void()> setup;
  };
  const std::vector<Case> refused = {
      {"others may write the library", [&] { placeLibrary(0666); }},
      {"the group may write the folder",
       [&] {
         placeLibrary();
         ::chmod(testerFolder_.c_str(), 0775);
       }},
      {"the library belongs to another user",
       [&] {
         ::chmod(testerFolder_.c_str(), 0755);
         placeLibrary();
         if (root) {
           EXPECT_EQ(::lchown(library().c_str(), kOther, kOther), 0);
         }
       }},
  };
  const char* kRefused = "HTMLViewTester not loaded: it or its folder may be changed by another user.";
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    if (!root && std::string(c.what) == "the library belongs to another user") continue;
    c.setup();
    const size_t before = sink_.count(40, "ViewMediatorUI", kRefused);
    EXPECT_FALSE(make()->isTesterLoaded());
    EXPECT_EQ(sink_.count(40, "ViewMediatorUI", kRefused), before + 1);
  }

  // A link in its place is not followed, and no tester at all is no news.
  placeLibrary();
  const std::string elsewhere = sandbox_.base() + "/elsewhere.dylib";
  ASSERT_EQ(::rename(library().c_str(), elsewhere.c_str()), 0);
  ASSERT_EQ(::symlink(elsewhere.c_str(), library().c_str()), 0);
  EXPECT_FALSE(make()->isTesterLoaded());
  ::unlink(library().c_str());
  EXPECT_FALSE(make()->isTesterLoaded());
  EXPECT_FALSE(sink_.has(10, "ViewMediatorUI", kLoaded));

  // The console user's own library in the console user's folder loads; as root, root's own (the
  // console user's is refused there: AsRootOnlyRootsLibraryLoads).
  placeLibrary();
  kivo::platform::ConsoleUser console;
  console.name = "tester";
  console.uid = root ? kOther : ::geteuid();
  console.gid = console.uid;
  console.home = sandbox_.home();
  kivo::platform::SetConsoleUserOverride(std::optional<kivo::platform::ConsoleUser>(console));
  EXPECT_TRUE(make()->isTesterLoaded());
  EXPECT_TRUE(sink_.has(10, "ViewMediatorUI", kLoaded));
}

// A process running as root loads no code another account can change, the console user's included:
// a library of the console user's, or one in a folder of the console user's, is refused; root's own
// in root's folder loads.
TEST_F(ViewMediatorUITesterTest, AsRootOnlyRootsLibraryLoads) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: it hands the files to another user";
  constexpr uid_t kConsole = 4242;
  kivo::platform::ConsoleUser console;
  console.name = "tester";
  console.uid = kConsole;
  console.gid = kConsole;
  console.home = sandbox_.home();
  kivo::platform::SetConsoleUserOverride(std::optional<kivo::platform::ConsoleUser>(console));
  struct Case {
    const char* what;
    uid_t libraryOwner, folderOwner;
  } refused[] = {
      {"the console user's library in the console user's folder", kConsole, kConsole},
      {"the console user's library in root's folder", kConsole, 0},
      {"root's library in the console user's folder", 0, kConsole},
  };
  const char* kRefused = "HTMLViewTester not loaded: it or its folder may be changed by another user.";
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    placeLibrary();
    ASSERT_EQ(::lchown(library().c_str(), c.libraryOwner, c.libraryOwner), 0);
    ASSERT_EQ(::lchown(testerFolder_.c_str(), c.folderOwner, c.folderOwner), 0);
    const size_t before = sink_.count(40, "ViewMediatorUI", kRefused);
    EXPECT_FALSE(make()->isTesterLoaded());
    EXPECT_EQ(sink_.count(40, "ViewMediatorUI", kRefused), before + 1);
  }
  EXPECT_FALSE(sink_.has(10, "ViewMediatorUI", kLoaded));

  placeLibrary();
  ASSERT_EQ(::lchown(testerFolder_.c_str(), 0, 0), 0);
  EXPECT_TRUE(make()->isTesterLoaded());
  EXPECT_TRUE(sink_.has(10, "ViewMediatorUI", kLoaded));
}

TEST_F(ViewMediatorUITesterTest, WalkFileDrivesAPageRunAndTheViewsAreRegisteredOnce) {
  ::setenv("KIVO_WEBVIEW_HEADLESS", "1", 1);
  ASSERT_TRUE(KivoUtils::FileUtils::utilCopySrcFolderToDstFolder(KIVO_PAGE_RESOURCES, bundle_ + "/Contents/Resources"));
  placeLibrary();
  const std::string shots = uitest::ShotFolderOfThisTest(KIVO_SCREENSHOT_DIR);
  const std::string shot = shots + "/walk-installOptions.png";
  const std::string finish = shots + "/walk-installFinish.png";
  ::unlink(shot.c_str());
  ::unlink(finish.c_str());
  const std::string walk = sandbox_.base() + "/install.walk";
  uitest::WriteFile(walk,
                    "# an install run\n"
                    "wait showInstallOptionScreen\n"
                    "type installLocation /Walked & <Co>\n"
                    "screenshot " + shot + "\n"
                    "click installOptionsContinue\n"
                    "\n"
                    "wait showInstallFinishScreen 30\n"
                    "screenshot " + finish + "\n"
                    "click installFinishClose\n");
  const std::string result = sandbox_.base() + "/walk.result";
  ::setenv("KIVO_HTMLVIEW_TESTER_SCRIPT", walk.c_str(), 1);
  ::setenv("KIVO_HTMLVIEW_TESTER_RESULT", result.c_str(), 1);

  auto mediator = make();
  ASSERT_TRUE(mediator->isTesterLoaded());
  // The test plays the workflow: the options screen once the page is up, the finish screen after them.
  gateway_.onPost = [&](const uitest::Posted& p) {
    if (p.name == "UILoaded") mediator->sendMessageToView("showInstallOptionScreen", "");
    if (p.name == "installOptionsContinueClicked") mediator->sendMessageToView("showInstallFinishScreen", "");
  };
  std::thread runner([&] { mediator->run(); });
  const bool done = waitFor([&] {
    const std::string text = uitest::ReadFile(result);
    return text.find("done\n") != std::string::npos || text.find("stopped\n") != std::string::npos;
  });
  ASSERT_TRUE(waitFor([&] { return !gateway_.names().empty() && gateway_.names().back() == "T1 cancelClicked"; }));
  mediator->terminateApplication();
  runner.join();
  gateway_.onPost = nullptr;
  ASSERT_TRUE(done) << uitest::ReadFile(result);

  std::string options = R"({"installLocation":"/Walked & <Co>","installLanguage":""})";
  FWBSUtils::jsonToMessageData(options);
  const auto posted = gateway_.posted();
  ASSERT_EQ(gateway_.names(), (std::vector<std::string>{"T1 UILoaded", "T1 installOptionsContinueClicked",
                                                        "T1 cancelClicked"}));
  EXPECT_EQ(posted[1].data, options);
  EXPECT_EQ(uitest::ReadFile(result),
            "register main\nregister tyx\n"
            "ok wait showInstallOptionScreen\nok type installLocation /Walked & <Co>\nok screenshot " + shot +
                "\nok click installOptionsContinue\nok wait showInstallFinishScreen 30\nok screenshot " + finish +
                "\nok click installFinishClose\ndone\n"
                "unregister tyx\nunregister main\n");
  for (const std::string& png : {shot, finish}) {
    EXPECT_EQ(uitest::ReadFile(png).substr(0, 8), "\x89PNG\r\n\x1a\n") << png;
  }
}

}  // namespace
