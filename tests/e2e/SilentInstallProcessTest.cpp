// A silent product installation end to end: the installer executable of a signed product bundle in
// a sandbox, its elevated helper copy, the stand-in desktop-manager installer library of the bundle
// and the stand-in install engine in the shared desktop component folder, offline and against the
// loopback services; and what a killed helper or front leaves behind.
#include <dirent.h>
#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>
#include <json/value.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "InstallerBundle.h"
#include "KivoUtils/FileUtils.h"
#include "KivoUtils/NativeLock.h"
#include "KivoUtils/StringUtils.h"
#include "platform/ConsoleUser.h"
#include "support/KivoServices.h"
#include "ElevatedRunLock.h"
#include "support/PrivateLockFolder.h"
#include "support/SampleProduct.h"
#include "support/Sandbox.h"
#include "support/TunnelProxy.h"

namespace {

using e2e::CountOf;
using e2e::ExitCodeLine;

constexpr int kBootstrapperLockId = 36875944;
constexpr int kDezLockId = 1133816989;
constexpr int kZnbInstallationLockId = 19791198;

constexpr const char* kStartBanner = "Workflow start. Version: 5.6.0.788";
constexpr const char* kEndBanner = "Workflow end. Version: 5.6.0.788";

using e2e::HelpersOf;
using e2e::ProcessesWith;
using e2e::RemoveTemporaryResourcesOf;

// This process's descendants that run the installer executable or the helper tool (whose keeper
// waits for the elevated installer the tool started from its private copy, then removes the copy;
// orphaned, it is adopted by this process when it is a subreaper): pid and parent pid, also of
// installers that have ended and wait to be collected.
std::vector<std::pair<pid_t, pid_t>> RunProcesses() {
  std::map<pid_t, std::pair<pid_t, std::string>> processes;  // pid: parent pid, name
  for (const pid_t pid : e2e::ProcessIds()) {
    const std::string stat = e2e::ReadProcFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 >= stat.size()) continue;
    // After the name: the state, then the parent pid.
    std::istringstream fields(stat.substr(close + 2));
    std::string state;
    long parent = 0;
    if (!(fields >> state >> parent)) continue;
    processes[pid] = {static_cast<pid_t>(parent), stat.substr(open + 1, close - open - 1)};
  }
  std::vector<std::pair<pid_t, pid_t>> found;
  for (const auto& [pid, process] : processes) {
    if (process.second != "Install") {
      std::error_code error;
      const std::string exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error).string();
      if (error || !exe.ends_with("/kivo_helper_tool")) continue;
    }
    pid_t up = process.first;
    for (int depth = 0; depth < 64 && up > 1 && up != ::getpid(); ++depth) {
      const auto parent = processes.find(up);
      up = parent == processes.end() ? 0 : parent->second.first;
    }
    if (up == ::getpid()) found.emplace_back(pid, process.first);
  }
  return found;
}

bool LocksFree() {
  return !KivoUtils::SystemLevelMutex::IsLocked(kBootstrapperLockId) &&
         !KivoUtils::NativeLock::IsLocked(kDezLockId, 1, KivoUtils::kLockTypeTmpFolder, nullptr, false) &&
         !KivoUtils::NativeLock::IsLocked(kZnbInstallationLockId, 1, KivoUtils::kLockTypeTmpFolder, nullptr, false);
}

