// The silent mediator: its automatic answers, exit codes, standard output and threads.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bootstrap/ConfigXml.h"
#include "bootstrap/ESDMetaData.h"
#include "bootstrap/ExitCodeLine.h"
#include "bootstrap/FWBSUtils.h"
#include "bootstrap/SilentFailureLine.h"
#include "platform/FileSystemProbe.h"
#include "platform/StandardFolders.h"
#include "support/RecordingAnalytics.h"
#include "support/Sandbox.h"
#include "support/SinkLines.h"
#include "support/UITestSupport.h"
#include "ui/ViewMediatorSilent.h"

namespace {

std::string ErrorData(const std::string& code) {
  return "<messageData><errorData><errorCode>" + code + "</errorCode><isResumable>false</isResumable>"
         "</errorData></messageData>";
}

class ViewMediatorSilentTest : public ::testing::Test {
 protected:
  ViewMediatorSilentTest() : metaData_(&config_) {
    ESDProductInfo* product = metaData_.addProduct();
    product->sapCode = "KSKT";
    product->baseVersion = "3.0";
    product->codexVersion = "3.1.0";
    product->platform = "osx10-64";
    kivo::platform::SetExecutablePathOverride(sandbox_.base() + "/dist/Install.app/Contents/MacOS/Install");
  }
  ~ViewMediatorSilentTest() override { kivo::platform::SetExecutablePathOverride(""); }

  std::unique_ptr<ViewMediatorSilent> make(int32_t mode = 0) {
    return std::make_unique<ViewMediatorSilent>(&gateway_.gateway, &config_, mode, analytics_.manager(),
                                                &metaData_);
  }

