// The helper copy of the installer as a real process installing and removing the desktop manager
// through the stand-in installer library of its bundle, driven by kivo_helperctl.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <utility>
#include <string>
#include <thread>
#include <vector>

#include "InstallerBundle.h"
#include "support/Sandbox.h"

extern char** environ;

namespace {

using e2e::CountOf;

class ZnbHelperProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dist_ = sandbox_.base() + "/dist";
    bundle_ = e2e::AssembleFixtureBundle(dist_, "product", KIVO_ZUBROPIM_LIBRARY);
    record_ = sandbox_.base() + "/pim.jsonl";
    common_ = sandbox_.root() + "/Library/Application Support/Zubro/Zubro Desktop Common";
    nimbrel_ = sandbox_.root() + "/Applications/Utilities/Zubro Nimbrel/ZNB/Nimbrel.app";
  }

  e2e::ProcessResult helperctl(const std::vector<std::string>& steps, const std::string& script = "{}") {
    std::vector<std::string> args{"--helper", bundle_ + "/Contents/MacOS/Install", "--timeout", "60"};
    args.insert(args.end(), steps.begin(), steps.end());
    return e2e::Run(KIVO_HELPERCTL_PATH, args,
                    {{"KIVO_SYSTEM_ROOT", sandbox_.root()},
                     {"KIVO_HOME", sandbox_.home()},
                     {"KIVO_CONSOLE_USER", ""},
                     {"KIVO_ZUBROPIM_SCRIPT", script},
                     {"KIVO_ZUBROPIM_RECORD", record_}},
                    std::chrono::seconds(90));
  }

  kivo::test::Sandbox sandbox_;
  std::string dist_, bundle_, record_, common_, nimbrel_;
};

TEST_F(ZnbHelperProcessTest, InstallFromTheBundleReportsProgressAndPlacesTheDesktopManager) {
  const auto run = helperctl({"send", "installZNB", "<messageData><IsQRMRequired>false</IsQRMRequired></messageData>"},
                             R"({"progress": [12.5, 50, 99]})");
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("<progressPercentage>12.500000</progressPercentage>"), std::string::npos)
      << run.output;
  EXPECT_EQ(CountOf(run.output, "znbInstallProgress"), 4u) << run.output;
  EXPECT_LT(run.output.find("100.000000"), run.output.find("znbInstallComplete")) << run.output;
  const std::string record = e2e::ReadFile(record_);
  EXPECT_NE(record.find("<property>skipZAV</property>"), std::string::npos) << record;
  EXPECT_NE(record.find("<sourcePath>" + dist_ + "/common/osx10</sourcePath>"), std::string::npos) << record;
  struct stat st {};
  EXPECT_EQ(::stat((nimbrel_ + "/Contents/Info.plist").c_str(), &st), 0);
  EXPECT_EQ(::stat((common_ + "/Core/ZubroPIM.dylib").c_str(), &st), 0);
}

TEST_F(ZnbHelperProcessTest, AnUnsignedBundleLibraryIsNotLoaded) {
  // Replace the signed library with the same bytes unsigned.
  e2e::WriteFile(dist_ + "/resources/osx10/ZubroPIM.dylib", e2e::ReadFile(KIVO_ZUBROPIM_LIBRARY), 0755);
  const auto run = helperctl({"send", "installZNB", "<messageData/>"});
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("znbInstallError"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("<errorCode>72</errorCode>"), std::string::npos) << run.output;
  struct stat st {};
  EXPECT_NE(::stat(nimbrel_.c_str(), &st), 0);
}

