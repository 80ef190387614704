// Runs of the installer that meet trouble, as real processes in a sandbox: a package server that
// fails for a moment (the install retries to success), a corrupted package asset, a silent update
// without a network, a silent install behind a proxy that wants credentials, and a run with the
// page that the user cancels through the quit confirmation while the product installs.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "InstallerBundle.h"
#include "InstalledSketch.h"
#include "KivoUtils/StringUtils.h"
#include "ProcessCapture.h"
#include "platform/ConsoleUser.h"
#include "support/KivoServices.h"
#include "support/PrivateLockFolder.h"
#include "support/SampleProduct.h"
#include "support/Sandbox.h"

namespace {

using e2e::CountOf;
using e2e::ExitCodeLine;

constexpr const char* kEndBanner = "Workflow end. Version: 5.6.0.788";

// A proxy on 127.0.0.1 that answers every request (a tunnel's CONNECT included) with 407 and a
// Basic challenge, and keeps the request lines.
class RefusingProxy {
 public:
  RefusingProxy() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("the proxy cannot listen");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~RefusingProxy() {
    stopping_ = true;
    thread_.join();
    ::close(listener_);
  }

  int port() const { return port_; }
  std::vector<std::string> requestLines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  void serve() {
    while (!stopping_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::string head;
      char buffer[4096];
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (head.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd c{client, POLLIN, 0};
        if (::poll(&c, 1, 100) <= 0) continue;
        const ssize_t n = ::read(client, buffer, sizeof buffer);
        if (n <= 0) break;
        head.append(buffer, static_cast<size_t>(n));
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(head.substr(0, head.find("\r\n")));
      }
      const std::string answer =
          "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"kivo\"\r\n"
          "Content-Length: 0\r\nConnection: close\r\n\r\n";
      (void)!::write(client, answer.data(), answer.size());
      ::shutdown(client, SHUT_WR);
      ::close(client);
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  std::thread thread_;
};

// This process's children (the adopted ones too, while it is their subreaper).
std::vector<pid_t> Children() {
  std::vector<pid_t> found;
  for (const pid_t pid : e2e::ProcessIds()) {
    const std::string stat = e2e::ReadProcFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size()) continue;
    // After the name: the state, then the parent's id.
    if (std::atol(stat.c_str() + close + 4) == ::getpid()) found.push_back(pid);
  }
  return found;
}

class FailedRunsProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    e2e::PlaceInstallEngine(sandbox_.root());
    engineRecord_ = sandbox_.base() + "/fwim.jsonl";
  }

  std::string productBundle() {
    return e2e::AssembleFixtureBundle(sandbox_.base() + "/dist", "product", KIVO_ZUBROPIM_LIBRARY);
  }

  // The bundle's deployment values with the given changes, in a file of the sandbox.
  std::string deployment(const std::string& bundle, const std::map<std::string, std::string>& changes) {
    Json::Value values;
    std::ifstream in(bundle + "/Contents/Resources/deployment.json");
    if (!Json::parseFromStream(Json::CharReaderBuilder(), in, &values, nullptr)) values = Json::objectValue;
    for (const auto& [key, value] : changes) values[key] = value;
    const std::string path = sandbox_.base() + "/deployment.json";
    std::ofstream(path, std::ios::trunc) << values.toStyledString();
    return path;
  }

  // The reachability page and the service hosts on the stand-in.
  static std::map<std::string, std::string> serviceChanges(const kivo::test::KivoServices& services) {
    const std::string host = "127.0.0.1:" + std::to_string(services.port());
    std::map<std::string, std::string> changes{{"reachabilityURL", services.base() + "/"}};
    for (const char* key : kivo::test::kServiceHostKeys) {
      changes[key] = host;
    }
    return changes;
  }

  // The reachability page on a loopback port that refuses; everything else through a proxy that
  // refuses too, so that no request leaves the machine.
  std::map<std::string, std::string> refusedEnv(const std::string& bundle) {
    const std::string refusing = "127.0.0.1:" + std::to_string(kivo::test::RefusingLoopbackPort());
    std::map<std::string, std::string> changes{{"reachabilityURL", "https://" + refusing + "/"}};
    for (const char* key : kivo::test::kServiceHostKeys) {
      changes[key] = refusing;
    }
    std::map<std::string, std::string> env = baseEnv();
    env["KIVO_DEPLOYMENT_CONFIG"] = deployment(bundle, changes);
    env["https_proxy"] = "http://127.0.0.1:" + std::to_string(kivo::test::RefusingLoopbackPort());
    env["no_proxy"] = "127.0.0.1,localhost";
    return env;
  }