  kivo::test::Sandbox sandbox_;
  wftest::SinkLines sink_;
  uitest::RecordingGateway gateway_;
  wftest::RecordingAnalytics analytics_;
  ConfigXml config_;
  ESDMetaData metaData_;
};

TEST_F(ViewMediatorSilentTest, AnswersEveryScreenAsTheCatalogueSays) {
  struct Case {
    std::string name;
    std::string data;
    std::vector<std::string> answers;  // names posted to the workflow
    int32_t exitCode;
    std::string out;  // standard output of the message alone
  };
  std::vector<Case> cases = {
      {"setProxyCredentials", "", {}, 0, ""},
      {"showProxyAlert", "", {"T1 cancelClicked"}, 124, ""},
      {"showTyxScreen", "", {"T1 signInComplete"}, 0, ""},
      {"showBrowserTyxScreen", "", {"T1 signInComplete"}, 0, ""},
      {"showPIIScreen", "", {"T1 piiContinueButtonClicked"}, 0, ""},
      {"showMainScreen", "", {}, 0, ""},
      {"showInstallOptionScreen", "", {"T1 installOptionsContinueClicked"}, 0, ""},
      {"showSuiteOptionsScreen", "", {"T1 suiteOptionsContinueClicked"}, 0, ""},
      {"showDownloadOptionScreen", "", {"T1 downloadOptionsContinueClicked"}, 0, ""},
      {"showPackageExpiredScreen", "", {"T1 cancelClicked"}, 113, ""},
      {"updateProgress", "<messageData><progress>42</progress></messageData>", {}, 0, "\rProgress: 42%"},
      {"quit", "", {}, 0, "\r"},
      {"showInstallFinishScreen", "", {"T1 cancelClicked"}, 0, ""},
      {"showSuiteInstallFinishScreen", "", {"T1 cancelClicked"}, 0, ""},
      {"showUpdateFinishScreen", "", {"T1 cancelClicked"}, 0, ""},
      {"showDownloadFinishScreen", "", {"T1 cancelClicked"}, 0, ""},
      {"showLaunchingProductScreen", "", {}, 0, ""},
      {"showQuittingScreen", "", {}, 0, ""},
      {"showUninstallFinishScreen", "", {"T1 cancelClicked"}, 0, ""},
      {"showUninstallPreferencesScreen", "", {"T1 keepUninstallPreferencesClicked"}, 0, ""},
      {"showCheckingUpdateScreen", "", {}, 0, "\rChecking for update...\n"},
      {"showNoNetworkScreen", "", {"T1 cancelClicked"}, 118, ""},
      {"showNoUpdateAvailableScreen", "", {"T1 cancelClicked"}, 0, "\rNo update is available\n"},
      {"showUpdateAvailableScreen", "", {"T1 updateNowClicked"}, 0, "\rUpdate is available\n"},
      {"conflictingProcessRunning", "<messageData><processList>KSKT</processList></messageData>",
       {"T1 cancelClicked"}, 131, ""},
      {"updateCodexVersion", "", {}, 0, ""},
      {"ShowMainScreen", "", {}, 0, ""},  // names are exact
  };
  for (const char* error : {"launchSelfError", "genericError", "znbInstallError", "fwInstallError", "fwUninstallError",
                            "thirdPartyInstallError", "fwCheckForUpdateError", "fwLaunchError", "znbUninstallError",
                            "downloadPackageError"}) {
    cases.push_back({error, ErrorData("101"), {"T1 cancelClicked"}, 101, ""});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto mediator = make();
    gateway_.clear();
    std::string out;
    {
      uitest::StdoutCapture capture;
      mediator->handleGatewayMessage(c.name, c.data);
      out = capture.text();
    }
    EXPECT_EQ(gateway_.names(), c.answers);
    EXPECT_EQ(mediator->getExitCode(), c.exitCode);
    EXPECT_EQ(out, c.out);
    uitest::StdoutCapture silence;
    mediator.reset();
  }
  EXPECT_TRUE(sink_.has(40, "ViewMediatorSilent",
                        "Unknown message received on message gateway. Message: 'updateCodexVersion' MessageData: ''"));
}

TEST_F(ViewMediatorSilentTest, SignInAnswerCarriesAnEmptyDeviceTokenAndConsentTurnsAnalyticsOff) {
  auto mediator = make();
  mediator->handleGatewayMessage("showTyxScreen", "");
  mediator->handleGatewayMessage("showPIIScreen", "");
  mediator->handleGatewayMessage("quit", "");
  const auto posted = gateway_.posted();
  ASSERT_EQ(posted.size(), 2u);
  std::string expected;
  FWBSUtils::createMessageData(expected, "deviceToken", "");
  EXPECT_EQ(posted[0].data, expected);
  EXPECT_EQ(posted[1].data, "");
  EXPECT_EQ(analytics_.lines(), (std::vector<std::string>{"enabled 0", "shutdown"}));
  uitest::StdoutCapture silence;
  mediator.reset();
}

TEST_F(ViewMediatorSilentTest, ErrorCodesBecomeExitCodesAndNoFailureReadsAsSuccess) {
  struct Case {
    const char* code;
    int32_t exit;
  };
  const Case cases[] = {{"101", 101}, {"130", 0},   {"", 1},        {"abc", 1},       {"0", 1},
                        {"000", 1},   {"12abc", 1}, {" 101\n", 101}, {"-60006", -60006}, {"99999999999", 1},
                        {"-", 1},     {"1 2", 1},   {"0x10", 1},     {"+124", 124}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("'") + c.code + "'");
    EXPECT_EQ(ViewMediatorSilent::exitCodeForErrorCode(c.code), c.exit);
    auto mediator = make();
    mediator->handleGatewayMessage("genericError", ErrorData(c.code));
    EXPECT_EQ(mediator->getExitCode(), c.exit);
    uitest::StdoutCapture silence;
    mediator.reset();
  }
  // No errorCode element at all, and data that is not XML.
  for (const char* data : {"<messageData><errorData/></messageData>", "not xml", ""}) {
    auto mediator = make();
    mediator->handleGatewayMessage("fwInstallError", data);
    EXPECT_EQ(mediator->getExitCode(), 1) << data;
    uitest::StdoutCapture silence;
    mediator.reset();
  }
  EXPECT_EQ(sink_.count(20, "ViewMediatorSilent", "Considering Error 130 as success."), 1u);
}

