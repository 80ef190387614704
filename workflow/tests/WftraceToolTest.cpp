// kivo_wftrace end to end: the program runs the front workflow on the doubles and prints what it
// posts, answering from a script.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include "workflow/WorkflowManager.h"
#include "support/PrivateLockFolder.h"

#include "support/KivoServices.h"

namespace {

struct ToolRun {
  int status = -1;
  std::vector<std::string> lines;
};

class WftraceTool : public ::testing::Test {
 protected:
  void SetUp() override {
    char folder[] = "/tmp/kivo-wftrace-test-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    folder_ = folder;
  }
  // The folder is also the tool's home in some tests: its logs and locks go with it.
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  // Runs the tool with the arguments (and the script, when given) and collects its output lines.
  // `environment`: "NAME=value " assignments for the tool's environment.
  ToolRun run(const std::string& arguments, const std::string& script = "", const std::string& environment = "") {
    std::string command = environment + std::string(KIVO_WFTRACE_PATH) + " " + arguments;
    if (!script.empty()) {
      std::ofstream(folder_ + "/script.json") << script;
      command += " --script " + folder_ + "/script.json";
    }
    ToolRun result;
    FILE* out = popen((command + " 2>/dev/null").c_str(), "r");
    if (out == nullptr) return result;
    char buffer[4096];
    std::string text;
    while (fgets(buffer, sizeof buffer, out) != nullptr) text += buffer;
    const int status = pclose(out);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) result.lines.push_back(line);
    return result;
  }

  // The last `n` lines.
  static std::vector<std::string> Tail(const ToolRun& run, size_t n) {
    if (run.lines.size() < n) return run.lines;
    return std::vector<std::string>(run.lines.end() - static_cast<long>(n), run.lines.end());
  }

  std::string folder_;
};

TEST_F(WftraceTool, CancelWhileAStateWaitsEndsWithQuittingToThePageAndThePeer) {
  const std::string script = R"({
    "states": [
      {"id": 0, "return": -1, "next": {"-1": 17}},
      {"id": 17, "post": "showMainScreen", "target": 0, "data": {"screen": "main"}, "next": {"-1": 44}}
    ],
    "answers": [{"on": "showMainScreen", "target": 0, "post": "cancelClicked", "async": true}]
  })";
  // The tool takes the installer's locks under a folder of this test's own.
  kivo::test::PrivateLockFolder locks({WorkflowManager::kBootstrapperLockId, WorkflowManager::kDezLockId,
                                       WorkflowManager::kZnbInstallationLockId});
  ToolRun result = run("--mode 0", script);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.lines, (std::vector<std::string>{"T1 UILoaded", "T0 showMainScreen {\"screen\":\"main\"}",
                                                    "T1 cancelClicked", "T0 showQuittingScreen", "T0 quit",
                                                    "T2 quit", "last state: 17", "locks free"}));
}

TEST_F(WftraceTool, EveryModeRunsTheLeastRoad) {
  for (const char* mode : {"0", "1", "2", "4", "5", "6"}) {
    if (WorkflowManager::isModeComplete(std::stoi(mode))) continue;  // it runs its own table
    SCOPED_TRACE(mode);
    const ToolRun result = run(std::string("--mode ") + mode);
    EXPECT_EQ(result.status, 0);
    const auto tail = Tail(result, 5);
    ASSERT_EQ(tail.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(tail.begin(), tail.begin() + 4),
              (std::vector<std::string>{"T1 UILoaded", "T0 quit", "T2 quit", "last state: 44"}));
  }
}

TEST_F(WftraceTool, ThrowingStateShowsGenericErrorAndRepeatedStatesRunAgain) {
  const ToolRun result = run("--mode 4", R"({
    "states": [
      {"id": 0, "return": 5, "runAgain": 3, "next": {"5": 18}},
      {"id": 18, "throw": true}
    ],
    "answers": [{"on": "genericError", "target": 0, "post": "cancelClicked"}]
  })");
  EXPECT_EQ(result.status, 0);
  ASSERT_GE(result.lines.size(), 2u);
  // As the page receives it: an element holding elements carries its first child only.
  EXPECT_EQ(result.lines[1], "T0 genericError {\"errorData\":\"<errorCode>1</errorCode>\"}");
  const auto tail = Tail(result, 6);
  ASSERT_EQ(tail.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(tail.begin(), tail.begin() + 5),
            (std::vector<std::string>{"T1 cancelClicked", "T0 showQuittingScreen", "T0 quit", "T2 quit",
                                      "last state: 18"}));
}