template <typename Predicate>
bool WaitUntil(Predicate done, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class SilentInstallProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dist_ = sandbox_.base() + "/dist";
    bundle_ = e2e::AssembleFixtureBundle(dist_, "product", KIVO_ZUBROPIM_LIBRARY);
    e2e::PlaceInstallEngine(sandbox_.root());
    engineRecord_ = sandbox_.base() + "/fwim.jsonl";
  }

  // The bundle's deployment values with the given changes, in a file of the sandbox.
  std::string deployment(const std::map<std::string, std::string>& changes) {
    Json::Value values;
    std::ifstream in(bundle_ + "/Contents/Resources/deployment.json");
    EXPECT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &values, nullptr));
    for (const auto& [key, value] : changes) values[key] = value;
    const std::string path = sandbox_.base() + "/deployment.json";
    std::ofstream(path, std::ios::trunc) << values.toStyledString();
    return path;
  }

  // Offline: the reachability page and every service on a closed loopback port.
  std::map<std::string, std::string> offlineEnv() {
    std::map<std::string, std::string> env = baseEnv();
    const std::string refusing = "127.0.0.1:" + std::to_string(kivo::test::RefusingLoopbackPort());
    std::map<std::string, std::string> changes{{"reachabilityURL", "https://" + refusing + "/"}};
    for (const auto& [key, value] : e2e::SignInKeysAt(refusing)) changes[key] = value;
    env["KIVO_DEPLOYMENT_CONFIG"] = deployment(changes);
    env["https_proxy"] = "http://" + refusing;
    env["no_proxy"] = "127.0.0.1,localhost";
    return env;
  }

  // The sample product, its packages served by a stand-in of this test: the test's bundle becomes
  // the sample product's.
  kivo::test::KivoServices& serveSampleProduct() {
    e2e::MakeDirs(sandbox_.base() + "/services");
    e2e::MakeDirs(sandbox_.base() + "/server");
    services_ = std::make_unique<kivo::test::KivoServices>(sandbox_.base() + "/services", sandbox_.base() + "/server");
    sample_ = kivo::test::MakeSampleProduct(sandbox_.base() + "/sample", sandbox_.base() + "/server", services_->base(),
                                            sampleSizes_);
    bundle_ = e2e::AssembleFixtureBundle(sandbox_.base() + "/sample-dist", sample_.fixture, KIVO_ZUBROPIM_LIBRARY);
    return *services_;
  }

  // The sample product of `version` in its folder and in the products database, its packages
  // fetched from the stand-in.
  void expectSampleInstalled(const std::string& version) {
    const std::string app = sandbox_.root() + "/Applications/Kivo Sketch/Contents";
    EXPECT_NE(e2e::ReadFile(app + "/Info.json").find("\"CodexVersion\": \"" + version + "\""), std::string::npos)
        << e2e::ReadFile(app + "/Info.json");
    EXPECT_EQ(e2e::ReadFile(app + "/MacOS/KSKT").size(), sampleSizes_.largeSize);
    EXPECT_EQ(e2e::ReadFile(app + "/Resources/set3/item3.bin").size(), sampleSizes_.smallSize);
    EXPECT_EQ(e2e::ReadFile(app + "/Resources/set6/item6.txt").size(), sampleSizes_.smallSize);
    EXPECT_EQ(e2e::ReadFile(app + "/Resources/Help/guide.txt").size(), sampleSizes_.largeSize / 4);
    EXPECT_EQ(installedProducts(), "KSKT " + version + "\n");
    EXPECT_EQ(query("SELECT PackageName || ' ' || PackageVersion FROM package_installation_info ORDER BY 1"),
              "KSKTCore " + version + "\nKSKTHelp " + version + "\nKSKTResources " + version + "\n");
    for (const std::string& path : sample_.serverPaths(version)) {
      bool fetched = false;
      for (const auto& r : services_->requestsFor(path)) fetched = fetched || (r.method == "GET" && (r.answer == 200 || r.answer == 206));
      EXPECT_TRUE(fetched) << path << " was not fetched from the stand-in";
    }
  }

  std::string query(const std::string& sql) const {
    return e2e::Run("/usr/bin/sqlite3", {sandbox_.root() + "/Library/Application Support/Zubro/caps/fwpim.db", sql}, {})
        .output;
  }

  // `reachability`: the reachability page's address on the stand-in after its host ("/" when empty).
  std::map<std::string, std::string> onlineEnv(kivo::test::KivoServices& services, const std::string& reachability = "/") {
    const std::string host = "127.0.0.1:" + std::to_string(services.port());
    std::map<std::string, std::string> changes{{"reachabilityURL", services.base() + reachability}};
    for (const char* key : kivo::test::kServiceHostKeys) {
      changes[key] = host;
    }
    for (const auto& [key, value] : e2e::SignInKeysAt(host)) changes[key] = value;
    std::map<std::string, std::string> env = baseEnv();
    env["KIVO_DEPLOYMENT_CONFIG"] = deployment(changes);
    env["KIVO_CA_FILE"] = services.caFile();
    return env;
  }

  std::map<std::string, std::string> baseEnv() {
    return {{"KIVO_SYSTEM_ROOT", sandbox_.root()},
            {"KIVO_HOME", sandbox_.home()},
            {"KIVO_FWIM_RECORD", engineRecord_},
            {"KIVO_LOCK_FOLDER", locks_.path()},
            // The same launch and retries as a real run, without its pauses (5 s after the product's
            // launch, 1 s before an analytics event is sent again).
            {"KIVO_TEST_LAUNCH_PAUSE_MS", "10"},
            {"KIVO_TEST_RETRY_PAUSE_MS", "10"}};
  }

  e2e::ProcessResult install(const std::map<std::string, std::string>& env) {
    return runToTheEnd(bundle_, {"--silent=1"}, env);
  }

  // Runs the bundle's installer and waits until every process of the run has ended: the installer,
  // a copy it relaunched, and the elevated helper the helper tool started from its own copy of the
  // bundle, which runs under the tool's keeper (not a child of the installer) and ends only once the
  // front has closed their pipe, so it may still run when the front has ended. Those are adopted and
  // collected here; the loopback services, a child too, are left alone. What the run leaves (log,
  // database, locks) is read after.
  e2e::ProcessResult runToTheEnd(const std::string& bundle, const std::vector<std::string>& args,
                                 const std::map<std::string, std::string>& env) {
    EXPECT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const e2e::ProcessResult result =
        e2e::Run(bundle + "/Contents/MacOS/Install", args, env, std::chrono::seconds(150));
    EXPECT_TRUE(WaitUntil([&] {
      const std::vector<std::pair<pid_t, pid_t>> left = RunProcesses();
      for (const auto& [pid, parent] : left) {
        if (parent == ::getpid()) (void)::waitpid(pid, nullptr, WNOHANG);
      }
      return left.empty();
    }, std::chrono::seconds(120))) << "a process of the run is still there";
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    return result;
  }

  // `argumentsLog`: where the desktop manager's stand-in writes its arguments (beside itself when empty).
  void expectInstalled(const e2e::ProcessResult& result, std::string argumentsLog = "") {
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_TRUE(result.output.ends_with("\r" + ExitCodeLine(0))) << result.output;
    EXPECT_NE(result.output.find("Progress: "), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("Progress: 100%"), std::string::npos) << result.output;
    EXPECT_TRUE(e2e::Exists(sandbox_.root() + "/Applications/Kivo Sketch/Application.json"));
    const e2e::ProcessResult products = e2e::Run(
        "/usr/bin/sqlite3",
        {sandbox_.root() + "/Library/Application Support/Zubro/caps/fwpim.db",
         "SELECT SAPCode FROM product_installation_info"},
        {});
    EXPECT_EQ(products.output, "KSKT\n");
    // The desktop manager was installed from the bundle and started in the background, for the
    // user the run is for. A run as root for no other user (no elevating user named) does not start it.
    const std::string nimbrel = sandbox_.root() + "/Applications/Utilities/Zubro Nimbrel/ZNB/Nimbrel.app";
    if (argumentsLog.empty()) argumentsLog = nimbrel + "/Contents/MacOS/arguments.log";
    const auto console = kivo::platform::GetConsoleUser();
    const bool forAUser = ::geteuid() != 0 || (console && console->uid != 0);
    if (forAUser) {
      EXPECT_TRUE(WaitUntil([&] {
        return e2e::ReadFile(argumentsLog).find("--showwindow=false") != std::string::npos;
      }, std::chrono::seconds(60))) << e2e::ReadFile(argumentsLog);
    }
    EXPECT_TRUE(LocksFree());
    const std::string log = logText();
    EXPECT_EQ(log.find("Minimum Runtime client check failed"), std::string::npos);
    EXPECT_NE(log.find("Launching Zubro Nimbrel"), std::string::npos);
    if (!forAUser) {
      EXPECT_NE(log.find("No console user other than root to start Zubro Nimbrel for. Skipping its launch."),
                std::string::npos);
      EXPECT_FALSE(e2e::Exists(argumentsLog)) << "the desktop manager ran as root";
    }
    expectNoAlarm(log);
  }

  // A good run raises no alarm: the helper tool starts the elevated copy on the first request (no
  // refusal, no fallback), and nothing the run expects to find done is reported as a failure.
  static void expectNoAlarm(const std::string& log) {
    EXPECT_NE(log.find("Launch process was successful with retCode 0"), std::string::npos) << log;
    for (const char* alarm : {"Failure returned by launchElevatedProcessViaHelperTool", "In elevateAndLaunchProcessFallback",
                              "The helper tool did not start the installer", "Failed to copy ", "Error Failed to copy"}) {
      EXPECT_EQ(log.find(alarm), std::string::npos) << alarm << " in\n" << log;
    }
    // The helper copy ends when the front process closes the pipe: no error either (the offline runs'
    // failed analytics sends are errors of their own).
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
      if (line.find("Failed to ReadPacket") != std::string::npos) {
        EXPECT_EQ(line.find("| [ERROR] |"), std::string::npos) << line;
      }
    }
  }

  std::string logText() const { return e2e::InstallerLogText(sandbox_.home()); }

  std::string installedProducts() const { return e2e::InstalledProducts(sandbox_.root()); }

  // A signed bundle of a name of this test's own, with nothing beside it: uninstall and update runs
  // relaunch from a temporary copy of the bundle alone.
  std::string bareBundle() {
    std::string guid;
    KivoUtils::StringUtils::GUIDString(guid);
    e2e::MakeDirs(sandbox_.base() + "/bare");
    return e2e::AssembleBundle(sandbox_.base() + "/bare", "Install-" + guid + ".app");
  }

  // A run that relaunches itself from a temporary copy: the copy's output reaches the same pipe, and
  // the first process waits for the copy and ends with its status.
  struct RelaunchedRun {
    e2e::ProcessResult first;
  };
  RelaunchedRun runRelaunching(const std::string& bundle, const std::vector<std::string>& args,
                               const std::map<std::string, std::string>& env) {
    return {runToTheEnd(bundle, args, env)};
  }

  // An offline install run with the caller's umask set to `mask`.
  void installUnderUmask(mode_t mask) {
    const mode_t previous = ::umask(mask);
    const e2e::ProcessResult result = install(offlineEnv());
    ::umask(previous);
    expectInstalled(result);
  }

  kivo::test::PrivateLockFolder locks_{kBootstrapperLockId, kDezLockId, kZnbInstallationLockId};
  kivo::test::Sandbox sandbox_;
  std::string dist_, bundle_, engineRecord_;
  kivo::test::SampleSizes sampleSizes_;
  kivo::test::SampleProduct sample_;
  std::unique_ptr<kivo::test::KivoServices> services_;
};