TEST_F(ViewMediatorSilentTest, UserPreferencesAreRemovedOnlyForExactlyTrue) {
  const std::pair<const char*, const char*> cases[] = {{"true", "removeUninstallPreferencesClicked"},
                                                       {"TRUE", "keepUninstallPreferencesClicked"},
                                                       {"True", "keepUninstallPreferencesClicked"},
                                                       {"true ", "keepUninstallPreferencesClicked"},
                                                       {"1", "keepUninstallPreferencesClicked"},
                                                       {"", "keepUninstallPreferencesClicked"}};
  for (const auto& [value, answer] : cases) {
    SCOPED_TRACE(value);
    config_.setProperty(ConfigXml::kDeleteUserPreferences, value);
    auto mediator = make(1);
    gateway_.clear();
    mediator->handleGatewayMessage("showUninstallPreferencesScreen", "");
    EXPECT_EQ(gateway_.names(), std::vector<std::string>{std::string("T1 ") + answer});
    uitest::StdoutCapture silence;
    mediator.reset();
  }
}

TEST_F(ViewMediatorSilentTest, StandardOutputOfAWholeRunAndTheLastExitCodeWins) {
  std::string out;
  {
    uitest::StdoutCapture capture;
    auto mediator = make();
    mediator->handleGatewayMessage("updateProgress", "<messageData><progress>7</progress></messageData>");
    mediator->handleGatewayMessage("updateProgress", "<messageData><progress>42</progress></messageData>");
    mediator->handleGatewayMessage("showProxyAlert", "");
    mediator->handleGatewayMessage("fwInstallError", ErrorData("101"));
    mediator->handleGatewayMessage("quit", "");
    mediator.reset();
    out = capture.text();
  }
  EXPECT_EQ(out, "\n\rProgress: 7%\rProgress: 42%\rExit Code: 101          \n");

  // After "quit" the run's answers are over: the broken link to the helper, reported as a generic
  // error while both processes end, keeps the no-network code and asks for nothing.
  {
    uitest::StdoutCapture capture;
    auto mediator = make(2);
    gateway_.clear();
    mediator->handleGatewayMessage("showNoNetworkScreen", "");
    mediator->handleGatewayMessage("quit", "");
    mediator->handleGatewayMessage("genericError", "");
    mediator->handleGatewayMessage("showProxyAlert", "");
    EXPECT_EQ(gateway_.names(), std::vector<std::string>{"T1 cancelClicked"});
    mediator.reset();
    out = capture.text();
  }
  EXPECT_EQ(out, "\n\rExit Code: 118          \n");

  // main's line after an exception that follows the mediator's end is not written a second time.
  uitest::StdoutCapture capture;
  EXPECT_TRUE(exitCodeLineWritten());
  EXPECT_FALSE(writeExitCodeLineOnce(1));
  EXPECT_EQ(capture.text(), "");
}

TEST_F(ViewMediatorSilentTest, SecretsOfTheGatewaysMessagesAreMaskedInTheLog) {
  auto mediator = make();
  const std::string data =
      "<messageData><proxyUserName>ksktuser</proxyUserName><proxyPassword>s3cr&amp;t</proxyPassword>"
      "</messageData>";
  mediator->handleGatewayMessage("setProxyCredentials", data);
  mediator->handleGatewayMessage("setProxyCredentials", "<messageData><proxyPassword>cut-off");
  const std::string log = sink_.all();
  EXPECT_EQ(log.find("s3cr"), std::string::npos) << log;
  EXPECT_EQ(log.find("cut-off"), std::string::npos) << log;
  EXPECT_NE(log.find("<proxyPassword>****</proxyPassword>"), std::string::npos) << log;
  // Secrets in any other message, one the mediator does not know among them, are masked too.
  mediator->handleGatewayMessage("storeCredentials",
                                 "<messageData><deviceToken>dt-9f3</deviceToken><k:Password>pw-4a1</k:Password></messageData>");
  mediator->handleGatewayMessage("signInComplete", "<messageData><deviceToken>dt-b22</deviceToken></messageData>");
  const std::string more = sink_.all();
  for (const char* secret : {"dt-9f3", "pw-4a1", "dt-b22"}) EXPECT_EQ(more.find(secret), std::string::npos) << secret << more;
  EXPECT_NE(more.find("Unknown message received on message gateway. Message: 'storeCredentials' MessageData: "
                      "'<messageData><deviceToken>***</deviceToken><k:Password>***</k:Password></messageData>'"),
            std::string::npos)
      << more;
  EXPECT_TRUE(gateway_.posted().empty());
  uitest::StdoutCapture silence;
  mediator.reset();
}

