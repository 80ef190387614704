// The application context's start-up steps in process: the mode choice, the silent option and the
// defaults of initialize, the relaunch from a temporary copy and the removal of that copy, and the
// dispatcher's handling of messages it cannot deliver.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BootstrapSeams.h"
#include "InstallerBundle.h"
#include "KivoUtils/FileUtils.h"
#include "KivoUtils/StringUtils.h"
#include "bootstrap/ApplicationContext.h"
#include "bootstrap/ExitCodeLine.h"
#include "bootstrap/ConfigXml.h"
#include "bootstrap/FWBSException.h"
#include "bootstrap/FWBSUtilsMac.h"
#include "bootstrap/GatewayReceivers.h"
#include "bootstrap/MessageGateway.h"
#include "bootstrap/SilentFailureLine.h"
#include "platform/ConsoleUser.h"
#include "platform/StandardFolders.h"
#include "support/HeldQuitSignals.h"
#include "platform/SystemFacts.h"
#include "support/PrivateMountNamespace.h"
#include "support/Sandbox.h"
#include "support/SilentFuseServer.h"

namespace {

std::string NewGuid() {
  std::string guid;
  KivoUtils::StringUtils::GUIDString(guid);
  return guid;
}

void RemoveTree(const std::string& path) {
  if (!path.empty()) KivoUtils::FileUtils::DeleteDirectoryAtPath(path, true, false, nullptr, false, false);
}

class ContextStepsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bootstrap_seams::CodeSignature() = [](const std::string&) { return true; };
  }
  void TearDown() override {
    ApplicationContext::destroyInstance();
    kivo::platform::SetExecutablePathOverride("");
    bootstrap_seams::ResetAll();
    for (const std::string& path : cleanUp_) RemoveTree(path);
  }

  // The running installer pretends to be "<bundle>/Contents/MacOS/Install".
  void placeInstallerAt(const std::string& bundle) {
    e2e::MakeDirs(bundle + "/Contents/MacOS");
    kivo::platform::SetExecutablePathOverride(bundle + "/Contents/MacOS/Install");
  }
  // A fresh context whose parser holds `args`.
  ApplicationContext* context(const std::vector<std::string>& args) {
    ApplicationContext::destroyInstance();
    arguments_ = {"Install"};
    arguments_.insert(arguments_.end(), args.begin(), args.end());
    argv_.clear();
    for (std::string& a : arguments_) argv_.push_back(a.data());
    argv_.push_back(nullptr);
    ApplicationContext* created = ApplicationContext::getInstance();
    created->commandLineParser.parseCommandLineArguments(static_cast<int32_t>(arguments_.size()), argv_.data());
    return created;
  }
  bool initialize(ApplicationContext* created, bool& relaunched) {
    return created->initialize(static_cast<int>(arguments_.size()), argv_.data(), relaunched);
  }
  std::string logText() const { return e2e::InstallerLogText(sandbox_.home()); }
  // A silent uninstall's relaunch from a fresh context: whether it relaunched, the context and what
  // it wrote on standard output.
  bool relaunchSilentUninstall(ApplicationContext*& first, std::string& output) {
    silent_failure::reset();
    first = context({"--uninstall=1", "--silent=1"});
    first->mode = ApplicationContext::kModeUninstall;
    first->isSilent = true;
    testing::internal::CaptureStdout();
    const bool relaunched = first->copySelfToTempAndRelaunch();
    output = testing::internal::GetCapturedStdout();
    silent_failure::reset();
    return relaunched;
  }

  kivo::test::Sandbox sandbox_;
  std::vector<std::string> arguments_;
  std::vector<char*> argv_;
  std::vector<std::string> cleanUp_;
};