TEST_F(SilentInstallProcessTest, OfflineInstallPlacesTheProductAndRecordsIt) {
  const e2e::ProcessResult result = install(offlineEnv());
  expectInstalled(result);
  const std::string engine = e2e::ReadFile(engineRecord_);
  EXPECT_NE(engine.find("\"install\""), std::string::npos) << engine;
  EXPECT_NE(engine.find("\"launchApp\""), std::string::npos) << "the product is launched after the install: " << engine;
}

// A file the maker did not sign, put into the product's payload folder of a signed bundle after it
// was signed, is never installed (the engine, running as root, would make it part of a product every
// user runs): the run ends as for damaged bundle files, and nothing of the product is placed.
TEST_F(SilentInstallProcessTest, AFileTheMakerDidNotSignInThePayloadInstallsNothing) {
  const char* const added[] = {"added.sh", "Resources/added.sh"};
  for (const char* name : added) {
    SCOPED_TRACE(name);
    const std::string file = dist_ + "/products/KSKT/" + name;
    e2e::MakeDirs(file.substr(0, file.rfind('/')));
    e2e::WriteFile(file, "#!/bin/sh\necho not signed by the maker\n", 0755);
    const e2e::ProcessResult result = install(offlineEnv());
    ::unlink(file.c_str());
    EXPECT_EQ(result.status, 162) << result.output;
    EXPECT_TRUE(result.output.ends_with(ExitCodeLine(162))) << result.output;
    EXPECT_FALSE(e2e::Exists(sandbox_.root() + "/Applications/Kivo Sketch"));
    EXPECT_FALSE(e2e::Exists(sandbox_.root() + "/Applications/.Kivo Sketch.installing"));
    EXPECT_EQ(installedProducts().find("KSKT"), std::string::npos) << installedProducts();
  }
}