TEST_F(WftraceTool, WrongUsageAndBrokenScriptsAreRefused) {
  // Wrong usage: 2; a script that cannot be used: 1.
  EXPECT_EQ(run("").status, 2);
  EXPECT_EQ(run("--mode").status, 2);
  EXPECT_EQ(run("--mode x").status, 2);
  EXPECT_EQ(run("--mode 3").status, 2);
  for (const char* script : {"not json", "[1]", R"({"states": [{"id": "zero"}]})",
                             R"({"states": [{"id": 0, "next": {"x": 44}}]})", R"({"answers": [{"on": 1}]})"}) {
    SCOPED_TRACE(script);
    EXPECT_EQ(run("--mode 0", script).status, 1);
  }
}

TEST_F(WftraceTool, ARunThatNeverReturnsIsCancelledAtTheTimeOut) {
  const ToolRun result = run("--mode 0 --timeout 1", R"({
    "states": [{"id": 0, "post": "installZNB", "target": 2, "next": {"-1": 44}}]
  })");
  EXPECT_EQ(result.status, 3);
  ASSERT_FALSE(result.lines.empty());
  EXPECT_EQ(result.lines.back(), "timed out after 1 s");
}

// A walk over a mode's own table: the listed states answer the given results, the road ends at 44
// or on "genericError". The installer's locks (6), the features request (20) and the install and
// launch states (23, 34, 35) are listed so that no walk takes the machine's locks, reaches a
// network or starts a program.
TEST_F(WftraceTool, WalksPrintTheRoadThroughTheModeTable) {
  struct Case {
    const char* arguments;
    const char* road;
  };
  const Case cases[] = {
      {"--mode 2 --walk 6=-1,5=2,11=7,20=-1,12=18,40=16,25=-1,34=-1", "states: 0 2 6 4 5 11 20 12 40 1 17 25 34 31 44"},
      {"--mode 0 --walk 6=-1,5=3,23=-1,34=-1,35=-1", "states: 0 1 6 4 5 38 17 18 37 19 21 23 34 35 44"},
      {"--mode 4 --walk 6=-1,5=3,23=-1,34=-1,24=19,24=19,24=20", "states: 0 1 6 4 5 38 17 18 37 19 21 22 24 23 24 23 24 34 30 44"},
      {"--mode 1 --walk 6=-1,5=2,11=6,28=-1,29=-1", "states: 0 1 6 4 5 11 17 39 28 29 32 37 44"},
      {"--mode 6 --walk 5=2,26=-1,42=-1,27=-1", "states: 0 4 5 19 26 38 17 42 27 33 44"},
      {"--mode 0 --walk 6=4", "states: 0 1 6 10 genericError"},
      {"--mode 2 --walk 6=-1,5=2,11=7,20=-1,12=18,40=-1", "states: 0 2 6 4 5 11 20 12 40 genericError"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    const ToolRun result = run(c.arguments);
    EXPECT_EQ(result.status, 0);
    ASSERT_FALSE(result.lines.empty());
    EXPECT_EQ(result.lines.back(), c.road);
  }
  for (const char* wrong : {"--mode 0 --walk", "--mode 0 --walk 5", "--mode 0 --walk 5=", "--mode 0 --walk =2",
                            "--mode 0 --walk 5=2,,11=7", "--mode 0 --walk 5=2x", "--mode 0 --walk 5=99999999999"}) {
    SCOPED_TRACE(wrong);
    EXPECT_EQ(run(wrong).status, 2);
  }
  EXPECT_EQ(run("--mode 0 --walk 5=2", R"({"states": [{"id": 0}]})").status, 2) << "a walk and a script";
}

// The start-up states against the loopback services: the deployment configuration points the
// reachability page and the features service at the stand-in, which the tool trusts through
// KIVO_CA_FILE. Signed in with a token: the features request carries the app id, the key and the
// token, the flags reach analytics, and the helper double answers the desktop-manager install.
TEST_F(WftraceTool, StartUpStatesAgainstTheLoopbackServices) {
  const std::string services = folder_ + "/services";
  ASSERT_EQ(::mkdir(services.c_str(), 0700), 0);
  struct Cleanup {
    std::string path;
    ~Cleanup() { std::system(("rm -rf '" + path + "'").c_str()); }
  } cleanup{services};
  kivo::test::KivoServices stand_in(services, services);
  const std::string port = stand_in.base().substr(stand_in.base().rfind(':') + 1);
  auto environment = [&](const std::string& reachability) {
    const std::string config = services + "/deployment.json";
    std::ofstream(config) << "{\"rezServiceHost.production\": \"127.0.0.1:" << port << "\", \"reachabilityURL\": \""
                          << reachability << "\"}";
    return "KIVO_DEPLOYMENT_CONFIG=" + config + " KIVO_CA_FILE=" + stand_in.caFile() + " ";
  };
  auto has = [](const ToolRun& r, const std::string& line) {
    return std::find(r.lines.begin(), r.lines.end(), line) != r.lines.end();
  };

  // The locks (6) and the consent record (15) are walked, so that no run takes the machine's locks
  // or reads the user's folders.
  const ToolRun online = run(
      "--mode 0 --walk 6=-1,15=9,23=-1,34=-1,35=-1 --signed-in --access-token tok123 --helper installZNB=znbInstallComplete", "",
      environment(stand_in.base() + "/"));
  EXPECT_EQ(online.status, 0);
  EXPECT_TRUE(has(online, "T0 showMainScreen"));
  EXPECT_TRUE(has(online, R"(T2 installZNB {"IsNBDRequired":"false","IsQRMRequired":"true"})"));
  EXPECT_TRUE(has(online, "T1 znbInstallComplete"));
  EXPECT_TRUE(has(online, "analytics common UseGreyspurDownload fwbs.use_greyspur_download true"));
  EXPECT_TRUE(has(online, "analytics common UseGreyspurExtraction fwbs.use_greyspur_extraction false"));
  EXPECT_TRUE(has(online, "analytics common UseFaywindRollback fwbs.use_faywind_rollback false"));
  ASSERT_FALSE(online.lines.empty());
  EXPECT_EQ(online.lines.back(), "states: 0 1 6 4 5 11 20 15 38 17 18 37 19 21 23 34 35 44");
  const auto features = stand_in.requestsFor("/zubro-rez-external/core/v3/features");
  ASSERT_EQ(features.size(), 1u);
  EXPECT_EQ(features.front().header("x-zubro-app-id"), "znbc-fwcore-desktop");
  EXPECT_EQ(features.front().header("Authorization"), "Bearer ****");
  EXPECT_EQ(stand_in.requestsFor("/").size(), 1u) << "the reachability page";

  // Nothing listens on port 1: mode 5 waits on the no-network screen, mode 0 goes on offline to
  // the main screen without sign-in or consent.
  const ToolRun offline5 = run("--mode 5 --walk 6=-1", "", environment("https://127.0.0.1:1/"));
  EXPECT_TRUE(has(offline5, "T0 showNoNetworkScreen"));
  const ToolRun offline0 = run("--mode 0 --walk 6=-1,23=-1,34=-1,35=-1", "", environment("https://127.0.0.1:1/"));
  EXPECT_TRUE(has(offline0, "T0 showMainScreen"));
  ASSERT_FALSE(offline0.lines.empty());
  EXPECT_EQ(offline0.lines.back(), "states: 0 1 6 4 5 38 17 18 37 19 21 23 34 35 44");
}


// Package-download mode with the real package manager against the loopback services: the package
// lands under its name, then under the next free one; nothing else is left in the folder.
TEST_F(WftraceTool, PackageDownloadRunThroughTheRealPackageManager) {
  const std::string services = folder_ + "/services";
  const std::string downloads = folder_ + "/downloads";
  ASSERT_EQ(::mkdir(services.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(downloads.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((services + "/pkg").c_str(), 0700), 0);
  struct Cleanup {
    std::string a, b;
    ~Cleanup() { std::system(("rm -rf '" + a + "' '" + b + "'").c_str()); }
  } cleanup{services, downloads};
  std::string bytes(700000, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
  std::ofstream(services + "/pkg/kestrel.dmg", std::ios::binary) << bytes;
  kivo::test::KivoServices stand_in(services, services);
  const std::string arguments = "--mode 6 --walk 5=2 --timeout 60 --package-url " + stand_in.url("/pkg/kestrel.dmg") +
                                " --package-size " + std::to_string(bytes.size()) +
                                " --package-file pkg.dmg --download-dir " + downloads;
  const std::string environment = "KIVO_CA_FILE=" + stand_in.caFile() + " KIVO_HOME=" + folder_ + " ";
  auto has = [](const ToolRun& r, const std::string& line) {
    return std::find(r.lines.begin(), r.lines.end(), line) != r.lines.end();
  };
  auto read = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const ToolRun first = run(arguments, "", environment);
  EXPECT_EQ(first.status, 0);
  EXPECT_TRUE(has(first, "package file: pkg.dmg"));
  ASSERT_FALSE(first.lines.empty());
  EXPECT_EQ(first.lines.back(), "states: 0 4 5 19 26 38 17 42 27 33 44");
  EXPECT_TRUE(read(downloads + "/pkg.dmg") == bytes);
  const ToolRun second = run(arguments, "", environment);
  EXPECT_TRUE(has(second, "package file: pkg(1).dmg"));
  EXPECT_TRUE(read(downloads + "/pkg(1).dmg") == bytes);
  int entries = 0;
  FILE* list = ::popen(("ls -A '" + downloads + "'").c_str(), "r");
  char line[512];
  while (list != nullptr && std::fgets(line, sizeof line, list) != nullptr) ++entries;
  if (list != nullptr) ::pclose(list);
  EXPECT_EQ(entries, 2) << "no partial or temporary file left";
}

}  // namespace