TEST_F(ContextStepsTest, ModeChoiceFollowsTheOrderOfItsTests) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<const char*> productFiles;
    bool embeddedInImage;
    int32_t mode;
    bool topLevel;
    const char* packageData;
  };
  const std::string descriptionFile = sandbox_.base() + "/package.json";
  e2e::WriteFile(descriptionFile, "{\"from\":\"file\"}");
  // Only a regular file of limited size is read: a FIFO would block for ever, a device or a huge
  // file would fill the memory.
  const std::string fifo = sandbox_.base() + "/package.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string oversized = sandbox_.base() + "/oversized.json";
  e2e::WriteFile(oversized, "{\"from\":\"oversized\"}");
  ASSERT_EQ(::truncate(oversized.c_str(), ApplicationContext::kMaxEmbeddedDataBytes + 1), 0);
  const std::string atLimit = sandbox_.base() + "/at-limit.json";
  e2e::WriteFile(atLimit, "{\"from\":\"limit\"}");
  ASSERT_EQ(::truncate(atLimit.c_str(), ApplicationContext::kMaxEmbeddedDataBytes), 0);
  const Case cases[] = {
      {"pipe name wins over uninstall", {"--pipename=P", "--uninstall=1", "--sourcePath=/src"}, {}, false,
       ApplicationContext::kModeHelper, false, ""},
      {"uninstall wins over update", {"--uninstall=no", "--update=1"}, {"Driver.xml"}, false,
       ApplicationContext::kModeUninstall, true, ""},
      {"update", {"--update=1"}, {"Driver.xml"}, true, ApplicationContext::kModeUpdate, true, ""},
      {"image's description wins over the option", {"--embeddedData=" + descriptionFile}, {"Driver.xml"},
       true, ApplicationContext::kModePackageDownload, true, "{\"from\":\"image\"}"},
      {"description file", {"--embeddedData=" + descriptionFile}, {"Driver.xml"}, false,
       ApplicationContext::kModePackageDownload, true, "{\"from\":\"file\"}"},
      {"unreadable description file", {"--embeddedData=/nonexistent/p.json"}, {}, false,
       ApplicationContext::kModePackageDownload, true, ""},
      {"description FIFO", {"--embeddedData=" + fifo}, {}, false, ApplicationContext::kModePackageDownload, true, ""},
      {"description device", {"--embeddedData=/dev/zero"}, {}, false, ApplicationContext::kModePackageDownload,
       true, ""},
      {"description folder", {"--embeddedData=" + sandbox_.base()}, {}, false,
       ApplicationContext::kModePackageDownload, true, ""},
      {"description file over the limit", {"--embeddedData=" + oversized}, {}, false,
       ApplicationContext::kModePackageDownload, true, ""},
      {"description file at the limit", {"--embeddedData=" + atLimit}, {}, false,
       ApplicationContext::kModePackageDownload, true, "{\"from\":\"limit\"}"},
      {"suite file wins over driver file", {}, {"SuiteInfo.xml", "Driver.xml"}, false,
       ApplicationContext::kModeSuite, true, ""},
      {"driver file", {}, {"Driver.xml"}, false, ApplicationContext::kModeProduct, true, ""},
      {"driver file in lower case", {}, {"driver.xml"}, false, ApplicationContext::kModeProduct, true, ""},
      {"empty option values count as absent", {"--pipename=", "--uninstall="}, {}, false,
       ApplicationContext::kModeDesktopManagerOnly, true, ""},
      {"nothing beside the bundle", {}, {}, false, ApplicationContext::kModeDesktopManagerOnly, true, ""},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dist = sandbox_.base() + "/dist" + std::to_string(index++);
    e2e::MakeDirs(dist + "/products");
    for (const char* file : c.productFiles) e2e::WriteFile(dist + "/products/" + file, "<x/>");
    placeInstallerAt(dist + "/Install.app");
    auto& images = bootstrap_seams::DiskImages();
    images.selfDmgPath = [&c](const std::string&, std::string& dmg, std::string& volume) {
      if (!c.embeddedInImage) return false;
      dmg = "/images/Install.dmg";
      volume = "/Volumes/Install";
      return true;
    };
    images.embeddedDataFromDMG = [](const std::string&, std::string& plist) {
      // {"from":"image"}
      plist = "<plist><dict><key>PackageData</key><string>eyJmcm9tIjoiaW1hZ2UifQ==</string></dict></plist>";
      return true;
    };
    // An image without a description does not choose package-download mode.
    if (c.mode == ApplicationContext::kModeUpdate) {
      images.embeddedDataFromDMG = [](const std::string&, std::string& plist) {
        plist = "<plist><dict/></plist>";
        return true;
      };
    }

    ApplicationContext* ctx = context(c.args);
    EXPECT_TRUE(ctx->setApplicationMode());
    EXPECT_EQ(ctx->mode, c.mode);
    EXPECT_EQ(ctx->isTopLevel, c.topLevel);
    EXPECT_EQ(ctx->embeddedPackageData, c.packageData);
    if (c.mode == ApplicationContext::kModeHelper) {
      EXPECT_EQ(ctx->configXml->getProperty(ConfigXml::kEsdSourcePath), "/src");
    }
  }
}

TEST_F(ContextStepsTest, InitializeReadsTheSilentOptionExactlyAndSetsTheDefaults) {
  struct Case {
    std::vector<std::string> args;
    bool silent;
  };
  const Case cases[] = {
      {{"--silent=1"}, true}, {{"--silent=true"}, false}, {{"--silent=01"}, false},
      {{"--silent="}, false}, {{}, false},
  };
  placeInstallerAt(sandbox_.base() + "/dist/Install.app");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "absent" : c.args[0]);
    ApplicationContext* ctx = context(c.args);
    bool relaunched = false;
    ASSERT_TRUE(initialize(ctx, relaunched));
    EXPECT_FALSE(relaunched);
    EXPECT_EQ(ctx->isSilent, c.silent);
    EXPECT_EQ(ctx->configXml->getProperty(ConfigXml::kIsSilent), c.silent ? "true" : "false");
    EXPECT_EQ(ctx->mode, ApplicationContext::kModeDesktopManagerOnly);
    EXPECT_NE(ctx->analyticsManager, nullptr);
    std::string downloads;
    ASSERT_TRUE(KivoUtils::FileUtils::GetDirectoryPath(45, downloads));
    EXPECT_EQ(ctx->configXml->getProductDownloadLocation(), downloads);
  }

  // The helper process has no analytics; options given are stored.
  ApplicationContext* helper = context({"--pipename=ABC", "--installDir=/opt/x", "--downloadDir=/dl",
                                        "--installLanguage=fr_FR"});
  bool relaunched = false;
  ASSERT_TRUE(initialize(helper, relaunched));
  EXPECT_EQ(helper->mode, ApplicationContext::kModeHelper);
  EXPECT_EQ(helper->analyticsManager, nullptr);
  EXPECT_EQ(helper->configXml->getProductInstallLocation(), "/opt/x");
  EXPECT_EQ(helper->configXml->getProductDownloadLocation(), "/dl");
  EXPECT_EQ(helper->configXml->getProductInstallLanguage(), "fr_FR");
  EXPECT_EQ(helper->messageGateway->getPipeName(), "ABC");
}

TEST_F(ContextStepsTest, FailedSignatureCheckEndsInitialize) {
  bootstrap_seams::CodeSignature() = [](const std::string&) { return false; };
  placeInstallerAt(sandbox_.base() + "/dist/Install.app");
  ApplicationContext* ctx = context({"--silent=1"});
  bool relaunched = false;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(initialize(ctx, relaunched));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "The installation cannot continue as the installer file may be damaged. Download the "
            "installer file again.\n");
  const std::string log = logText();
  EXPECT_NE(log.find("Installer code sign validation failed"), std::string::npos);
  EXPECT_NE(log.find("Basic sanity check failed."), std::string::npos);
}