// run on the main thread, the workflow on its own: every answer reaches the workflow on the
// workflow's thread inside the mediator's call, and the workflow may post back from inside it.
TEST_F(ViewMediatorSilentTest, RunAnswersOnTheWorkflowThreadWithoutHoldingALock) {
  auto mediator = make(6);
  ViewMediatorSilent* m = mediator.get();
  std::thread workflow;
  std::atomic<bool> inside{false};
  std::thread::id workflowId;
  gateway_.onPost = [&](const uitest::Posted& p) {
    if (p.name == "UILoaded") {
      workflow = std::thread([m] {
        m->handleGatewayMessage("showInstallOptionScreen", "");
        m->handleGatewayMessage("fwInstallError", ErrorData("101"));
      });
    } else if (p.name == "cancelClicked") {
      // As the workflow does: the quitting screen and "quit" from inside the answer.
      workflowId = std::this_thread::get_id();
      m->handleGatewayMessage("showQuittingScreen", "");
      m->handleGatewayMessage("quit", "");
      inside = true;
    }
  };
  std::string out;
  {
    uitest::StdoutCapture capture;
    m->run();
    if (workflow.joinable()) workflow.join();
    out = capture.text();
  }
  gateway_.onPost = nullptr;
  EXPECT_TRUE(inside.load());
  EXPECT_EQ(out, "\r");
  EXPECT_EQ(gateway_.names(),
            (std::vector<std::string>{"T1 UILoaded", "T1 installOptionsContinueClicked", "T1 cancelClicked"}));
  const auto posted = gateway_.posted();
  EXPECT_EQ(posted[0].thread, std::this_thread::get_id());
  EXPECT_EQ(posted[1].thread, workflowId);
  EXPECT_EQ(posted[2].thread, workflowId);
  EXPECT_NE(workflowId, std::this_thread::get_id());
  EXPECT_EQ(m->getExitCode(), 101);
  uitest::StdoutCapture silence;
  mediator.reset();
}

// An error from the pipe thread races with "quit" from the workflow thread. Whatever the order, the
// exit code the run has once "quit" has been handled is its result: an error that was under way
// when "quit" came (it had looked at quitReceived already) never changes it afterwards. The run
// stood at 124; the error (130) carries a long document, so that "quit" is handled while the error
// is still being read, after its look.
TEST_F(ViewMediatorSilentTest, AnErrorThatRacesWithQuitNeverChangesTheResultAfterIt) {
  std::string padding;
  for (int i = 0; i < 200000; ++i) padding += "<p/>";
  const std::string data = "<messageData><errorData><errorCode>130</errorCode><isResumable>false</isResumable>"
                           "</errorData>" + padding + "</messageData>";
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    auto mediator = make();
    ViewMediatorSilent* m = mediator.get();
    m->handleGatewayMessage("showProxyAlert", "");
    ASSERT_EQ(m->getExitCode(), ViewMediatorSilent::kProxyRequiredExitCode);

    std::mutex mutex;
    std::condition_variable changed;
    bool errorUnderWay = false;
    sink_.onLine = [&](const wftest::SinkLine& line) {
      if (line.message.rfind("Handle message from message gateway. Message: 'genericError'", 0) != 0) return;
      std::lock_guard<std::mutex> lock(mutex);
      errorUnderWay = true;
      changed.notify_all();
    };
    int32_t atQuit = -1;
    std::thread workflow([&] {
      {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(30), [&] { return errorUnderWay; });
      }
      m->handleGatewayMessage("quit", "");
      atQuit = m->getExitCode();
    });
    {
      uitest::StdoutCapture silence;
      m->handleGatewayMessage("genericError", data);
      workflow.join();
    }
    sink_.onLine = nullptr;
    EXPECT_EQ(m->getExitCode(), atQuit) << "the exit code changed after quit";
    uitest::StdoutCapture silence;
    mediator.reset();
  }
}