pid_t StartSleeper(const std::string& path) {
  e2e::MakeDirs(path.substr(0, path.rfind('/')));
  e2e::WriteFile(path, e2e::ReadFile("/bin/sleep"), 0755);
  std::vector<char*> argv{const_cast<char*>(path.c_str()), const_cast<char*>("60"), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

// Whether the process runs the program at `path`; the bound only guards against a hang.
bool UntilRunning(pid_t pid, const std::string& path) {
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  char* resolved = ::realpath(path.c_str(), nullptr);
  const std::string program = resolved != nullptr ? resolved : path;
  ::free(resolved);
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    char target[4096];
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
    if (n > 0 && std::string(target, static_cast<size_t>(n)) == program) return true;
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

TEST_F(ZnbHelperProcessTest, UninstallEndsTheDesktopManagersProcessesButNotASiblingFoldersAndRemovesIt) {
  ASSERT_EQ(helperctl({"send", "installZNB", "<messageData/>"}).status, 0);
  const pid_t inside = StartSleeper(common_ + "/bin/znbagent");
  const pid_t sibling = StartSleeper(common_ + "2/bin/znbagent");
  ASSERT_GT(inside, 0);
  ASSERT_GT(sibling, 0);
  // Both run their own image before the uninstall looks for them.
  for (const auto& [pid, path] : {std::pair{inside, common_ + "/bin/znbagent"}, std::pair{sibling, common_ + "2/bin/znbagent"}})
    ASSERT_TRUE(UntilRunning(pid, path)) << path;

  const auto run = helperctl({"send", "uninstallZNB", "<messageData/>"});
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("znbUninstallComplete"), std::string::npos) << run.output;
  int status = 0;
  ASSERT_EQ(::waitpid(inside, &status, 0), inside);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_EQ(::waitpid(sibling, &status, WNOHANG), 0) << "the sibling folder's process was ended";
  ::kill(sibling, SIGKILL);
  ::waitpid(sibling, &status, 0);
  struct stat st {};
  EXPECT_NE(::stat(nimbrel_.c_str(), &st), 0);
}

// The folder of the installer library's private copy that `pid` has loaded ("" when none).
std::string LoadedCopyFolder(pid_t pid) {
  const std::string maps = e2e::ReadProcFile("/proc/" + std::to_string(pid) + "/maps");
  const size_t at = maps.find("/ZubroPIM.dylib");
  if (at == std::string::npos) return "";
  const size_t start = maps.rfind(' ', at) + 1;
  const std::string folder = maps.substr(start, at - start);
  return folder.rfind("/tmp/", 0) == 0 ? folder : "";
}

// SIGTERM to the helper while a desktop-manager command runs ends it as the front's "quit" does:
// the command ends, and the helper's private copy of the installer library in /tmp goes with it.
// (The signal used to end the process where it stood, and the copy stayed for good.)
TEST_F(ZnbHelperProcessTest, ATerminationRequestEndsTheHelperAsAQuitAndRemovesItsPrivateCopy) {
  // The library's first record waits for a reader: the command is held inside the library.
  ASSERT_EQ(::mkfifo(record_.c_str(), 0600), 0);
  e2e::ProcessResult run;
  std::thread front([&] { run = helperctl({"send", "installZNB", "<messageData/>"}); });
  pid_t helper = -1;
  std::string copy;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (copy.empty() && std::chrono::steady_clock::now() < deadline) {
    helper = e2e::HelperWithRecord(record_);
    if (helper > 0) copy = LoadedCopyFolder(helper);
    if (copy.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  int reader = -1;
  if (helper > 0 && !copy.empty()) {
    EXPECT_EQ(::kill(helper, SIGTERM), 0);
    // The held record is let go, and every later one finds a reader.
    reader = ::open(record_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  } else {
    reader = ::open(record_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);  // the test ends either way
  }
  front.join();
  if (reader >= 0) ::close(reader);
  ASSERT_GT(helper, 0) << run.output;
  ASSERT_FALSE(copy.empty()) << run.output;
  // The helper has ended once its front has; its copy went before it did.
  for (int i = 0; i < 3000 && e2e::Exists("/proc/" + std::to_string(helper) + "/maps"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(e2e::Exists(copy)) << copy << "\n" << run.output;
  if (e2e::Exists(copy)) {
    ::unlink((copy + "/ZubroPIM.dylib").c_str());
    ::rmdir(copy.c_str());
  }
}

}  // namespace