// The stand-in copy of the installer records how it was started, and keeps aside what its folder
// held (the first process removes the folder once the copy has ended). "run:" is the name it was
// started by, "self:" the file that names.
std::string RecordingInstaller(const std::string& record) {
  return "#!/bin/sh\n"
         "out='" + record + "'\n"
         "self=$(readlink -f \"$0\")\n"
         "{ printf 'arg:%s\\n' \"$@\"; printf 'credentials:%s\\n' \"$KIVO_RELAUNCH_CREDENTIALS\";"
         " printf 'self:%s\\nrun:%s\\n' \"$self\" \"$0\"; } > \"$out.part\"\n"
         "bundle=\"${self%/Contents/MacOS/Install}\"\n"
         "stat -c '%a %F' \"${bundle%/*}\" > \"$out.folder\"\n"
         "cp \"$bundle/Contents/Info.plist\" \"$out.plist\"\n"
         "mv \"$out.part\" \"$out\"\n";
}

// An interrupt or termination request that reaches a front run while it starts (here while the
// installer's signature is checked) ends the run there: no further check, no copy of an uninstall,
// no analytics, workflow or page; exit code 1 with the interrupted run's line, and no alert, also
// when the check failed because its tool got the terminal's interrupt as well. (Runs with the page:
// a silent run's exit-code line is written once per process, and the process tests read it.)
TEST_F(ContextStepsTest, AnInterruptWhileTheRunStartsEndsItThere) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int signal;
    bool checkPasses;  // what the signature check answers after the signal
  };
  const Case cases[] = {
      {"SIGTERM", {}, SIGTERM, true},
      {"SIGINT", {}, SIGINT, true},
      {"SIGINT that cut the check short", {}, SIGINT, false},
      {"uninstall, SIGTERM", {"--uninstall=1", "--sapCode=KSKT", "--baseVersion=3.0", "--productPlatform=osx10-64"},
       SIGTERM, true},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const kivo::test::HeldQuitSignals held;
    const std::string record = sandbox_.base() + "/started-" + std::to_string(index);
    const std::string bundle = sandbox_.base() + "/interrupted-" + std::to_string(index++) + "/Install.app";
    placeInstallerAt(bundle);
    e2e::WriteFile(bundle + "/Contents/MacOS/Install", RecordingInstaller(record), 0755);
    int alerts = 0;
    bootstrap_seams::Alert() = [&alerts](const std::string&, const std::string&) { ++alerts; };
    bootstrap_seams::CodeSignature() = [&c](const std::string&) {
      ::raise(c.signal);
      return c.checkPasses;
    };
    int mediatorRuns = 0;
    bootstrap_seams::ViewMediatorRun() = [&mediatorRuns](ViewMediatorBase*) { ++mediatorRuns; };
    silent_failure::reset();
    const std::string logBefore = logText();
    ApplicationContext* ctx = context(c.args);
    bool relaunched = false;
    testing::internal::CaptureStdout();
    const bool initialized = initialize(ctx, relaunched);
    bool threw = false;
    if (initialized && !relaunched) {
      try {
        ctx->run();
      } catch (...) {
        threw = true;
      }
      ctx->cleanup();
    }
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string line = silent_failure::lineFor(ctx->getExitCode());
    const std::string log = logText().substr(logBefore.size());
    silent_failure::reset();

    ASSERT_TRUE(initialized) << log;
    EXPECT_FALSE(threw) << log;
    EXPECT_FALSE(relaunched);
    EXPECT_TRUE(ctx->startInterrupted);
    EXPECT_EQ(ctx->getExitCode(), 1);
    EXPECT_EQ(ctx->analyticsManager, nullptr);
    EXPECT_EQ(ctx->workflow, nullptr);
    EXPECT_EQ(ctx->viewMediator, nullptr);
    EXPECT_EQ(mediatorRuns, 0);
    EXPECT_FALSE(e2e::Exists(record)) << "the uninstall's copy was started";
    EXPECT_EQ(alerts, 0);
    EXPECT_EQ(out, "");
    EXPECT_TRUE(line.starts_with("The run was interrupted before it ended.")) << line;
    EXPECT_NE(log.find("Signal " + std::to_string(c.signal) + " received while the run started: the run is cancelled."),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("Basic sanity check failed."), std::string::npos) << log;
    ApplicationContext::destroyInstance();
  }
}