// What a run as root places for every user of the machine: folders and files readable by all and
// writable by root alone, whatever the umask of the run's caller.
void ExpectPlacedForEveryone(const std::string& root) {
  const std::string paths[] = {
      "/Applications/Kivo Sketch",
      "/Applications/Kivo Sketch/Application.json",
      "/Applications/Utilities/Zubro Nimbrel",
      "/Users/Shared",
      "/Users/Shared/Zubro",
      "/Users/Shared/Zubro/Installer/Icons/KSKT_3.0",
      "/Users/Shared/Zubro/Installer/Icons/KSKT_3.0/config.xml",
      "/Library/Application Support/Zubro/caps",
      "/Library/Application Support/Zubro/caps/fwpim.db",
  };
  for (const std::string& path : paths) {
    struct stat st {};
    ASSERT_EQ(::lstat((root + path).c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & (S_IWGRP | S_IWOTH), 0u) << path << std::oct << " " << (st.st_mode & 07777);
    const mode_t everyone = S_ISDIR(st.st_mode) ? (S_IROTH | S_IXOTH) : S_IROTH;
    EXPECT_EQ(st.st_mode & everyone, everyone) << path << std::oct << " " << (st.st_mode & 07777);
  }
}

// The caller's umask neither opens nor closes what the install places. Under 0, the shared folders
// were writable by every user, who could put their own icons folder where the next run as root
// trusted it; under 077, the product and the products database were root's alone, and the user
// could neither start the product nor be told it is installed.
TEST_F(SilentInstallProcessTest, TheCallersUmaskNeitherOpensNorClosesWhatTheInstallPlaces) {
  if (::geteuid() != 0) GTEST_SKIP() << "the run places its files as root";
  installUnderUmask(0);
  ExpectPlacedForEveryone(sandbox_.root());
}

TEST_F(SilentInstallProcessTest, APrivateUmaskOfTheCallerStillLeavesTheProductUsable) {
  if (::geteuid() != 0) GTEST_SKIP() << "the run places its files as root";
  installUnderUmask(077);
  ExpectPlacedForEveryone(sandbox_.root());
}

// Installing the product again where an earlier run left its icons folder: the run is as quiet as the
// first, the configuration kept from the first run is no failed copy.
// A driver too large to travel to the elevated helper in one message: the run ends as a failure
// (before, the install message was dropped and the run waited for its answer for good, and a first
// SIGTERM could not end it either).
TEST_F(SilentInstallProcessTest, ADriverTooLargeToSendToTheHelperEndsTheRunAsAFailure) {
  namespace fs = std::filesystem;
  const std::string fixture = sandbox_.base() + "/large-driver";
  fs::copy(std::string(KIVO_SOURCE_DIR) + "/tests/fixtures/bundles/product", fixture, fs::copy_options::recursive);
  std::string driver = e2e::ReadFile(fixture + "/products/Driver.xml");
  const size_t end = driver.rfind("</DriverInfo>");
  ASSERT_NE(end, std::string::npos);
  driver.insert(end, "<!-- " + std::string(450 * 1024, 'p') + " -->\n");
  e2e::WriteFile(fixture + "/products/Driver.xml", driver);
  bundle_ = e2e::AssembleFixtureBundle(sandbox_.base() + "/large-dist", fixture, KIVO_ZUBROPIM_LIBRARY);

  const auto started = std::chrono::steady_clock::now();
  const e2e::ProcessResult result = install(offlineEnv());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(120)) << "the run waited";
  EXPECT_NE(result.status, 0) << result.output;
  EXPECT_EQ(result.output.find(ExitCodeLine(0)), std::string::npos) << result.output;
  EXPECT_NE(result.output.find("Exit Code: "), std::string::npos) << result.output;
  EXPECT_FALSE(e2e::Exists(sandbox_.root() + "/Applications/Kivo Sketch"));
  EXPECT_NE(logText().find("could not be sent to the peer"), std::string::npos);
  EXPECT_TRUE(LocksFree());
}