  std::map<std::string, std::string> baseEnv() const {
    return {{"KIVO_SYSTEM_ROOT", sandbox_.root()},
            {"KIVO_HOME", sandbox_.home()},
            {"KIVO_FWIM_RECORD", engineRecord_},
            {"KIVO_LOCK_FOLDER", locks_.path()},
            // The same launch as a real run, without its pause of 5 s after it.
            {"KIVO_TEST_LAUNCH_PAUSE_MS", "10"}};
  }

  // The sample product's bundle, its packages served by `services_`; the install's environment.
  std::map<std::string, std::string> serveSampleProduct(std::string& bundle) {
    e2e::MakeDirs(sandbox_.base() + "/services");
    e2e::MakeDirs(sandbox_.base() + "/server");
    services_ = std::make_unique<kivo::test::KivoServices>(sandbox_.base() + "/services", sandbox_.base() + "/server");
    sample_ = kivo::test::MakeSampleProduct(sandbox_.base() + "/sample", sandbox_.base() + "/server",
                                            services_->base());
    bundle = e2e::AssembleFixtureBundle(sandbox_.base() + "/sample-dist", sample_.fixture, KIVO_ZUBROPIM_LIBRARY);
    std::map<std::string, std::string> env = baseEnv();
    env["KIVO_DEPLOYMENT_CONFIG"] = deployment(bundle, serviceChanges(*services_));
    env["KIVO_CA_FILE"] = services_->caFile();
    env["https_proxy"] = "http://127.0.0.1:" + std::to_string(kivo::test::RefusingLoopbackPort());
    env["no_proxy"] = "127.0.0.1,localhost";
    // The same retries as a real run, without its pauses of up to 40 s between them.
    env["KIVO_TEST_RETRY_PAUSE_MS"] = "10";
    return env;
  }

  // The server path of one of the sample product's package assets ("KSKTCore").
  std::string assetPath(const std::string& package) const {
    for (const std::string& path : sample_.serverPaths("3.1.0")) {
      if (path.find("/" + package + "/") != std::string::npos && path.ends_with(".zip")) return path;
    }
    return {};
  }

  std::string logText() const { return e2e::InstallerLogText(sandbox_.home()); }

  std::string installedProducts() const { return e2e::InstalledProducts(sandbox_.root()); }