// The analytics event senders run threads of their own from a front run's start. A run whose view
// mediator never heard the workflow's "quit" (one cancelled before its page was shown ends before
// that message comes) still stops them when its context goes: none of their threads outlives the
// run, where it would meet the libraries' clean-up at the process's end.
TEST_F(ContextStepsTest, TheEventSendersStopWithTheContext) {
  const auto threads = [] {
    size_t count = 0;
    if (DIR* tasks = ::opendir("/proc/self/task")) {
      while (const dirent* entry = ::readdir(tasks)) count += entry->d_name[0] != '.';
      ::closedir(tasks);
    }
    return count;
  };
  placeInstallerAt(sandbox_.base() + "/dist/Install.app");
  bool relaunched = false;
  // A first run leaves only what lives as long as the process.
  ASSERT_TRUE(initialize(context({}), relaunched));
  ApplicationContext::destroyInstance();
  const size_t before = threads();

  ApplicationContext* ctx = context({});
  ASSERT_TRUE(initialize(ctx, relaunched));
  ASSERT_NE(ctx->analyticsManager, nullptr);
  EXPECT_GT(threads(), before) << "the senders do not run";
  ApplicationContext::destroyInstance();
  for (int i = 0; i < 3000 && threads() != before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(threads(), before) << "a sender's thread outlives the run";
}

// One rule decides what initialize lets each option show: the log's document of the options, the
// lines that name the options the installer does not know (log and standard error) and the
// process's own command line show the value only of an option the installer reads that is no
// credential. A misspelt credential's value, however far from its right name, shows nowhere; the
// options themselves are kept.
TEST_F(ContextStepsTest, InitializeShowsTheValueOfNoCredentialAndOfNoOptionItDoesNotKnow) {
  placeInstallerAt(sandbox_.base() + "/dist/Install.app");
  int caller[2];
  ASSERT_EQ(::pipe2(caller, O_CLOEXEC | O_NONBLOCK), 0);
  silent_failure::setCallerStandardError(caller[1]);
  const std::vector<std::string> secrets = {"m1sspelt", "t0ken", "cl0se", "pr0xy", "b0b", "typ0"};
  ApplicationContext* ctx =
      context({"--silent=1", "--proxyPswd=m1sspelt", "--tok=t0ken", "--proxyPasword=cl0se", "--proxyPassword=pr0xy",
               "--proxyUserName=b0b", "--installdir=/opt/typ0", "--installDir=/opt/kivo"});
  const size_t logBefore = logText().size();
  bool relaunched = false;
  const bool initialized = initialize(ctx, relaunched);
  silent_failure::setCallerStandardError(-1);
  ::close(caller[1]);
  std::string err;
  char buffer[4096];
  for (ssize_t n; (n = ::read(caller[0], buffer, sizeof buffer)) > 0;) err.append(buffer, static_cast<size_t>(n));
  ::close(caller[0]);
  ASSERT_TRUE(initialized);

  EXPECT_EQ(err, "ignored option: --installdir\nignored option: --proxyPasword\nignored option: --proxyPswd\n"
                 "ignored option: --tok\n");
  std::vector<std::string> commandLine(arguments_.size());
  for (size_t i = 0; i < arguments_.size(); ++i) commandLine[i] = argv_[i];
  EXPECT_EQ(commandLine,
            (std::vector<std::string>{"Install", "--silent=1", "--proxyPswd=****", "--tok=****", "--proxyPasword=****",
                                      "--proxyPassword=****", "--proxyUserName=***", "--installdir=****",
                                      "--installDir=/opt/kivo"}));
  const std::string log = logText().substr(logBefore);
  for (const std::string& secret : secrets) EXPECT_EQ(log.find(secret), std::string::npos) << secret << "\n" << log;
  for (const char* element : {"<proxyPswd>***</proxyPswd>", "<tok>***</tok>", "<proxyPasword>***</proxyPasword>",
                              "<proxyPassword>***", "<proxyUserName>***",  // the log masks them again
                              "<installdir>***</installdir>", "<installDir>/opt/kivo</installDir>"}) {
    EXPECT_NE(log.find(element), std::string::npos) << element << "\n" << log;
  }
  for (const char* named : {"The option --proxyPswd is not known: it is ignored.", "The option --tok is not known",
                            "The option --proxyPasword is not known", "The option --installdir is not known"}) {
    EXPECT_NE(log.find(named), std::string::npos) << named << "\n" << log;
  }
  std::string value;
  ASSERT_TRUE(ctx->commandLineParser.getValueForArgument("proxyPswd", value));
  EXPECT_EQ(value, "m1sspelt");
  EXPECT_EQ(ctx->configXml->getProductInstallLocation(), "/opt/kivo");
  silent_failure::reset();
}

TEST_F(ContextStepsTest, RelaunchCopiesIntoAPrivateGuidFolderAndKeepsCredentialsOffTheCommandLine) {
  const std::string bundleName = "Relaunch-" + NewGuid() + ".app";
  const std::string bundle = sandbox_.base() + "/Applications/" + bundleName;
  const std::string record = sandbox_.base() + "/started.txt";
  placeInstallerAt(bundle);
  e2e::WriteFile(bundle + "/Contents/MacOS/Install", RecordingInstaller(record), 0755);
  e2e::WriteFile(bundle + "/Contents/Info.plist", "<plist/>");

  // Every credential option, in any letter case, travels in the environment; values keep "&", "=",
  // "%" and blanks. An option the installer does not know (a misspelt credential, a typo of another
  // option) is passed on neither way.
  ApplicationContext* first = context({"--update=1", "--sapCode=SMPL", "--proxyPassword=pw 1",
                                       "--password=p&2", "--proxy-password=p=3", "--proxypass=p%4",
                                       "--proxyUserName=bob", "--codexVersion=2.0", "--productPlatform=osx10-64",
                                       "--proxyPswd=m1sspelt", "--tok=t0ken", "--proxyPasword=cl0se",
                                       "--installdir=/opt/typo"});
  first->mode = ApplicationContext::kModeUpdate;
  ASSERT_TRUE(first->copySelfToTempAndRelaunch());
  EXPECT_FALSE(first->isRunningFromTempCopy);
  EXPECT_EQ(std::getenv(ApplicationContext::kRelaunchCredentialsVariable), nullptr);

  for (int i = 0; i < 1000 && !e2e::Exists(record); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string started = e2e::ReadFile(record);
  const size_t self = started.find("self:");
  ASSERT_NE(self, std::string::npos) << started;
  const std::string copyExecutable = started.substr(self + 5, started.find('\n', self) - self - 5);
  const std::string guidFolder = copyExecutable.substr(0, 5 + 36);  // "/tmp/" + GUID
  cleanUp_.push_back(guidFolder);
  EXPECT_EQ(copyExecutable, guidFolder + "/" + bundleName + "/Contents/MacOS/Install");
  // A script in folders only its owner can change runs by its checked path.
  EXPECT_NE(started.find("\nrun:" + copyExecutable + "\n"), std::string::npos) << started;
  EXPECT_EQ(started.substr(0, self),
            "arg:--codexVersion=2.0\narg:--productPlatform=osx10-64\narg:--sapCode=SMPL\n"
            "arg:--update=1\ncredentials:password=p%262&proxy-password=p%3D3&proxyPassword=pw%201&"
            "proxyUserName=bob&proxypass=p%254\n");

  // The copy takes them back at start and removes the variable; an option on its own command line
  // wins, and names that are not credentials are ignored.
  const std::string carried = started.substr(started.find("credentials:") + 12,
                                             started.find('\n', started.find("credentials:")) - started.find("credentials:") - 12);
  ::setenv(ApplicationContext::kRelaunchCredentialsVariable, (carried + "&update=7&bad%zz=1").c_str(), 1);
  ApplicationContext* relaunched = context({"--update=1", "--proxyUserName=alice"});
  relaunched->takeRelaunchCredentials();
  EXPECT_EQ(std::getenv(ApplicationContext::kRelaunchCredentialsVariable), nullptr);
  const std::map<std::string, std::string> expected = {
      {"password", "p&2"}, {"proxy-password", "p=3"}, {"proxyPassword", "pw 1"}, {"proxyUserName", "alice"},
      {"proxypass", "p%4"}, {"update", "1"}};
  EXPECT_EQ(relaunched->commandLineParser.arguments(), expected);
  // The copy ran in a private folder, with the whole bundle; the first process removed the folder
  // after the copy's end.
  EXPECT_EQ(e2e::ReadFile(record + ".folder"), "700 directory\n");
  EXPECT_EQ(e2e::ReadFile(record + ".plist"), "<plist/>");
  EXPECT_FALSE(e2e::Exists(guidFolder));

  // The copy finds itself in its temporary folder, does not relaunch, and removes the folder at the
  // end; a product-install run in the same place neither counts as a copy nor removes anything.
  ASSERT_EQ(::mkdir(guidFolder.c_str(), 0700), 0);
  placeInstallerAt(guidFolder + "/" + bundleName);
  ApplicationContext* install = context({});
  install->mode = ApplicationContext::kModeProduct;
  EXPECT_FALSE(install->copySelfToTempAndRelaunch());
  EXPECT_FALSE(install->isRunningFromTempCopy);
  ApplicationContext* copy = context({"--update=1"});
  copy->mode = ApplicationContext::kModeUpdate;
  EXPECT_FALSE(copy->copySelfToTempAndRelaunch());
  EXPECT_TRUE(copy->isRunningFromTempCopy);
  testing::internal::CaptureStdout();
  copy->cleanup();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_FALSE(e2e::Exists(guidFolder));
}

// The first process waits for the copy it started and takes over its status: the copy's exit status,
// 1 when a signal ended the copy; a termination request or interrupt it receives meanwhile goes to
// the copy. However the copy ended, its temporary folder does not remain, and a copy ended by a
// signal is reported as an interrupted run.
TEST_F(ContextStepsTest, RelaunchWaitsForTheCopyAndEndsWithItsStatus) {
  struct Case {
    const char* name;
    const char* body;  // the stand-in copy's script after it recorded where it runs
    int signal;        // sent to this process once the copy has started (0: none)
    int32_t expected;
  };
  const Case cases[] = {
      {"copy succeeds", "exit 0\n", 0, 0},
      {"copy fails", "exit 118\n", 0, 118},
      {"copy ended by a signal", "printf '\\rProgress: 33%%'\nkill -KILL $$\n", 0, 1},
      {"termination request passed on to the copy",
       "trap 'exit 42' TERM\n: > \"$dir/ready\"\n"
       "i=0; while [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\nexit 3\n",
       SIGTERM, 42},
      {"interrupt passed on to the copy, which it ends", ": > \"$dir/ready\"\nexec sleep 30\n", SIGINT, 1},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = sandbox_.base() + "/relaunch-" + std::to_string(index++);
    e2e::MakeDirs(dir);
    const std::string bundleName = "Relaunch-" + NewGuid() + ".app";
    const std::string bundle = dir + "/" + bundleName;
    placeInstallerAt(bundle);
    e2e::WriteFile(bundle + "/Contents/MacOS/Install",
                   "#!/bin/sh\ndir='" + dir + "'\nprintf '%s' \"$(readlink -f \"$0\")\" > \"$dir/self\"\n" + c.body,
                   0755);

    std::thread requester;
    if (c.signal != 0) {
      requester = std::thread([dir, signal = c.signal] {
        for (int i = 0; i < 1000 && !e2e::Exists(dir + "/ready"); ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Only while something catches it: the default action would end the whole test program.
        struct sigaction current {};
        if (e2e::Exists(dir + "/ready") && ::sigaction(signal, nullptr, &current) == 0 &&
            current.sa_handler != SIG_DFL) {
          ::kill(::getpid(), signal);
        }
      });
    }
    silent_failure::reset();
    silent_failure::setSilentRun(true);
    ApplicationContext* first = context({"--uninstall=1", "--silent=1"});
    first->mode = ApplicationContext::kModeUninstall;
    testing::internal::CaptureStdout();
    const bool relaunched = first->copySelfToTempAndRelaunch();
    const std::string out = testing::internal::GetCapturedStdout();
    if (requester.joinable()) requester.join();
    const std::string self = e2e::ReadFile(dir + "/self");
    const std::string guidFolder = self.size() > 5 + 36 ? self.substr(0, 5 + 36) : "";  // "/tmp/" + GUID
    if (!guidFolder.empty()) cleanUp_.push_back(guidFolder);
    const std::string line = silent_failure::lineFor(first->relaunchExitStatus);
    silent_failure::setSilentRun(false);
    silent_failure::reset();

    ASSERT_TRUE(relaunched);
    EXPECT_EQ(first->relaunchExitStatus, c.expected);
    EXPECT_TRUE(self.ends_with("/" + bundleName + "/Contents/MacOS/Install")) << self;
    ASSERT_FALSE(guidFolder.empty());
    EXPECT_FALSE(e2e::Exists(guidFolder)) << "the copy's folder remains";
    if (c.expected == 1) {
      EXPECT_NE(line.find("The uninstall was interrupted before it ended."), std::string::npos) << line;
      // The copy wrote no exit-code line: this process writes it (a caller that reads the line found
      // none).
      EXPECT_TRUE(exitCodeLineWritten());
      // On a line of its own, also after a progress line the copy left without a line feed (the line
      // is written once per process: by the first case that ends so).
      if (std::string(c.name) == "copy ended by a signal") {
        ASSERT_NE(out.find("Progress: 33%"), std::string::npos) << out;
        const size_t at = out.find("Exit Code: 1");
        ASSERT_NE(at, std::string::npos) << out;
        EXPECT_EQ(out[at - 1], '\n') << out;
      }
    }
  }
}

// The bundle that the start-up checks verified may change before it is copied (its owner may be
// another user than the one who runs it): the copy is started only when its own code signature
// verifies and its executable is a trusted file, and then through the descriptor that was checked.
// Otherwise nothing of it runs, its folder goes, and the run fails as for a failed start-up
// signature check.
TEST_F(ContextStepsTest, RelaunchRefusesACopyThatFailsItsChecks) {
  struct Case {
    const char* name;
    bool copySigned;     // the copy's code signature verifies
    bool executableLink;  // the bundle's executable is a link to the program
  };
  const Case cases[] = {
      {"the copy's code signature does not verify", false, false},
      {"the copy's executable is a link", true, true},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = sandbox_.base() + "/refused-" + std::to_string(index++);
    const std::string bundle = dir + "/Refused-" + NewGuid() + ".app";
    const std::string record = dir + "/started.txt";
    placeInstallerAt(bundle);
    e2e::WriteFile(bundle + "/Contents/Info.plist", "<plist/>");
    const std::string program = "#!/bin/sh\n: > '" + record + "'\n";
    if (c.executableLink) {
      e2e::WriteFile(dir + "/program", program, 0755);
      ASSERT_EQ(::symlink((dir + "/program").c_str(), (bundle + "/Contents/MacOS/Install").c_str()), 0);
    } else {
      e2e::WriteFile(bundle + "/Contents/MacOS/Install", program, 0755);
    }
    std::vector<std::string> checked;
    bootstrap_seams::CodeSignature() = [&](const std::string& path) {
      checked.push_back(path);
      return path == bundle || c.copySigned;
    };

    ApplicationContext* first = nullptr;
    std::string output;
    const bool relaunched = relaunchSilentUninstall(first, output);

    EXPECT_FALSE(relaunched);
    EXPECT_TRUE(first->relaunchRefused);
    EXPECT_EQ(output,
              "The installation cannot continue as the installer file may be damaged. Download the "
              "installer file again.\n");
    EXPECT_FALSE(e2e::Exists(record)) << "the copy ran";
    // The copy itself was checked, in its folder of its own under /tmp, which is gone again.
    ASSERT_EQ(checked.size(), 1u);
    EXPECT_TRUE(checked[0].starts_with("/tmp/")) << checked[0];
    EXPECT_TRUE(checked[0].ends_with(bundle.substr(bundle.rfind('/')))) << checked[0];
    const std::string guidFolder = checked[0].substr(0, checked[0].rfind('/'));
    cleanUp_.push_back(guidFolder);
    EXPECT_FALSE(e2e::Exists(guidFolder));
    EXPECT_NE(logText().find("The temporary copy of the installer failed its code signature check."),
              std::string::npos);
    EXPECT_EQ(std::getenv(ApplicationContext::kRelaunchCredentialsVariable), nullptr);
  }
}

// A bundle may hold what its code signature does not seal (empty folders) or change after the
// start-up checks (a FIFO put in it), so that the temporary copy cannot be made; or the copy is made
// and verified but cannot be started (a temporary folder on a file system that runs no programs, an
// executable the system cannot run). A run as root then does not go on from the bundle where it
// lies, which its owner may change at any time: it fails as for a copy that fails its checks. A run
// with the user's own rights goes on in place.
TEST_F(ContextStepsTest, ARunAsRootWhoseCopyCannotBeMadeOrStartedIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const auto nobody = kivo::platform::LookupUser("nobody");
  struct Case {
    const char* name;
    std::function<void(const std::string& bundle)> spoil;
    const char* failure;  // the warning of the step that failed
    const char* refusal;  // the error that refuses the run
  };
  const Case cases[] = {
      {"70 nested empty folders",
       [](const std::string& bundle) {
         std::string deep = bundle + "/Contents";
         for (int i = 0; i < 70; ++i) deep += "/d";
         e2e::MakeDirs(deep);
       },
       "Failed to copy self to temp location.", "A run as root does not go on without its temporary copy."},
      {"a FIFO in the bundle",
       [](const std::string& bundle) {
         ASSERT_EQ(::mkfifo((bundle + "/Contents/Resources.fifo").c_str(), 0644), 0);
       },
       "Failed to copy self to temp location.", "A run as root does not go on without its temporary copy."},
      // Neither a program the system knows nor a script: its start fails (as on a file system
      // mounted without the right to run programs), after the copy was made and verified.
      {"a copy that cannot be started",
       [](const std::string& bundle) {
         e2e::WriteFile(bundle + "/Contents/MacOS/Install", "no program at all\n", 0755);
       },
       "Failed to launch process from temp location.",
       "A run as root does not go on when its temporary copy cannot be started."},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = sandbox_.base() + "/uncopied-" + std::to_string(index++);
    const std::string bundleName = "Uncopied-" + NewGuid() + ".app";
    const std::string bundle = dir + "/" + bundleName;
    const std::string record = dir + "/started.txt";
    placeInstallerAt(bundle);
    e2e::WriteFile(bundle + "/Contents/Info.plist", "<plist/>");
    e2e::WriteFile(bundle + "/Contents/MacOS/Install", "#!/bin/sh\n: > '" + record + "'\n", 0755);
    c.spoil(bundle);

    ApplicationContext* first = nullptr;
    std::string output;
    const bool relaunched = relaunchSilentUninstall(first, output);

    EXPECT_FALSE(relaunched);
    EXPECT_TRUE(first->relaunchRefused) << "the run as root goes on from the bundle where it lies";
    EXPECT_EQ(output,
              "The installation cannot continue as the installer file may be damaged. Download the "
              "installer file again.\n");
    EXPECT_FALSE(e2e::Exists(record)) << "something of the bundle ran";
    const std::vector<std::string> left = e2e::TemporaryCopiesOf(bundleName);
    for (const std::string& folder : left) cleanUp_.push_back(folder);
    EXPECT_TRUE(left.empty()) << "the copy's folder remains: " << left.front();
    const std::string log = logText();
    EXPECT_NE(log.find(c.failure), std::string::npos) << c.failure;
    EXPECT_NE(log.find(c.refusal), std::string::npos) << c.refusal;

    // The same bundle, for a run with another user's rights: it goes on in place, as before.
    if (!nobody) continue;
    ApplicationContext* other = context({"--uninstall=1", "--silent=1"});
    other->mode = ApplicationContext::kModeUninstall;
    other->isSilent = true;
    const pid_t child = ::fork();
    if (child == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(nobody->gid) != 0 || ::setuid(nobody->uid) != 0) ::_exit(10);
      const bool again = other->copySelfToTempAndRelaunch();
      ::_exit(again ? 11 : (other->relaunchRefused ? 12 : 0));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no switch to nobody, 11: relaunched, 12: refused";
    EXPECT_FALSE(e2e::Exists(record)) << "something of the bundle ran";
    EXPECT_TRUE(e2e::TemporaryCopiesOf(bundleName).empty());
  }
}

// A run as root whose bundle holds an item on a filesystem that a user's process serves (FUSE, here a
// server that answers nothing: over a folder or a file of the bundle), or lies on one whose server
// the mount table does not tell, is refused before anything of that filesystem is asked. Its alert
// and its line on standard error name the item and the cause, and what to do: not that the
// installer file may be damaged, which downloading it again would not mend.
TEST_F(ContextStepsTest, ARunAsRootWhoseBundleLiesOnAUsersFilesystemIsRefusedNamingIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  enum class Served { Folder, File, Untold };
  struct Case {
    const char* name;
    Served served;
  };
  const Case cases[] = {
      {"a folder of the bundle on it", Served::Folder},
      {"a file of the bundle on it", Served::File},
      {"a bundle on a filesystem whose server cannot be told", Served::Untold},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = sandbox_.base() + "/served-" + std::to_string(index++);
    const std::string bundleName = "Served-" + NewGuid() + ".app";
    const std::string bundle = dir + "/" + bundleName;
    const std::string record = dir + "/started.txt";
    placeInstallerAt(bundle);
    e2e::WriteFile(bundle + "/Contents/Info.plist", "<plist/>");
    e2e::WriteFile(bundle + "/Contents/MacOS/Install", "#!/bin/sh\n: > '" + record + "'\n", 0755);
    std::string item = bundle;
    if (c.served == Served::Folder) {
      item = bundle + "/Contents/Resources/served";
      e2e::MakeDirs(item);
    } else if (c.served == Served::File) {
      item = bundle + "/Contents/Resources/strings.txt";
      e2e::MakeDirs(bundle + "/Contents/Resources");
      e2e::WriteFile(item, "strings\n");
    }

    ApplicationContext* first = nullptr;
    bool relaunched = true;
    std::string output, line;
    const auto relaunch = [&] {
      silent_failure::reset();
      silent_failure::setSilentRun(true);
      first = context({"--uninstall=1", "--silent=1"});
      first->mode = ApplicationContext::kModeUninstall;
      first->isSilent = true;
      testing::internal::CaptureStdout();
      relaunched = first->copySelfToTempAndRelaunch();
      output = testing::internal::GetCapturedStdout();
      line = silent_failure::lineFor(1);
      silent_failure::reset();
    };
    if (c.served == Served::Untold) {
      kivo::platform::SystemFactsOverride noMounts;
      noMounts.mountInfoText = "";
      const kivo::platform::ScopedSystemFactsOverride facts(noMounts);
      relaunch();
    } else {
      bool mounted = false, askedFirst = false;
      std::vector<uint32_t> asked;
      const bool entered = kivo::test::InPrivateMountNamespace([&] {
        kivo::test::SilentFuseServer server;
        mounted = server.mount(item, c.served == Served::File);
        if (!mounted) return;
        std::thread run([&] {
          relaunch();
          server.finished();
        });
        // A request that reaches the server waits for ever: the server is stopped then, which fails
        // the request, and the relaunch ends.
        askedFirst = server.waitUntilAskedOrFinished(std::chrono::minutes(5));
        asked = server.asked();
        server.stop();
        run.join();
      });
      if (!entered) GTEST_SKIP() << "no private mount namespace on this machine";
      if (!mounted) GTEST_SKIP() << "no FUSE filesystem can be mounted on this machine";
      EXPECT_FALSE(askedFirst) << "the run asked the user's server before it answered";
      EXPECT_EQ(asked, std::vector<uint32_t>{}) << "opcodes of what the run asked the user's server";
    }

    EXPECT_FALSE(relaunched);
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(first->relaunchRefused) << "the run as root goes on from the bundle where it lies";
    const std::string alert = "The installation cannot continue as the installer's files lie on a filesystem that a "
                              "user's process may serve (FUSE): " + item +
                              ". A run as root reads nothing from such a filesystem: copy the installer to a local "
                              "disk and start it from there.";
    EXPECT_EQ(output, alert + "\n");
    EXPECT_EQ(line.rfind(alert + " ", 0), 0u) << line;
    EXPECT_EQ(line.find("may be damaged"), std::string::npos) << line;
    EXPECT_FALSE(e2e::Exists(record)) << "something of the bundle ran";
    const std::vector<std::string> left = e2e::TemporaryCopiesOf(bundleName);
    for (const std::string& folder : left) cleanUp_.push_back(folder);
    EXPECT_TRUE(left.empty()) << "the copy's folder remains: " << left.front();
  }
}

// A silent run whose view mediator ends with an exception has failed: its exit code is 1, and the
// mediator's exit-code line says so.
TEST_F(ContextStepsTest, ViewMediatorEndingWithAnExceptionFailsTheRun) {
  struct Case {
    const char* name;
    std::function<void()> fail;
  };
  const Case cases[] = {
      {"standard exception", [] { throw std::runtime_error("the view cannot go on"); }},
      {"any other exception", [] { throw 7; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ApplicationContext* ctx = context({"--silent=1"});
    ctx->isSilent = true;
    ctx->mode = ApplicationContext::kModeProduct;
    bootstrap_seams::ViewMediatorRun() = [&c](ViewMediatorBase*) { c.fail(); };
    testing::internal::CaptureStdout();
    ctx->createAndRunViewMediator();
    const int32_t code = ctx->getExitCode();
    ApplicationContext::destroyInstance();
    const std::string output = testing::internal::GetCapturedStdout();
    EXPECT_EQ(code, 1);
    EXPECT_NE(output.find("Exit Code: 1 "), std::string::npos) << output;
    EXPECT_EQ(output.find("Exit Code: 0 "), std::string::npos) << output;
    EXPECT_NE(logText().find("View mediator ended with an exception"), std::string::npos);
  }
}

TEST_F(ContextStepsTest, OnlyAPrivateGuidFolderUnderTmpIsRemovedAsTheTemporaryCopy) {
  struct Case {
    const char* name;
    std::string holder;  // the folder that holds the bundle
    mode_t mode;
    bool viaLink;
    bool removed;
  };
  const std::string upper = NewGuid();
  std::string lower = NewGuid();
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  const Case cases[] = {
      {"private GUID folder", "/tmp/" + NewGuid(), 0700, false, true},
      {"folder whose path merely contains tmp", sandbox_.base() + "/home/u/tmpwork", 0700, false, false},
      {"lower-case GUID", "/tmp/" + lower, 0700, false, false},
      {"bundle one level deeper", "/tmp/" + upper + "/sub", 0700, false, false},
      {"GUID folder open to others", "/tmp/" + NewGuid(), 0755, false, false},
      {"GUID folder that is a link", "/tmp/" + NewGuid(), 0700, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string real = c.holder;
    if (c.viaLink) {
      real = sandbox_.base() + "/link-target";
      e2e::MakeDirs(real, 0700);
      ASSERT_EQ(::symlink(real.c_str(), c.holder.c_str()), 0);
      cleanUp_.push_back(c.holder);
    } else {
      e2e::MakeDirs(c.holder, 0700);
      ::chmod(c.holder.c_str(), c.mode);
      cleanUp_.push_back(c.holder.rfind("/tmp/", 0) == 0 ? c.holder.substr(0, 41) : c.holder);
    }
    placeInstallerAt(c.holder + "/Install.app");
    EXPECT_EQ(FWBSUtilsMac::deleteOwnTempCopy(), c.removed);
    EXPECT_EQ(e2e::Exists(c.holder), !c.removed);
    if (c.viaLink) {
      EXPECT_TRUE(e2e::Exists(real + "/Install.app/Contents/MacOS"));
    } else if (!c.removed) {
      EXPECT_TRUE(e2e::Exists(c.holder + "/Install.app/Contents/MacOS"));
    }
  }
}

TEST_F(ContextStepsTest, DispatcherKeepsWhatItCannotDeliverYetAndDropsTheExcess) {
  placeInstallerAt(sandbox_.base() + "/dist/Install.app");
  ApplicationContext* ctx = context({});
  bool relaunched = false;
  ASSERT_TRUE(initialize(ctx, relaunched));

  // No receiver yet: kept, and after too many, dropped.
  for (int i = 0; i < 257; ++i) ctx->messageGateway->postMessage(1, "progress", "<messageData/>");
  ctx->messageGateway->postMessage(0, "show", "");
  // No such receiver: parsed and dropped.
  ctx->messageGateway->postMessage(5, "nobody", "");
  // No peer: the pipe write fails quietly.
  ctx->messageGateway->postMessage(2, "quit", "");


  // The receiver gets what was kept, in order, before anything newer.
  static std::vector<std::string> received;
  received.clear();
  PublishGatewayReceiver(0, [](const std::string& name, const std::string&) { received.push_back(name); });
  PublishGatewayReceiver(1, [](const std::string& name, const std::string& data) {
    received.push_back(name + data.substr(0, 1));
  });
  ctx->messageGateway->postMessage(1, "later", "x");
  ASSERT_EQ(received.size(), 1u + kMaxKeptGatewayMessages + 1u);
  EXPECT_EQ(received.front(), "show");
  EXPECT_EQ(received[1], "progress<");
  EXPECT_EQ(received.back(), "laterx");
  SetGatewayReceivers(nullptr, nullptr);

  const std::string log = logText();
  EXPECT_NE(log.find("Message 'progress' kept until the workflow exists."), std::string::npos);
  EXPECT_NE(log.find("Message 'progress' dropped: no workflow yet and too many kept."), std::string::npos);
  EXPECT_NE(log.find("Message 'show' kept until the view mediator exists."), std::string::npos);
  EXPECT_EQ(log.find("'nobody'"), std::string::npos);
}

}  // namespace