TEST_F(SilentInstallProcessTest, ASecondInstallRaisesNoAlarmEither) {
  expectInstalled(install(offlineEnv()));
  const std::string config = sandbox_.root() + "/Users/Shared/Zubro/Installer/Icons/KSKT_3.0/config.xml";
  ASSERT_TRUE(e2e::Exists(config));
  const std::string first = logText();
  const e2e::ProcessResult again = install(offlineEnv());
  EXPECT_EQ(again.status, 0) << again.output;
  EXPECT_TRUE(again.output.ends_with("\r" + ExitCodeLine(0))) << again.output;
  expectNoAlarm(logText().substr(first.size()));
  EXPECT_TRUE(e2e::Exists(config));
}

// The sample product online: the install engine fetches its packages (manifests, validation data,
// assets) from the stand-in through the package manager and unpacks them into the product's folder.
TEST_F(SilentInstallProcessTest, OnlineInstallFetchesTheSampleProductsPackagesFromTheLoopbackServices) {
  kivo::test::KivoServices& services = serveSampleProduct();
  const e2e::ProcessResult result = install(onlineEnv(services));
  expectInstalled(result);
  EXPECT_EQ(CountOf(result.output, "Exit Code:"), 1u) << result.output;
  expectSampleInstalled("3.1.0");
  EXPECT_TRUE(e2e::Exists(sandbox_.root() + "/Users/Shared/Zubro/Installer/Icons/KSKT_3.0/appIcon.png"));
  const std::string log = logText();
  EXPECT_EQ(CountOf(log, kStartBanner), 2u) << "the front and its elevated helper";
  EXPECT_EQ(CountOf(log, kEndBanner), 2u);
  EXPECT_EQ(services.requestsFor("/").size() >= 1, true) << "the reachability page was asked for";
  EXPECT_FALSE(services.requestsFor("/zubro-rez-external/core/v3/features").empty());
  // Nothing of the packages is left in the install location but the product's folder.
  std::vector<std::string> names;
  if (DIR* dir = ::opendir((sandbox_.root() + "/Applications").c_str())) {
    while (dirent* entry = ::readdir(dir)) names.emplace_back(entry->d_name);
    ::closedir(dir);
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "Kivo Sketch", "Utilities"}));
}

// Every log file a run writes under the sandbox's home and root (a file named "*.log" or kept in a
// "Logs" folder), by path.
std::map<std::string, std::string> LogFilesUnder(const std::vector<std::string>& folders) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> logs;
  for (const std::string& folder : folders) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
      if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
      const std::string path = it->path().string();
      if (path.ends_with(".log") || path.find("/Logs/") != std::string::npos) logs[path] = e2e::ReadFile(path);
    }
  }
  return logs;
}

// A reachability address whose query carries values (a signed page, a session): the run reaches
// the page with them, and no log the run writes, nor its output, holds one of them.
TEST_F(SilentInstallProcessTest, NoLogHoldsTheQueryValuesOfTheReachabilityAddress) {
  kivo::test::KivoServices& services = serveSampleProduct();
  const e2e::ProcessResult result =
      install(onlineEnv(services, "/?sessionsig=KSIG-4d1e&token_hash=KHASH-77c2#KFRAG-0b9a"));
  expectInstalled(result);
  bool asked = false;
  for (const auto& r : services.requestsFor("/")) asked = asked || r.query.find("sessionsig=KSIG-4d1e") != std::string::npos;
  EXPECT_TRUE(asked) << "the reachability page was asked for with its query";
  const std::map<std::string, std::string> logs = LogFilesUnder({sandbox_.home(), sandbox_.root()});
  ASSERT_NE(logs.count(sandbox_.home() + "/Library/Logs/Nimbrel/ZNB/ZubroDownload/FWInstaller.log"), 0u);
  bool shownMasked = false;
  for (const auto& [path, text] : logs) {
    for (const char* value : {"KSIG-4d1e", "KHASH-77c2", "KFRAG-0b9a"})
      EXPECT_EQ(text.find(value), std::string::npos) << value << " in " << path;
    shownMasked = shownMasked || text.find("/?sessionsig=***&token_hash=***#***") != std::string::npos;
  }
  EXPECT_TRUE(shownMasked) << "the reachability check's address is logged, masked";
  for (const char* value : {"KSIG-4d1e", "KHASH-77c2", "KFRAG-0b9a"})
    EXPECT_EQ(result.output.find(value), std::string::npos) << value << " in the output";
}

