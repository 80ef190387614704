// The application shell with the installer's page in a headless browser: the window's close button,
// a window that closes anyway and a browser that ends are all turned into the quit request; only the
// workflow's "quit" ends the run. A headless page has nobody to answer a question: SIGINT and SIGTERM
// cancel the run at once, as they cancel a silent run.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KivoUtils/FileUtils.h"
#include "KivoUtils/ProcessUtils.h"
#include "bootstrap/ConfigXml.h"
#include "bootstrap/ESDMetaData.h"
#include "bootstrap/SilentFailureLine.h"
#include "platform/StandardFolders.h"
#include "support/PageTestHelpers.h"
#include "support/RecordingAnalytics.h"
#include "support/Sandbox.h"
#include "support/SinkLines.h"
#include "support/UITestSupport.h"
#include "ui/ViewMediatorUI.h"
#include "webview/Browser.h"
#include "webview/UILoop.h"

namespace {

constexpr auto kWait = std::chrono::seconds(90);  // the browser is slow on a loaded machine

class ApplicationShellPageTest : public ::testing::Test {
 protected:
  ApplicationShellPageTest() : metaData_(&config_) {
    ::setenv("KIVO_WEBVIEW_HEADLESS", "1", 1);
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
  ~ApplicationShellPageTest() override {
    if (mediator_) mediator_->terminateApplication();
    if (runner_.joinable()) runner_.join();
    mediator_.reset();
    kivo::platform::SetExecutablePathOverride("");
    ::unsetenv("KIVO_CHROMIUM");
  }

  void start(int32_t mode) {
    mediator_ = std::make_unique<ViewMediatorUI>(&gateway_.gateway, &config_, mode, analytics_.manager(), &metaData_);
    mediator_->setViewMessageObserver([this](const std::string& name, const std::string&) {
      std::lock_guard<std::mutex> lock(mutex_);
      sent_.push_back(name);
      if (!mediator_->uiLoop()->isLoopThread()) offLoop_ = true;
    });
    runner_ = std::thread([this] { mediator_->run(); });
    ASSERT_TRUE(waitFor([&] { return count("UILoaded") == 1; })) << sink_.all();
  }
  bool waitFor(const std::function<bool()>& done) { return uitest::WaitFor(done, kWait); }
  size_t count(const std::string& name) {
    size_t n = 0;
    for (const auto& p : gateway_.posted()) n += p.name == name;
    return n;
  }
  std::string visibleScreen() { return uitest::VisibleScreen(mediator_->mainView()); }
  size_t readyCount() {
    return sink_.count(20, "ViewMediatorUI", "Handle message from view. Message: 'documentReady' MessageData: ''");
  }
  void quitAndJoin() {
    mediator_->handleGatewayMessage("quit", "");
    runner_.join();
  }

  kivo::test::Sandbox sandbox_;
  wftest::SinkLines sink_;
  ConfigXml config_;
  ESDMetaData metaData_;
  uitest::RecordingGateway gateway_;
  wftest::RecordingAnalytics analytics_;
  std::unique_ptr<ViewMediatorUI> mediator_;
  std::thread runner_;
  std::mutex mutex_;
  std::vector<std::string> sent_;
  bool offLoop_ = false;
};

TEST_F(ApplicationShellPageTest, CloseDuringWorkAsksAndTheWindowStays) {
  start(0);
  mediator_->handleGatewayMessage("showMainScreen", "");
  ASSERT_TRUE(waitFor([&] { return visibleScreen() == "showMainScreen"; }));

  ASSERT_TRUE(mediator_->mainView().closeWindow(true));
  ASSERT_TRUE(waitFor([&] { return visibleScreen() == "showQuitConfirmation"; })) << sink_.all();
  EXPECT_EQ(mediator_->getWindowReopenCount(), 0) << "the window stayed";
  EXPECT_EQ(count("cancelClicked"), 0u);

  quitAndJoin();
  EXPECT_EQ(mediator_->getExitCode(), 0);
  EXPECT_EQ(count("UILoaded"), 1u);
  EXPECT_EQ(analytics_.linesStartingWith({"shutdown"}).size(), 1u);
  std::lock_guard<std::mutex> lock(mutex_);
  EXPECT_FALSE(offLoop_) << "every page message left from the UI loop";
}

// Nobody sees a headless page: SIGINT and SIGTERM ask nothing and cancel the run at once, the
// workflow then ends it. Cancelled during its work the run has failed (its line says it was
// interrupted); after a finish screen or an error alert it ends as it is. Further signals change
// nothing.
TEST_F(ApplicationShellPageTest, HeadlessSignalsCancelTheRunAtOnce) {
  struct Case {
    const char* what;
    int signal;
    std::vector<std::pair<std::string, std::string>> before;  // the workflow's messages before it
    int32_t exitCode;
    std::vector<std::string> cancelEvents;  // what analytics hears of the cancel
  };
  const std::vector<Case> cases = {
      {"SIGTERM during the work", SIGTERM,
       {{"showMainScreen", ""}, {"updateProgress", "<messageData><progress>40</progress></messageData>"}}, 1,
       {"progress 12 40"}},
      {"SIGINT during the work", SIGINT, {{"showMainScreen", ""}}, 1, {"progress 12 0"}},
      {"SIGTERM on the finish screen", SIGTERM, {{"showInstallFinishScreen", ""}}, 0, {}},
      {"SIGINT with an error alert", SIGINT, {{"genericError", ""}}, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    silent_failure::reset();
    silent_failure::setPageRun(true);
    silent_failure::setInstallerLogPath("/var/log/kivo.log");
    gateway_.clear();
    const size_t cancelsBefore = analytics_.linesStartingWith({"progress 12"}).size();
    start(0);
    for (const auto& [name, data] : c.before) mediator_->handleGatewayMessage(name, data);
    const std::string screen = c.before.front().first == "genericError" ? "showErrorAlert" : c.before.front().first;
    ASSERT_TRUE(waitFor([&] { return visibleScreen() == screen; })) << visibleScreen();
    ::kill(::getpid(), c.signal);
    ASSERT_TRUE(waitFor([&] { return count("cancelClicked") == 1; })) << sink_.all();
    ::kill(::getpid(), c.signal);  // the run is being cancelled already
    ASSERT_TRUE(waitFor([&] { return sink_.has(40, "ViewMediatorUI", "Signal " + std::to_string(c.signal) +
                                                                          " received: the run is being cancelled already."); }));
    EXPECT_EQ(visibleScreen(), screen) << "no question";
    EXPECT_EQ(count("cancelClicked"), 1u);
    EXPECT_EQ(mediator_->getExitCode(), c.exitCode);
    const std::vector<std::string> cancels = analytics_.linesStartingWith({"progress 12"});
    EXPECT_EQ(std::vector<std::string>(cancels.begin() + static_cast<std::ptrdiff_t>(cancelsBefore), cancels.end()),
              c.cancelEvents);
    quitAndJoin();  // the workflow's answer to the cancel
    EXPECT_EQ(mediator_->getExitCode(), c.exitCode);
    const std::string line = silent_failure::lineFor(mediator_->getExitCode());
    if (c.exitCode != 0) {
      EXPECT_EQ(line, "The run was interrupted before it ended. Installer log: /var/log/kivo.log");
    }
    mediator_.reset();
  }
  silent_failure::reset();
}

// A signal before the page is ready (here a page that never reports ready) ends the run at once:
// the workflow, which has not begun its work, is told to cancel, and the run ends as one whose
// window cannot be shown does, here as an interrupted one.
TEST_F(ApplicationShellPageTest, ASignalBeforeThePageIsReadyEndsTheRun) {
  const std::string mainPage = sandbox_.base() + "/dist/Install.app/Contents/Resources/main.html";
  ::unlink(mainPage.c_str());
  uitest::WriteFile(mainPage,
                    "<!doctype html><title>Not ready</title><script>"
                    "window.JSObject.messageFromHtml('stillLoading', '');</script>",
                    0644);
  silent_failure::reset();
  silent_failure::setPageRun(true);
  silent_failure::setInstallerLogPath("/var/log/kivo.log");
  mediator_ = std::make_unique<ViewMediatorUI>(&gateway_.gateway, &config_, 0, analytics_.manager(), &metaData_);
  mediator_->setStartTimeout(std::chrono::minutes(10));  // the run does not end on its own meanwhile
  std::atomic<bool> ended{false};
  runner_ = std::thread([this, &ended] {
    mediator_->run();
    ended = true;
  });
  // The page's message is handled on the running UI loop: the run takes signals by now.
  ASSERT_TRUE(waitFor([&] {
    return sink_.has(40, "ViewMediatorUI", "Unknown message received from view. Message: 'stillLoading' MessageData: ''");
  })) << sink_.all();
  ::kill(::getpid(), SIGTERM);
  ASSERT_TRUE(waitFor([&] { return ended.load(); })) << "the run goes on: " << sink_.all();
  runner_.join();
  EXPECT_EQ(count("cancelClicked"), 1u);
  EXPECT_EQ(count("UILoaded"), 0u);
  EXPECT_EQ(mediator_->getExitCode(), ViewMediatorUI::kInterruptedExitCode);
  EXPECT_EQ(silent_failure::lineFor(mediator_->getExitCode()),
            "The run was interrupted before it ended. Installer log: /var/log/kivo.log");
  silent_failure::reset();
}

// A signal while the browser starts (here one that never answers) cancels the run at once: the
// run does not wait for the browser's answer (the browser's own start time-out is a minute), the
// browser is ended, and the run ends as an interrupted one, not as one whose window cannot be shown.
// The page's folder goes with the mediator.
TEST_F(ApplicationShellPageTest, ASignalWhileTheBrowserStartsEndsTheRunAndTheBrowser) {
  const uitest::BrowserWrapperFolder folder;
  ASSERT_TRUE(folder.ok());
  const std::string started = folder.path() + "/started";
  const std::string wrapper = folder.path() + "/browser-silent";
  uitest::WriteFile(wrapper,
                    "#!/bin/sh\necho $$ > '" + started + ".part'\nmv '" + started + ".part' '" + started +
                        "'\nexec sleep 600\n",
                    0755);
  ::setenv("KIVO_CHROMIUM", wrapper.c_str(), 1);
  silent_failure::reset();
  silent_failure::setPageRun(true);
  silent_failure::setInstallerLogPath("/var/log/kivo.log");
  mediator_ = std::make_unique<ViewMediatorUI>(&gateway_.gateway, &config_, 0, analytics_.manager(), &metaData_);
  std::atomic<bool> ended{false};
  runner_ = std::thread([this, &ended] {
    mediator_->run();
    ended = true;
  });
  ASSERT_TRUE(waitFor([&] { return uitest::Exists(started); })) << sink_.all();
  const pid_t browser = std::atoi(uitest::ReadFile(started).c_str());
  ASSERT_GT(browser, 0);
  const std::string pageFolder = ViewMediatorBase::getTempResourcesPath();
  EXPECT_TRUE(uitest::Exists(pageFolder + "/main.html"));
  ::kill(::getpid(), SIGTERM);
  // Well within the minute the browser's start would wait for its answer.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
  while (!ended.load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(ended.load()) << "the run waits for the browser: " << sink_.all();
  runner_.join();
  EXPECT_EQ(::kill(browser, 0), -1) << "the browser is left";
  EXPECT_EQ(count("cancelClicked"), 1u);
  EXPECT_EQ(count("UILoaded"), 0u);
  EXPECT_EQ(mediator_->getExitCode(), ViewMediatorUI::kInterruptedExitCode);
  EXPECT_EQ(silent_failure::lineFor(mediator_->getExitCode()),
            "The run was interrupted before it ended. Installer log: /var/log/kivo.log");
  mediator_.reset();
  EXPECT_FALSE(uitest::Exists(pageFolder));
  silent_failure::reset();
}

// Before the page is ready (here a page that never reports ready) the window's close, asked for or
// done, and a browser that ends as it ends when its last window is closed (status 0, as SIGTERM also
// ends it; also as it starts) are the person's quit: the run ends at once with a cancel's status,
// the workflow told to cancel, the cancel counted and the log saying so, and no window comes back
// with a question nobody could see. A browser that crashes is no quit: the run fails as one whose
// window cannot be shown.
TEST_F(ApplicationShellPageTest, TheWindowClosedBeforeThePageIsReadyEndsTheRunAsTheQuit) {
  // A browser whose window closes as it starts: it answers until it is given the page server's
  // cookie, then ends as a browser ends with its last window. As root the browser runs as its own
  // account, so it lies in a folder of that account.
  const uitest::BrowserWrapperFolder folder;
  ASSERT_TRUE(folder.ok());
  const std::string closingBrowser = folder.path() + "/browser-closed";
  uitest::WriteFile(closingBrowser, R"SH(#!/bin/bash
while IFS= read -r -d '' msg <&3; do
  id=${msg#\{\"id\":}
  id=${id%%[!0-9]*}
  [[ $msg == *'"method":"Storage.setCookies"'* ]] && exit 0
  printf '{"id":%s,"result":{}}\0' "$id" >&4
done
)SH",
                    0755);
  const std::string mainPage = sandbox_.base() + "/dist/Install.app/Contents/Resources/main.html";
  ::unlink(mainPage.c_str());
  uitest::WriteFile(mainPage,
                    "<!doctype html><title>Not ready</title><script>"
                    "window.JSObject.messageFromHtml('stillLoading', '');</script>",
                    0644);
  const std::string quitLine = "The window was closed before its page was shown: the run ends as the person's quit.";
  // A signal to the browser's process, as the run's own loop has it (the run drops its browser as it
  // ends).
  const auto kill = [this](int signal) {
    pid_t pid = -1;
    ASSERT_TRUE(mediator_->uiLoop()->postAndWait([&] { pid = mediator_->browserPid(); }));
    ASSERT_GT(pid, 0);  // never kill(-1)
    ::kill(pid, signal);
  };
  struct Case {
    const char* what;
    std::function<void()> close;  // null: the browser ends by itself (`browser`)
    bool quits;
    std::string browser;  // the browser's program; empty: the system's
  };
  const std::vector<Case> cases = {
      {"the window's close asked for", [this] { ASSERT_TRUE(mediator_->mainView().closeWindow(true)); }, true, ""},
      {"the window closed without asking", [this] { ASSERT_TRUE(mediator_->mainView().closeWindow(false)); }, true, ""},
      {"the browser ended as with its last window", [&] { kill(SIGTERM); }, true, ""},
      {"the browser's window closed as it started", nullptr, true, closingBrowser},
      {"the browser crashed", [&] { kill(SIGKILL); }, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.browser.empty()) {
      ::unsetenv("KIVO_CHROMIUM");
    } else {
      ::setenv("KIVO_CHROMIUM", c.browser.c_str(), 1);
    }
    silent_failure::reset();
    silent_failure::setPageRun(true);
    silent_failure::setInstallerLogPath("/var/log/kivo.log");
    gateway_.clear();
    const size_t quits = sink_.count(30, "ViewMediatorUI", quitLine);
    const size_t cancels = analytics_.linesStartingWith({"progress 12"}).size();
    const size_t loaded = sink_.count(40, "ViewMediatorUI",
                                      "Unknown message received from view. Message: 'stillLoading' MessageData: ''");
    mediator_ = std::make_unique<ViewMediatorUI>(&gateway_.gateway, &config_, 0, analytics_.manager(), &metaData_);
    mediator_->setStartTimeout(std::chrono::minutes(10));  // the run does not end on its own meanwhile
    std::atomic<bool> ended{false};
    runner_ = std::thread([this, &ended] {
      mediator_->run();
      ended = true;
    });
    if (c.close) {
      // The page is there and its message was handled on the running UI loop.
      ASSERT_TRUE(waitFor([&] {
        return sink_.count(40, "ViewMediatorUI",
                           "Unknown message received from view. Message: 'stillLoading' MessageData: ''") > loaded;
      })) << sink_.all();
      ASSERT_NO_FATAL_FAILURE(c.close());
    }
    ASSERT_TRUE(waitFor([&] { return ended.load(); })) << "the run goes on: " << sink_.all();
    runner_.join();
    EXPECT_EQ(count("cancelClicked"), 1u);
    EXPECT_EQ(count("UILoaded"), 0u);
    EXPECT_EQ(mediator_->getWindowReopenCount(), 0);
    if (c.quits) {
      EXPECT_EQ(mediator_->getExitCode(), 0);
      EXPECT_EQ(sink_.count(30, "ViewMediatorUI", quitLine), quits + 1) << sink_.all();
      EXPECT_EQ(analytics_.linesStartingWith({"progress 12"}).size(), cancels + 1) << "the cancel is counted";
      EXPECT_EQ(silent_failure::lineFor(mediator_->getExitCode()), "");
    } else {
      EXPECT_EQ(mediator_->getExitCode(), ViewMediatorUI::kUILoadFailedExitCode);
      EXPECT_EQ(sink_.count(30, "ViewMediatorUI", quitLine), quits);
      EXPECT_NE(silent_failure::lineFor(mediator_->getExitCode()).find("the browser ended before the page was shown"),
                std::string::npos)
          << silent_failure::lineFor(mediator_->getExitCode());
    }
    mediator_.reset();
  }
  ::unsetenv("KIVO_CHROMIUM");
  silent_failure::reset();
}

TEST_F(ApplicationShellPageTest, CloseDoesNothingWhileTheCloseButtonIsOff) {
  start(1);  // uninstall: the close button stays off
  mediator_->handleGatewayMessage("showMainScreen", "");
  ASSERT_TRUE(waitFor([&] { return visibleScreen() == "showMainScreen"; }));
  ASSERT_TRUE(mediator_->mainView().closeWindow(true));
  ASSERT_TRUE(waitFor([&] { return sink_.has(20, "ViewMediatorUI", "Close of the main window asked for."); }));
  EXPECT_EQ(visibleScreen(), "showMainScreen");
  EXPECT_EQ(mediator_->getWindowReopenCount(), 0);
  EXPECT_EQ(count("cancelClicked"), 0u);
  quitAndJoin();
}

TEST_F(ApplicationShellPageTest, WindowClosedAnywayOrBrowserKilledComesBackWithTheQuitRequest) {
  start(0);
  mediator_->handleGatewayMessage("updateProgress", "<messageData><progress>30</progress></messageData>");
  mediator_->handleGatewayMessage("showMainScreen", "");
  ASSERT_TRUE(waitFor([&] { return visibleScreen() == "showMainScreen"; }));

  // No user gesture yet: the page cannot ask, the window closes.
  ASSERT_TRUE(mediator_->mainView().closeWindow(false));
  ASSERT_TRUE(waitFor([&] { return mediator_->getWindowReopenCount() == 1 && readyCount() == 2; })) << sink_.all();
  ASSERT_TRUE(waitFor([&] { return visibleScreen() == "showQuitConfirmation"; }));

  // The browser ends mid-run: it starts again with the page and the quit request.
  mediator_->handleViewMessage("quitConfirmationNoClicked", "");
  const int pid = mediator_->browserPid();
  ASSERT_GT(pid, 0);
  ::kill(pid, SIGKILL);
  ASSERT_TRUE(waitFor([&] { return mediator_->getWindowReopenCount() == 2 && readyCount() == 3; })) << sink_.all();
  ASSERT_TRUE(waitFor([&] { return visibleScreen() == "showQuitConfirmation"; }));
  EXPECT_NE(mediator_->browserPid(), pid);
  EXPECT_EQ(count("UILoaded"), 1u) << "the workflow hears of the page once";
  EXPECT_EQ(count("cancelClicked"), 0u);
  quitAndJoin();
  EXPECT_EQ(mediator_->getExitCode(), 0);
}

TEST_F(ApplicationShellPageTest, BrowserThatCannotStartAgainCancelsTheRun) {
  // A browser that starts once: the second start fails. As root the browser runs as its own
  // account, so the wrapper and its marker lie in a folder of that account.
  const uitest::BrowserWrapperFolder folder;
  ASSERT_TRUE(folder.ok());
  const std::string wrapper = folder.path() + "/browser-once";
  const std::string marker = folder.path() + "/started";
  uitest::WriteFile(wrapper,
                    "#!/bin/sh\nif [ -e '" + marker + "' ]; then exit 3; fi\n: > '" + marker +
                        "'\nexec /usr/bin/chromium \"$@\"\n",
                    0755);
  ::setenv("KIVO_CHROMIUM", wrapper.c_str(), 1);
  start(0);
  const int pid = mediator_->browserPid();
  ASSERT_GT(pid, 0) << sink_.all();  // never kill(-1)
  ::kill(pid, SIGKILL);
  ASSERT_TRUE(waitFor([&] { return count("cancelClicked") == 1; })) << sink_.all();
  EXPECT_TRUE(sink_.has(50, "ViewMediatorUI", "Failed to start the browser again."));
  quitAndJoin();  // the workflow's answer to the cancel
}

// A browser that keeps ending is started again a few times only; its next end within the window
// takes the path of a browser that cannot start again, and the run ends with that error.
TEST_F(ApplicationShellPageTest, BrowserThatKeepsEndingIsStartedAgainOnlyAFewTimes) {
  start(0);
  const int restarts = 3;
  for (int ending = 1; ending <= restarts; ++ending) {
    SCOPED_TRACE(ending);
    const int pid = mediator_->browserPid();
    ASSERT_GT(pid, 0) << sink_.all();  // never kill(-1)
    ::kill(pid, SIGKILL);
    ASSERT_TRUE(waitFor([&] { return mediator_->getWindowReopenCount() == ending && readyCount() == 1u + ending; }))
        << sink_.all();
  }
  EXPECT_EQ(count("cancelClicked"), 0u);
  const int pid = mediator_->browserPid();
  ASSERT_GT(pid, 0) << sink_.all();
  ::kill(pid, SIGKILL);
  ASSERT_TRUE(waitFor([&] { return count("cancelClicked") == 1; })) << sink_.all();
  EXPECT_TRUE(sink_.has(50, "ViewMediatorUI", "Failed to start the browser again."));
  EXPECT_EQ(mediator_->getWindowReopenCount(), restarts) << "started once more";
  quitAndJoin();  // the workflow's answer to the cancel
}

}  // namespace