// An interrupt or a termination request during a silent run cancels the run as a failure instead
// of ending the process (which would skip the clean-up of the run's copies): the workflow answers
// the cancel with "quit", as it does, and the run ends the usual way. The handlers go with the
// mediator.
TEST_F(ViewMediatorSilentTest, AnInterruptCancelsTheRunWhichEndsAsAFailure) {
  // SIGHUP too: a closed terminal or a dropped session ended the run without its exit-code line.
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    struct sigaction before {};
    ASSERT_EQ(::sigaction(signal, nullptr, &before), 0);
    silent_failure::reset();
    silent_failure::setSilentRun(true);
    auto mediator = make(6);
    ViewMediatorSilent* m = mediator.get();
    gateway_.clear();
    bool caught = false;
    gateway_.onPost = [&](const uitest::Posted& p) {
      if (p.name == "UILoaded") {
        // Only while something catches it: the default action would end the whole test program.
        struct sigaction current {};
        caught = ::sigaction(signal, nullptr, &current) == 0 && current.sa_handler != SIG_DFL &&
                 current.sa_handler != before.sa_handler;
        if (caught) {
          ::raise(signal);
        } else {
          m->handleGatewayMessage("quit", "");
        }
      } else if (p.name == "cancelClicked") {
        // As the workflow does: the quitting screen and "quit" from inside the answer.
        m->handleGatewayMessage("showQuittingScreen", "");
        m->handleGatewayMessage("quit", "");
      }
    };
    {
      uitest::StdoutCapture silence;
      m->run();
    }
    gateway_.onPost = nullptr;
    EXPECT_TRUE(caught) << "the signal is not caught during the run";
    EXPECT_EQ(gateway_.names(), (std::vector<std::string>{"T1 UILoaded", "T1 cancelClicked"}));
    EXPECT_EQ(m->getExitCode(), ViewMediatorSilent::kGenericFailureExitCode);
    EXPECT_NE(silent_failure::lineFor(m->getExitCode()).find("The run was interrupted before it ended."),
              std::string::npos);
    {
      uitest::StdoutCapture silence;
      mediator.reset();
    }
    silent_failure::setSilentRun(false);
    silent_failure::reset();
    struct sigaction after {};
    ASSERT_EQ(::sigaction(signal, nullptr, &after), 0);
    EXPECT_EQ(after.sa_handler, before.sa_handler) << "the mediator's handler remains";
  }
}

// An interrupt after the finish screen does not make a failure of a run whose work is done: the
// product is in place, and the run ends with its code. (The run reported "Exit Code: 1".)
// Once the run's outcome is decided (a finish screen came, or a failure), an interrupt leaves it as
// it is: a done install is not reported as interrupted, nor a failure's code replaced by 1. The
// successes without a finish screen count as well: no update available, and an error 130.
TEST_F(ViewMediatorSilentTest, AnInterruptAfterTheOutcomeKeepsTheRunsCode) {
  struct Case {
    const char* message;
    std::string data;
    int32_t code;
    bool answered;  // the mediator answers the message with cancelClicked
  } cases[] = {
      {"showInstallFinishScreen", "", 0, true},
      {"fwInstallError", ErrorData("120"), 120, true},
      {"showNoUpdateAvailableScreen", "", 0, true},
      {"genericError", ErrorData("130"), 0, true},
      // The product is installed and being started: the workflow ends the run by itself.
      {"showLaunchingProductScreen", "", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    silent_failure::reset();
    silent_failure::setSilentRun(true);
    auto mediator = make(6);
    ViewMediatorSilent* m = mediator.get();
    gateway_.clear();
    std::mutex mutex;
    std::condition_variable changed;
    bool signalSeen = false;
    sink_.onLine = [&](const wftest::SinkLine& line) {
      if (line.message.find("Signal 2 received") == std::string::npos) return;
      std::lock_guard<std::mutex> lock(mutex);
      signalSeen = true;
      changed.notify_all();
    };
    bool raised = false;
    auto interruptThenQuit = [&] {
      raised = true;
      ::raise(SIGINT);
      {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(30), [&] { return signalSeen; });
      }
      m->handleGatewayMessage("showQuittingScreen", "");
      m->handleGatewayMessage("quit", "");
    };
    gateway_.onPost = [&](const uitest::Posted& p) {
      if (p.name == "UILoaded") {
        m->handleGatewayMessage(c.message, c.data);
        if (!c.answered) interruptThenQuit();
      } else if (p.name == "cancelClicked" && !raised) {
        interruptThenQuit();
      }
    };
    {
      uitest::StdoutCapture silence;
      m->run();
    }
    gateway_.onPost = nullptr;
    sink_.onLine = nullptr;
    EXPECT_TRUE(signalSeen);
    const std::vector<std::string> posted =
        c.answered ? std::vector<std::string>{"T1 UILoaded", "T1 cancelClicked"} : std::vector<std::string>{"T1 UILoaded"};
    EXPECT_EQ(gateway_.names(), posted);
    EXPECT_EQ(m->getExitCode(), c.code);
    if (c.code == 0) {
      EXPECT_EQ(silent_failure::lineFor(m->getExitCode()), "");
    } else {
      EXPECT_EQ(silent_failure::lineFor(m->getExitCode()).find("interrupted"), std::string::npos);
    }
    {
      uitest::StdoutCapture silence;
      mediator.reset();
    }
    silent_failure::setSilentRun(false);
    silent_failure::reset();
  }
}