// Behind a proxy, for a user who asked for elevation (the front runs as root for "nobody", as after
// sudo): the elevated helper's downloads (the install engine fetching the packages) go through the
// proxy the user's environment names, as the front's do.
TEST_F(SilentInstallProcessTest, BehindAProxyTheElevatedHelpersDownloadsGoThroughIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const std::optional<kivo::platform::ConsoleUser> nobody = kivo::platform::LookupUser(std::string("nobody"));
  if (!nobody || nobody->uid == 0) GTEST_SKIP() << "no unprivileged user 'nobody'";
  const e2e::ElevatedRunLock oneAtATime;
  ASSERT_TRUE(oneAtATime.held());
  ASSERT_EQ(::chmod(sandbox_.base().c_str(), 0755), 0);
  ASSERT_EQ(::chown(sandbox_.home().c_str(), nobody->uid, nobody->gid), 0);
  kivo::test::KivoServices& services = serveSampleProduct();
  kivo::test::TunnelProxy proxy;
  std::map<std::string, std::string> env = onlineEnv(services);
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY"}) env[name] = proxy.address();
  for (const char* name : {"no_proxy", "NO_PROXY", "HTTP_PROXY", "PKEXEC_UID", "KIVO_CONSOLE_USER"}) env[name] = "";
  env["SUDO_UID"] = std::to_string(nobody->uid);
  // The desktop manager is started as the user the run is for, who may not write beside it: its
  // stand-in tells its arguments in a file that user may write, and only that user.
  const std::string argumentsLog = sandbox_.base() + "/nimbrel-arguments.log";
  e2e::WriteFile(argumentsLog, "", 0600);
  ASSERT_EQ(::chown(argumentsLog.c_str(), nobody->uid, nobody->gid), 0);
  env["KIVO_TEST_NIMBREL_ARGUMENTS_LOG"] = argumentsLog;
  const e2e::ProcessResult result = install(env);
  // The run's lock files belong to the user it ran for; this process looks at them as that user's.
  kivo::platform::SetConsoleUserOverride(std::optional<kivo::platform::ConsoleUser>(*nobody));
  expectInstalled(result, argumentsLog);
  kivo::platform::SetConsoleUserOverride(std::nullopt);
  expectSampleInstalled("3.1.0");
  const std::string target = "CONNECT 127.0.0.1:" + std::to_string(services.port()) + " HTTP/1.1";
  size_t fromHelper = 0;
  for (const auto& tunnel : proxy.tunnels()) {
    EXPECT_EQ(tunnel.requestLine, target);
    if (tunnel.client.find("/Contents/MacOS/Install --pipename=") != std::string::npos) ++fromHelper;
  }
  EXPECT_GT(fromHelper, 0u) << "the elevated helper went past the proxy";
}

// The sample product a silent install put in the sandbox, uninstalled silently from a relaunched
// copy: its files, its rows and its icons folder go, the copy's folder is removed, and the desktop
// manager the install placed stays, so it is not asked to go.
TEST_F(SilentInstallProcessTest, SilentUninstallRemovesTheInstalledProductButKeepsTheDesktopManager) {
  kivo::test::KivoServices& services = serveSampleProduct();
  expectInstalled(install(onlineEnv(services)));
  const std::string icons = sandbox_.root() + "/Users/Shared/Zubro/Installer/Icons/KSKT_3.0";
  ASSERT_TRUE(e2e::Exists(icons));
  const std::string installLog = logText();
  const std::string bundle = bareBundle();
  const RelaunchedRun run = runRelaunching(
      bundle, {"--uninstall=1", "--silent=1", "--sapCode=KSKT", "--baseVersion=3.0", "--productPlatform=osx10-64"},
      offlineEnv());
  EXPECT_EQ(run.first.status, 0) << run.first.output;
  EXPECT_TRUE(run.first.output.ends_with("\r" + ExitCodeLine(0))) << run.first.output;
  EXPECT_EQ(CountOf(run.first.output, "Exit Code:"), 1u) << run.first.output;
  EXPECT_FALSE(e2e::Exists(sandbox_.root() + "/Applications/Kivo Sketch"));
  EXPECT_EQ(installedProducts(), "");
  EXPECT_EQ(query("SELECT COUNT(*) FROM package_installation_info"), "0\n");
  EXPECT_FALSE(e2e::Exists(icons));
  EXPECT_TRUE(e2e::TemporaryCopiesOf(bundle.substr(bundle.rfind('/') + 1)).empty());
  EXPECT_TRUE(e2e::Exists(sandbox_.root() + "/Applications/Utilities/Zubro Nimbrel/ZNB/Nimbrel.app"));
  const std::string log = logText().substr(installLog.size());
  EXPECT_NE(log.find("ESD Uninstall mode set."), std::string::npos) << log;
  EXPECT_NE(log.find("ZNB is present at path"), std::string::npos) << log;
  EXPECT_EQ(log.find("uninstallZNB"), std::string::npos) << log;
  EXPECT_EQ(e2e::ReadFile(engineRecord_).find("uninstallZNB"), std::string::npos);
  EXPECT_TRUE(LocksFree());
}