  // Nothing of the run is left: every process it started (adopted here while this process is their
  // subreaper) has ended.
  bool NothingLeft(std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      while (::waitpid(-1, nullptr, WNOHANG) > 0) {
      }
      if (Children().empty()) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  kivo::test::PrivateLockFolder locks_{36875944, 1133816989, 19791198};
  kivo::test::Sandbox sandbox_;
  std::string engineRecord_;
  std::unique_ptr<kivo::test::KivoServices> services_;
  kivo::test::SampleProduct sample_;
};

// The package server answers the large package's asset with 503 twice, then serves it: the
// download retries, and the silent install ends with "Exit Code: 0" and the whole product.
TEST_F(FailedRunsProcessTest, PackageServerFailingForAMomentIsRetriedToASuccessfulInstall) {
  std::string bundle;
  const std::map<std::string, std::string> env = serveSampleProduct(bundle);
  const std::string asset = assetPath("KSKTCore");
  ASSERT_FALSE(asset.empty());
  ASSERT_TRUE(services_->setScenario(R"({"rules": [{"prefix": ")" + asset + R"(", "status": 503, "times": 2}]})"));
  const e2e::ProcessResult run =
      e2e::Run(bundle + "/Contents/MacOS/Install", {"--silent=1"}, env, std::chrono::seconds(150));
  EXPECT_EQ(run.status, 0) << run.output << logText();
  EXPECT_TRUE(run.output.ends_with("\r" + ExitCodeLine(0))) << run.output;
  std::vector<int> answers;
  for (const auto& r : services_->requestsFor(asset)) answers.push_back(r.answer);
  ASSERT_GE(answers.size(), 3u);
  EXPECT_EQ(answers[0], 503);
  EXPECT_EQ(answers[1], 503);
  EXPECT_TRUE(std::find(answers.begin() + 2, answers.end(), 206) != answers.end() ||
              std::find(answers.begin() + 2, answers.end(), 200) != answers.end());
  const kivo::test::SampleSizes sizes;
  const std::string app = sandbox_.root() + "/Applications/Kivo Sketch/Contents";
  EXPECT_EQ(e2e::ReadFile(app + "/MacOS/KSKT").size(), sizes.largeSize);
  EXPECT_EQ(e2e::ReadFile(app + "/Resources/Help/guide.txt").size(), sizes.largeSize / 4);
  EXPECT_EQ(installedProducts(), "KSKT 3.1.0\n");
}

// Every copy of the large package's asset arrives with one byte changed: its segment never matches
// the validation data, the package download fails with the package manager's validation error,
// the silent run ends with its installer error code (117), and nothing of the product is left in
// the install location or the products database.
TEST_F(FailedRunsProcessTest, CorruptedPackageAssetEndsWithTheValidationErrorAndInstallsNothing) {
  std::string bundle;
  const std::map<std::string, std::string> env = serveSampleProduct(bundle);
  const std::string asset = assetPath("KSKTCore");
  ASSERT_FALSE(asset.empty());
  ASSERT_TRUE(services_->setScenario(R"({"rules": [{"prefix": ")" + asset + R"(", "corruptAt": 1000}]})"));
  const e2e::ProcessResult run =
      e2e::Run(bundle + "/Contents/MacOS/Install", {"--silent=1"}, env, std::chrono::seconds(150));
  EXPECT_EQ(run.status, 117) << run.output << logText() << e2e::ReadFile(engineRecord_);
  EXPECT_TRUE(run.output.ends_with("\r" + ExitCodeLine(117))) << run.output;
  EXPECT_GE(services_->requestsFor(asset).size(), 2u) << "the segment was fetched again before giving up";
  const std::string engine = e2e::ReadFile(engineRecord_);
  EXPECT_NE(engine.find("\"install\""), std::string::npos) << engine;
  std::istringstream lines(engine);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_FALSE(line.find("\"unpacked\"") != std::string::npos && line.find("\"KSKTCore\"") != std::string::npos)
        << line;
  }
  std::vector<std::string> names;
  if (DIR* dir = ::opendir((sandbox_.root() + "/Applications").c_str())) {
    while (dirent* entry = ::readdir(dir)) names.emplace_back(entry->d_name);
    ::closedir(dir);
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "Utilities"})) << "only the desktop manager is placed";
  EXPECT_EQ(installedProducts(), "");
}

// A silent update that cannot reach the network: the update's no-network screen ends the run with
// 118 at once, in the copy it relaunched from a temporary folder; nothing is updated.
TEST_F(FailedRunsProcessTest, SilentUpdateWithoutANetworkEndsWith118) {
  ASSERT_NO_FATAL_FAILURE(e2e::RecordInstalledSketch());
  std::string guid;
  KivoUtils::StringUtils::GUIDString(guid);
  e2e::MakeDirs(sandbox_.base() + "/bare");
  const std::string bundle = e2e::AssembleBundle(sandbox_.base() + "/bare", "Update-" + guid + ".app");

  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const e2e::ProcessResult run = e2e::Run(
      bundle + "/Contents/MacOS/Install",
      {"--update=1", "--silent=1", "--sapCode=KSKT", "--baseVersion=3.0", "--productPlatform=osx10-64"},
      refusedEnv(bundle));
  const bool ended = NothingLeft();
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);

  EXPECT_EQ(run.status, 118) << "the first process ends with its copy's status";
  EXPECT_TRUE(run.output.ends_with(ExitCodeLine(118))) << run.output << logText();
  EXPECT_EQ(CountOf(run.output, "Exit Code:"), 1u) << run.output;
  EXPECT_EQ(run.output.find("Update is available"), std::string::npos) << run.output;
  EXPECT_TRUE(ended) << "a process of the run is left";
  // The copy's folder under /tmp went with it.
  if (DIR* tmp = ::opendir("/tmp")) {
    while (dirent* entry = ::readdir(tmp)) {
      const std::string name = entry->d_name;
      EXPECT_FALSE(name.size() == 36 && e2e::Exists("/tmp/" + name + "/Update-" + guid + ".app")) << name;
    }
    ::closedir(tmp);
  }
  const std::string log = logText();
  EXPECT_NE(log.find("ESD Update mode set."), std::string::npos) << log;
  const std::string engine = e2e::ReadFile(engineRecord_);
  EXPECT_EQ(engine.find("\"update\""), std::string::npos) << engine;
  EXPECT_EQ(installedProducts(), "KSKT 3.1.0\n");
}