// An error that comes after an interrupt (the workflow's cancel fails a step under way): an error 130
// does not make the cancelled run a success, while a real failure's code is the run's, as ever.
TEST_F(ViewMediatorSilentTest, AnErrorAfterAnInterruptNeverMakesItASuccess) {
  struct Case {
    std::string code;
    int32_t exitCode;
    bool toldAsInterrupted;
  } cases[] = {
      {"130", ViewMediatorSilent::kGenericFailureExitCode, true},
      {"120", 120, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    silent_failure::reset();
    silent_failure::setSilentRun(true);
    auto mediator = make(6);
    ViewMediatorSilent* m = mediator.get();
    gateway_.clear();
    int cancels = 0;
    gateway_.onPost = [&](const uitest::Posted& p) {
      if (p.name == "UILoaded") {
        ::raise(SIGINT);
      } else if (p.name == "cancelClicked" && ++cancels == 1) {
        // The interrupt's cancel, from the signal watch's thread: an error of the step under way.
        m->handleGatewayMessage("genericError", ErrorData(c.code));
      } else if (p.name == "cancelClicked") {
        m->handleGatewayMessage("showQuittingScreen", "");
        m->handleGatewayMessage("quit", "");
      }
    };
    {
      uitest::StdoutCapture silence;
      m->run();
    }
    gateway_.onPost = nullptr;
    EXPECT_EQ(gateway_.names(), (std::vector<std::string>{"T1 UILoaded", "T1 cancelClicked", "T1 cancelClicked"}));
    EXPECT_EQ(m->getExitCode(), c.exitCode);
    EXPECT_EQ(silent_failure::lineFor(m->getExitCode()).find("interrupted") != std::string::npos,
              c.toldAsInterrupted)
        << silent_failure::lineFor(m->getExitCode());
    {
      uitest::StdoutCapture silence;
      mediator.reset();
    }
    silent_failure::setSilentRun(false);
    silent_failure::reset();
  }
}

// A signal the caller left ignored (the interrupt of a background job, nohup's hang-up) stays
// ignored during the run: the run was cancelled by an interrupt meant for its caller.
TEST_F(ViewMediatorSilentTest, ASignalTheCallerIgnoresStaysIgnored) {
  struct sigaction ignore {}, before {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ASSERT_EQ(::sigaction(SIGINT, &ignore, &before), 0);
  auto mediator = make(6);
  ViewMediatorSilent* m = mediator.get();
  gateway_.clear();
  bool ignored = false;
  gateway_.onPost = [&](const uitest::Posted& p) {
    if (p.name != "UILoaded") return;
    struct sigaction current {};
    ignored = ::sigaction(SIGINT, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
    m->handleGatewayMessage("quit", "");
  };
  {
    uitest::StdoutCapture silence;
    m->run();
  }
  gateway_.onPost = nullptr;
  EXPECT_TRUE(ignored) << "the run took over a signal its caller ignores";
  {
    uitest::StdoutCapture silence;
    mediator.reset();
  }
  struct sigaction after {};
  ASSERT_EQ(::sigaction(SIGINT, &before, &after), 0);
  EXPECT_EQ(after.sa_handler, SIG_IGN);
}

// The folder --installDir names is held to the rules the install-location chooser holds a picked
// folder to (the same function): a folder the chooser refuses ends a silent install or update before
// the workflow starts (the cancel comes before "UILoaded"), with the invalid location's code and the
// chooser's warning as the line's words. A folder that does not exist yet is the install's to make,
// an uninstall installs nothing, and no --installDir leaves the default folder.
TEST_F(ViewMediatorSilentTest, AnInstallFolderTheChooserRefusesEndsTheRunBeforeTheWorkflowStarts) {
  const std::string dictionary = sandbox_.base() + "/dist/Install.app/Contents/Resources/Dictionary";
  ASSERT_EQ(::system(("mkdir -p '" + dictionary + "'").c_str()), 0);
  std::ofstream(dictionary + "/en_US.json")
      << R"({"ErrorTitleAndMessage": {"message": "{0}: {1}"},
             "ProductInstallationTitleInvalidPath": {"message": "Choose another folder"},
             "InstallLocationRootPathErr": {"message": "You cannot install at the top level of a volume."},
             "InstallLocationNetworkPathErr": {"message": "You cannot install on a network volume."}})";
  using Facts = kivo::platform::ScriptedFileSystemProbe::Facts;
  struct Case {
    const char* name;
    int32_t mode;
    std::string folder;
    std::function<void(Facts&)> facts;
    const char* words;  // null: the run goes on
  } cases[] = {
      {"the top of a volume", 0, "/mnt/data", [](Facts& f) { f.mountPoint = "/mnt/data"; },
       "Choose another folder: You cannot install at the top level of a volume."},
      {"the top of the root volume", 0, "/", [](Facts&) {},
       "Choose another folder: You cannot install at the top level of a volume."},
      {"the top of a volume, an update", 2, "/mnt/data", [](Facts& f) { f.mountPoint = "/mnt/data"; },
       "Choose another folder: You cannot install at the top level of a volume."},
      {"a network share, a suite", 4, "/net/share", [](Facts& f) { f.type = "nfs4"; },
       "Choose another folder: You cannot install on a network volume."},
      {"a folder below the top", 0, "/mnt/data/Apps", [](Facts& f) { f.mountPoint = "/mnt/data"; }, nullptr},
      {"a folder the install makes", 0, "/mnt/data/New", [](Facts& f) { f.exists = f.directory = false; }, nullptr},
      {"the top of a volume, an uninstall", 1, "/mnt/data", [](Facts& f) { f.mountPoint = "/mnt/data"; }, nullptr},
      {"no --installDir", 0, "", [](Facts&) {}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    silent_failure::reset();
    silent_failure::setSilentRun(true);
    silent_failure::setInstallerLogPath("/l.log");
    kivo::platform::ScriptedFileSystemProbe probe;
    Facts facts;
    c.facts(facts);
    probe.set(c.folder.empty() ? "/" : c.folder, facts);
    config_.setProductInstallLocation(c.folder);
    auto mediator = make(c.mode);
    ViewMediatorSilent* m = mediator.get();
    m->setFileSystemProbe(&probe);
    gateway_.clear();
    // As the workflow does: a cancel before the start ends the run once it starts.
    gateway_.onPost = [&](const uitest::Posted& p) {
      if (p.name == "UILoaded") m->handleGatewayMessage("quit", "");
    };
    {
      uitest::StdoutCapture silence;
      m->run();
    }
    gateway_.onPost = nullptr;
    if (c.words != nullptr) {
      EXPECT_EQ(gateway_.names(), (std::vector<std::string>{"T1 cancelClicked", "T1 UILoaded"}));
      EXPECT_EQ(m->getExitCode(), ViewMediatorSilent::kInvalidInstallLocationExitCode);
      EXPECT_EQ(silent_failure::lineFor(m->getExitCode()), std::string(c.words) + " Installer log: /l.log");
    } else {
      EXPECT_EQ(gateway_.names(), std::vector<std::string>{"T1 UILoaded"});
      EXPECT_EQ(m->getExitCode(), 0);
    }
    {
      uitest::StdoutCapture silence;
      mediator.reset();
    }
    silent_failure::setSilentRun(false);
    silent_failure::reset();
  }
}

}  // namespace