// The sample product installed online, then updated silently: the helper started without elevation
// asks the engine, whose update check finds 3.2.0 in the installed version's update feed on the
// stand-in; the elevated helper then installs it from its packages, in place of 3.1.0.
TEST_F(SilentInstallProcessTest, SilentUpdateInstallsTheUpdateTheEngineFinds) {
  kivo::test::KivoServices& services = serveSampleProduct();
  const std::map<std::string, std::string> env = onlineEnv(services);
  expectInstalled(install(env));
  const std::string installLog = logText();
  const std::string bundle = bareBundle();
  const RelaunchedRun run = runRelaunching(
      bundle, {"--update=1", "--silent=1", "--sapCode=KSKT", "--baseVersion=3.0", "--productPlatform=osx10-64"}, env);
  const std::string log = logText().substr(installLog.size());
  EXPECT_EQ(run.first.status, 0) << run.first.output;
  EXPECT_TRUE(run.first.output.ends_with("\r" + ExitCodeLine(0))) << run.first.output;
  EXPECT_NE(run.first.output.find("\rUpdate is available\n"), std::string::npos) << run.first.output;
  expectSampleInstalled("3.2.0");
  EXPECT_FALSE(services.requestsFor(sample_.feedURL.substr(sample_.feedURL.find('/', 8))).empty());
  EXPECT_TRUE(e2e::TemporaryCopiesOf(bundle.substr(bundle.rfind('/') + 1)).empty());
  const std::string engine = e2e::ReadFile(engineRecord_);
  EXPECT_NE(engine.find("\"getAvailableUpdates\""), std::string::npos) << engine;
  EXPECT_NE(engine.find("\"update\""), std::string::npos) << engine;
  // Two helpers, one after the other, each on a pipe name of its own: a name the first one's command
  // line showed to every user is not used again.
  EXPECT_NE(log.find("ESD Update mode set."), std::string::npos) << log;
  EXPECT_EQ(CountOf(log, "ESD Helper mode set."), 2u) << log;
  std::vector<std::string> pipes;
  for (size_t at = log.find("<pipename>"); at != std::string::npos; at = log.find("<pipename>", at + 1)) {
    pipes.push_back(log.substr(at, log.find("</pipename>", at) - at));
  }
  ASSERT_EQ(pipes.size(), 2u) << log;
  EXPECT_NE(pipes[0], pipes[1]);
  EXPECT_TRUE(LocksFree());
}

// The engine offering an update whose driver names a folder of this machine as its payload and no
// packages (from the engine's script, as a hostile update feed could): the engine, running as root,
// never copies that folder into the product. The update fails and the installed version stays.
TEST_F(SilentInstallProcessTest, SilentUpdateNeverInstallsFromAFolderTheUpdateDriverNames) {
  expectInstalled(install(offlineEnv()));
  const std::string before = installedProducts();
  const std::string payload = sandbox_.base() + "/update/KSKT";
  e2e::MakeDirs(payload);
  e2e::WriteFile(payload + "/Application.json", "{\"version\": \"3.2.0\"}\n");
  e2e::WriteFile(payload + "/private.txt", "not for every user\n", 0600);
  Json::Value script;
  script["availableUpdates"] =
      "<DriverInfo><ProductInfo><Name>Kivo Sketch</Name><SAPCode>KSKT</SAPCode><CodexVersion>3.2.0</CodexVersion>"
      "<Platform>osx10-64</Platform><BaseVersion>3.0</BaseVersion><EsdDirectory>" +
      payload + "</EsdDirectory></ProductInfo></DriverInfo>";
  e2e::MakeDirs(sandbox_.base() + "/services");
  e2e::MakeDirs(sandbox_.base() + "/server");
  kivo::test::KivoServices services(sandbox_.base() + "/services", sandbox_.base() + "/server");
  std::map<std::string, std::string> env = onlineEnv(services);
  env["KIVO_FWIM_SCRIPT"] = Json::writeString(Json::StreamWriterBuilder(), script);
  const RelaunchedRun run = runRelaunching(
      bareBundle(), {"--update=1", "--silent=1", "--sapCode=KSKT", "--baseVersion=3.0", "--productPlatform=osx10-64"},
      env);
  EXPECT_NE(run.first.status, 0) << run.first.output;
  EXPECT_FALSE(e2e::Exists(sandbox_.root() + "/Applications/Kivo Sketch/private.txt"));
  EXPECT_NE(e2e::ReadFile(sandbox_.root() + "/Applications/Kivo Sketch/Application.json"), "{\"version\": \"3.2.0\"}\n");
  EXPECT_EQ(installedProducts(), before);
  EXPECT_TRUE(LocksFree());
}