// A silent install behind a proxy that wants credentials the run does not have: the network check
// meets the proxy's 407, the proxy alert's silent answer ends the run with 124, and nothing is
// installed. Every request went to the proxy; the services behind it saw none.
TEST_F(FailedRunsProcessTest, SilentInstallBehindAProxyWantingCredentialsEndsWith124) {
  const std::string bundle = productBundle();
  e2e::MakeDirs(sandbox_.base() + "/services");
  e2e::MakeDirs(sandbox_.base() + "/server");
  kivo::test::KivoServices services(sandbox_.base() + "/services", sandbox_.base() + "/server");
  RefusingProxy proxy;
  std::map<std::string, std::string> env = baseEnv();
  env["KIVO_DEPLOYMENT_CONFIG"] = deployment(bundle, serviceChanges(services));
  env["KIVO_CA_FILE"] = services.caFile();
  env["https_proxy"] = "http://127.0.0.1:" + std::to_string(proxy.port());
  env["http_proxy"] = env["https_proxy"];
  env["no_proxy"] = "";

  const e2e::ProcessResult run =
      e2e::Run(bundle + "/Contents/MacOS/Install", {"--silent=1"}, env, std::chrono::seconds(150));
  EXPECT_EQ(run.status, 124) << run.output << logText();
  EXPECT_TRUE(run.output.ends_with("\r" + ExitCodeLine(124))) << run.output;
  EXPECT_EQ(run.output.find("Progress: 100%"), std::string::npos) << run.output;
  // Every request (the reachability page's and the analytics') asked the proxy for a tunnel to the
  // stand-in.
  const std::vector<std::string> lines = proxy.requestLines();
  EXPECT_FALSE(lines.empty());
  for (const std::string& line : lines) {
    EXPECT_EQ(line, "CONNECT 127.0.0.1:" + std::to_string(services.port()) + " HTTP/1.1");
  }
  EXPECT_TRUE(services.requests().empty()) << "the stand-in was reached past the proxy";
  const std::string log = logText();
  EXPECT_NE(log.find("The proxy requires authentication."), std::string::npos) << log;
  EXPECT_EQ(e2e::ReadFile(engineRecord_).find("\"install\""), std::string::npos);
  EXPECT_FALSE(e2e::Exists(sandbox_.root() + "/Applications/Kivo Sketch"));
  EXPECT_EQ(installedProducts(), "");
  EXPECT_GE(CountOf(log, kEndBanner), 1u);
}