// A helper killed while the engine installs: the link breaks, the silent run ends with exit code 1,
// and none of the installer's locks outlives the run.
TEST_F(SilentInstallProcessTest, KillingTheHelperMidInstallEndsWithExitCodeOneAndFreesTheLocks) {
  std::map<std::string, std::string> env = offlineEnv();
  env["KIVO_FWIM_SCRIPT"] = R"({"withholdFinished": true, "progress": [10]})";
  e2e::ProcessResult result;
  std::thread front([&] { result = install(env); });
  std::vector<pid_t> helpers;
  const bool installing = WaitUntil([&] {
    helpers = HelpersOf(bundle_);
    return !helpers.empty() && e2e::ReadFile(engineRecord_).find("\"install\"") != std::string::npos;
  }, std::chrono::seconds(120));
  // Also when the install never began (a loaded machine): a helper whose engine withholds
  // "finished" would otherwise outlive the test.
  if (!installing) {
    helpers = HelpersOf(bundle_);
    for (pid_t pid : ProcessesWith(bundle_ + "/Contents/MacOS/Install")) helpers.push_back(pid);
  }
  for (pid_t pid : helpers) ::kill(pid, SIGKILL);
  front.join();
  ASSERT_TRUE(installing) << result.output;
  EXPECT_EQ(result.status, 1) << result.output;
  EXPECT_TRUE(result.output.ends_with(ExitCodeLine(1))) << result.output;
  EXPECT_TRUE(LocksFree());
}

// A front killed while the engine installs: its helper does not stay behind, and a new run at once
// finds the installer's locks free.
TEST_F(SilentInstallProcessTest, KillingTheFrontEndsTheHelperAndARerunGetsTheLocks) {
  std::map<std::string, std::string> env = offlineEnv();
  env["KIVO_FWIM_SCRIPT"] = R"({"withholdFinished": true, "progress": [10]})";
  e2e::ProcessResult first;
  std::thread front([&] { first = install(env); });
  const std::string executable = bundle_ + "/Contents/MacOS/Install";
  std::vector<pid_t> helpers, fronts;
  const bool installing = WaitUntil([&] {
    helpers = HelpersOf(bundle_);
    fronts = ProcessesWith(executable + " --silent=1");
    return !helpers.empty() && !fronts.empty() &&
           e2e::ReadFile(engineRecord_).find("\"install\"") != std::string::npos;
  }, std::chrono::seconds(120));
  if (!installing) fronts = ProcessesWith(executable);  // never left waiting on a withheld "finished"
  for (pid_t pid : fronts) ::kill(pid, SIGKILL);
  front.join();
  RemoveTemporaryResourcesOf(bundle_);
  ASSERT_TRUE(installing);
  EXPECT_TRUE(WaitUntil([&] { return HelpersOf(bundle_).empty(); }, std::chrono::seconds(30)))
      << "the helper stays after its front went";
  EXPECT_TRUE(LocksFree());
  env.erase("KIVO_FWIM_SCRIPT");
  const e2e::ProcessResult rerun = install(env);
  EXPECT_EQ(rerun.status, 0) << rerun.output;
  EXPECT_EQ(rerun.output.find("Exit Code: 81"), std::string::npos) << rerun.output;
}

// kivo_wftrace with the real peer: the front workflow of mode 0 on the tool's doubles commands a
// real helper copy of the bundle, which installs the desktop manager and the product.
TEST_F(SilentInstallProcessTest, TraceToolDrivesARealHelperCopy) {
  std::map<std::string, std::string> env = offlineEnv();
  const e2e::ProcessResult trace =
      e2e::Run(KIVO_WFTRACE_PATH,
               {"--mode", "0", "--peer", "real", "--installer", bundle_ + "/Contents/MacOS/Install", "--driver",
                dist_ + "/products/Driver.xml", "--timeout", "90"},
               env, std::chrono::seconds(120));
  EXPECT_EQ(trace.status, 0) << trace.output;
  for (const char* line : {"\nT2 installZNB ", "\nT1 znbInstallComplete\n", "\nT2 installFWProduct ",
                           "\nT1 fwInstallComplete\n", "\nT2 launchFWProduct ", "\nT1 fwLaunchComplete\n",
                           "\nT2 quit\n", "\nlast state: 44\n", "\nlocks free\n"}) {
    EXPECT_NE(trace.output.find(line), std::string::npos) << line << " in\n" << trace.output;
  }
  EXPECT_TRUE(e2e::Exists(sandbox_.root() + "/Applications/Kivo Sketch/Application.json"));
}

}  // namespace