#ifdef KIVO_HTMLVIEW_TESTER_LIBRARY
// A run with the page, walked by the page tester: the install options are confirmed, and while the
// product installs the user asks to quit and confirms it. The install is cancelled before the
// product's files are placed, the run ends with status 0 like every run with the page, and no
// process of the run (the browser included) is left.
TEST_F(FailedRunsProcessTest, PageRunCancelledThroughTheQuitConfirmation) {
  const std::string bundle = productBundle();
  const std::string testerFolder = sandbox_.root() + "/Library/Application Support/Zubro";
  e2e::MakeDirs(testerFolder);
  e2e::CopyFile(KIVO_HTMLVIEW_TESTER_LIBRARY, testerFolder + "/HTMLViewTester.dylib", 0755);
  const std::string shots = sandbox_.base() + "/screens";
  e2e::MakeDirs(shots);
  const std::string walk = sandbox_.base() + "/walk.txt";
  e2e::WriteFile(walk, "wait showInstallOptionScreen 90\n"
                       "click installOptionsContinue\n"
                       "wait showMainScreen 60\n"
                       // Until the install engine reports, the bar shows at most the desktop
                       // manager's share (5 %); the engine's first report (40 %) moves it on, so the
                       // quit comes while the engine installs, however slow the machine.
                       "waitselector #progressBar[value]:not([value=\"0\"]):not([value=\"5\"]) 120\n"
                       "screenshot " + shots + "/progress.png\n"
                       "click quitButton\n"
                       "wait showQuitConfirmation 30\n"
                       "screenshot " + shots + "/quit.png\n"
                       "click quitYes\n");
  const std::string walked = sandbox_.base() + "/walk-result.txt";
  std::map<std::string, std::string> env = refusedEnv(bundle);
  env["KIVO_WEBVIEW_HEADLESS"] = "1";
  env["KIVO_HTMLVIEW_TESTER_SCRIPT"] = walk;
  env["KIVO_HTMLVIEW_TESTER_RESULT"] = walked;
  // The engine reports progress for an hour before it places anything, so the cancel meets it: a run
  // that waited for the install instead would still run when the run's own limit ends it.
  env["KIVO_FWIM_SCRIPT"] = R"({"callbacks": [{"type": 1, "progress": 40}], "progressCount": 36000, "delayMs": 100})";

  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const auto started = std::chrono::steady_clock::now();
  const e2e::ProcessResult run =
      e2e::Run(bundle + "/Contents/MacOS/Install", {}, env, std::chrono::seconds(180));
  const auto took = std::chrono::steady_clock::now() - started;
  const bool ended = NothingLeft();
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);

  const std::string steps = e2e::ReadFile(walked);
  const std::string log = logText();
  EXPECT_EQ(run.status, 0) << steps << log;
  EXPECT_NE(steps.find("ok click quitYes"), std::string::npos) << steps;
  EXPECT_TRUE(e2e::Exists(shots + "/progress.png")) << steps;
  EXPECT_TRUE(e2e::Exists(shots + "/quit.png")) << steps;
  EXPECT_LT(took, std::chrono::seconds(175)) << "the run waited for the install instead of cancelling it";
  EXPECT_TRUE(ended) << "a process of the run is left";
  EXPECT_EQ(run.output.find("Exit Code"), std::string::npos);
  const std::string engine = e2e::ReadFile(engineRecord_);
  EXPECT_NE(engine.find("\"install\""), std::string::npos) << engine;
  EXPECT_NE(engine.find("\"cancel\""), std::string::npos) << engine;
  EXPECT_FALSE(e2e::Exists(sandbox_.root() + "/Applications/Kivo Sketch"));
  EXPECT_EQ(installedProducts(), "");
  EXPECT_EQ(CountOf(log, kEndBanner), 2u) << "the front and its elevated helper";
}
#endif

// Silent runs of an unprivileged user whose elevation command (scripted here) ends without starting
// the helper tool: with 126 when the user dismisses the administrator dialog, with 127 when the
// authentication fails. Each run asks once, ends with the elevation error 24 on its exit-code line and
// as its exit status, installs nothing and leaves no process behind.
TEST_F(FailedRunsProcessTest, RefusedElevationEndsASilentRunWith24AndInstallsNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the installer as an unprivileged user";
  const std::optional<kivo::platform::ConsoleUser> nobody = kivo::platform::LookupUser(std::string("nobody"));
  if (!nobody || nobody->uid == 0) GTEST_SKIP() << "no unprivileged user 'nobody'";
  // The system folders stay root's; the user owns their home and the run's lock folder.
  ASSERT_EQ(::chmod(sandbox_.base().c_str(), 0755), 0);
  ASSERT_EQ(::chown(sandbox_.home().c_str(), nobody->uid, nobody->gid), 0);
  ASSERT_EQ(::chown(locks_.path().c_str(), nobody->uid, nobody->gid), 0);
  const std::string bundle = productBundle();
  const std::string installerLog = sandbox_.home() + "/Library/Logs/Nimbrel/ZNB/ZubroDownload/FWInstaller.log";
  struct Case {
    const char* name;
    int commandStatus;
    const char* logLine;
  };
  for (const Case& c : {Case{"cancelled", 126, "Authorization cancelled by user"},
                        Case{"authentication failed", 127, "Unable to create authorization (-60005)"}}) {
    SCOPED_TRACE(c.name);
    const std::string asked = sandbox_.home() + "/elevation-asks-" + std::to_string(c.commandStatus);
    const std::string command = sandbox_.base() + "/elevate-" + std::to_string(c.commandStatus);
    e2e::WriteFile(command,
                   "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + asked + "'\nexit " + std::to_string(c.commandStatus) + "\n",
                   0755);
    std::map<std::string, std::string> env = refusedEnv(bundle);
    env["KIVO_ELEVATION_COMMAND"] = command;
    for (const char* name : {"SUDO_UID", "SUDO_GID", "SUDO_USER", "PKEXEC_UID", "KIVO_CONSOLE_USER"}) env[name] = "";
    const std::string before = logText();

    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const e2e::Captured run =
        e2e::RunCapturing(bundle + "/Contents/MacOS/Install", {"--silent=1"}, env, std::chrono::seconds(120), "", 0,
                          e2e::RunAs{nobody->uid, nobody->gid});
    const bool ended = NothingLeft();
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);

    const std::string log = logText().substr(before.size());
    EXPECT_EQ(run.status, 24) << run.out << run.err << log;
    EXPECT_TRUE(run.out.ends_with("\r" + ExitCodeLine(24))) << run.out;
    EXPECT_EQ(CountOf(run.out, "Exit Code:"), 1u) << run.out;
    EXPECT_TRUE(run.err.ends_with(" Installer log: " + installerLog + "\n")) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    // Asked once, for the helper tool; the refusal is neither retried nor worked around.
    const std::string asks = e2e::ReadFile(asked);
    EXPECT_EQ(CountOf(asks, "\n"), 1u) << asks;
    EXPECT_NE(asks.find("kivo_helper_tool"), std::string::npos) << asks;
    EXPECT_NE(log.find(c.logLine), std::string::npos) << log;
    EXPECT_NE(log.find("Failed to launch self in elevated mode."), std::string::npos) << log;
    EXPECT_EQ(log.find("elevateAndLaunchProcessFallback"), std::string::npos) << log;
    EXPECT_EQ(log.find("ESD Helper mode set."), std::string::npos) << "no elevated copy ran";
    EXPECT_EQ(CountOf(log, kEndBanner), 1u) << log;
    EXPECT_EQ(installedProducts(), "");
    EXPECT_FALSE(e2e::Exists(sandbox_.root() + "/Applications/Kivo Sketch"));
    EXPECT_EQ(e2e::ReadFile(engineRecord_).find("\"install\""), std::string::npos) << "the engine was not asked";
    EXPECT_TRUE(ended) << "a process of the run is left";
  }
}

// A helper tool that refuses the installer (here its code signature no longer holds: the elevation
// command adds a file to the bundle once the installer has checked itself) ends the run with the
// elevation error 24, and the installer log says why the tool refused, beside its code: the user sees
// no more than the elevation's failure.
TEST_F(FailedRunsProcessTest, AHelperToolsRefusalIsLoggedWithItsReason) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the installer as an unprivileged user";
  const std::optional<kivo::platform::ConsoleUser> nobody = kivo::platform::LookupUser(std::string("nobody"));
  if (!nobody || nobody->uid == 0) GTEST_SKIP() << "no unprivileged user 'nobody'";
  ASSERT_EQ(::chmod(sandbox_.base().c_str(), 0755), 0);
  ASSERT_EQ(::chown(sandbox_.home().c_str(), nobody->uid, nobody->gid), 0);
  ASSERT_EQ(::chown(locks_.path().c_str(), nobody->uid, nobody->gid), 0);
  const std::string bundle = productBundle();
  ASSERT_EQ(::chown((bundle + "/Contents").c_str(), nobody->uid, nobody->gid), 0);
  // The elevation command grants at once, after changing the bundle: the tool itself refuses.
  const std::string command = sandbox_.base() + "/elevate";
  e2e::WriteFile(command, "#!/bin/sh\n: > '" + bundle + "/Contents/added-after-signing'\nexec \"$@\"\n", 0755);
  std::map<std::string, std::string> env = refusedEnv(bundle);
  env["KIVO_ELEVATION_COMMAND"] = command;
  for (const char* name : {"SUDO_UID", "SUDO_GID", "SUDO_USER", "PKEXEC_UID", "KIVO_CONSOLE_USER"}) env[name] = "";

  const e2e::Captured run =
      e2e::RunCapturing(bundle + "/Contents/MacOS/Install", {"--silent=1"}, env, std::chrono::seconds(120), "", 0,
                        e2e::RunAs{nobody->uid, nobody->gid});
  const std::string log = logText();
  EXPECT_EQ(run.status, 24) << run.out << run.err << log;
  EXPECT_NE(log.find("sendMessageToHelperTool: the helper tool answered \"Fail\" (errCode 4): the installer's code "
                     "signature is not valid"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("ESD Helper mode set."), std::string::npos) << "no elevated copy ran";
  EXPECT_EQ(installedProducts(), "");
}

}  // namespace
