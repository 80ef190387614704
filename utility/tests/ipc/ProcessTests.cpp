#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <cstdarg>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "KivoUtils/FileUtils.h"
#include "KivoUtils/LogEntry.h"
#include "KivoUtils/NativeLibrary.h"
#include "KivoUtils/ProcessUtils.h"
#include "ipc/IpcTestSupport.h"
#include "platform/ConsoleUser.h"
#include "support/AppearsAfterLook.h"
#include "support/OpenDescriptors.h"
#include "support/Sandbox.h"
#include "support/ScopedEnv.h"
#include "support/SurroundingsReport.h"
#include "support/TerminalSession.h"
#include "support/TestDisplay.h"

using namespace KivoUtils;
using kivo::test::PeerProgram;
using kivo::test::UniqueName;

namespace {

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Captures the lines of the utility log function.
std::mutex gLogMutex;
std::vector<std::string> gLogLines;

int64_t CaptureLog(int32_t, const char*, const char*, const char*, const char*, const char* format, ...) {
  va_list args;
  va_start(args, format);
  char buf[2048];
  vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  std::lock_guard<std::mutex> lock(gLogMutex);
  gLogLines.emplace_back(buf);
  return 0;
}

class LogCapture {
 public:
  LogCapture() {
    std::lock_guard<std::mutex> lock(gLogMutex);
    gLogLines.clear();
    SetLogger(reinterpret_cast<void*>(&CaptureLog), nullptr);
  }
  ~LogCapture() { SetLogger(nullptr, nullptr); }
  std::string all() const {
    std::lock_guard<std::mutex> lock(gLogMutex);
    std::string joined;
    for (const auto& l : gLogLines) joined += l + "\n";
    return joined;
  }
};

// Records what would be opened instead of running it.
class RecordingOpener {
 public:
  RecordingOpener() {
    ProcessUtils::SetOpener([this](const std::vector<std::string>& argv) {
      calls.push_back(argv);
      return true;
    });
  }
  ~RecordingOpener() { ProcessUtils::SetOpener(nullptr); }
  std::vector<std::vector<std::string>> calls;
};

bool Launch(const std::string& path, const std::vector<std::string>& args, bool wait,
            unsigned long& error, unsigned long& status) {
  int reserved = 0;
  return ProcessUtils::LaunchProcess(path, args, error, wait, status, false, reserved, nullptr);
}

// A copy of the helper program under a folder of its own, so that processes can be chosen by path.
std::string CopyPeerInto(const std::string& folder) {
  std::filesystem::create_directories(folder);
  const std::string copy = folder + "/" + UniqueName("peer-");
  std::filesystem::copy_file(PeerProgram(), copy);
  chmod(copy.c_str(), 0755);
  return copy;
}

// Waits until no process runs the executable at `path` (a killed process takes a moment to go).
bool WaitUntilGone(const std::string& path) {
  for (int i = 0; i < 2000; ++i) {
    bool found = false;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string pid = entry.path().filename().string();
      std::string exe;
      if (pid.find_first_not_of("0123456789") == std::string::npos &&
          getProcessNameFromPID(std::stoi(pid), exe) && exe == path) {
        found = true;
        break;
      }
    }
    if (!found) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

}  // namespace

// ---- LaunchProcess ----

TEST(ProcessUtilsTest, LaunchProcessResultsAndErrorCodes) {
  kivo::test::Sandbox sandbox;
  struct Case {
    std::string path;
    std::vector<std::string> args;
    bool ok;
    unsigned long error;
    unsigned long status;
  } cases[] = {
      {"", {}, false, ProcessUtils::kLaunchEmptyPath, 99},
      {sandbox.base() + "/missing", {}, false, ProcessUtils::kLaunchNoSuchPath, 99},
      {sandbox.base(), {}, false, ProcessUtils::kLaunchStartFailed, 0},  // a folder is not executable
      {PeerProgram(), {"exit", "7"}, true, 99, 7},
      {PeerProgram(), {"exit", "0"}, true, 99, 0},
      {PeerProgram(), {"exit", "137"}, true, 99, 137},
      {PeerProgram(), {"raise", "9"}, true, 99, 128 + 9},  // a signal: as a shell reports it
  };
  for (const Case& c : cases) {
    unsigned long error = 99, status = 99;
    EXPECT_EQ(Launch(c.path, c.args, true, error, status), c.ok) << c.path;
    EXPECT_EQ(error, c.error) << c.path << " (not written on success)";
    EXPECT_EQ(status, c.status) << c.path;
  }
}

// A trusted launch where nothing is found answers "no such file" and starts nothing: a program put
// at the path just after the look (here one that the trust test would refuse, writable by anyone)
// is neither checked nor started.
TEST(ProcessUtilsTest, ATrustedLaunchStartsNothingFromAPathWhereNothingWasFound) {
  kivo::test::Sandbox sandbox;
  const std::string path = sandbox.base() + "/appears";
  const std::string mark = sandbox.base() + "/appeared-ran";
  for (const bool wait : {true, false}) {
    SCOPED_TRACE(wait ? "waiting" : "not waiting");
    kivo::test::AppearsAfterLook appears(path, "#!/bin/sh\n: > '" + mark + "'\n", 0777);
    unsigned long error = 99, status = 99;
    StartedProcess started;
    EXPECT_FALSE(ProcessUtils::LaunchTrustedProcess(path, {}, error, wait, status, nullptr, {}, nullptr, nullptr,
                                                    &started));
    ASSERT_TRUE(appears.appeared()) << "the launch never looked at the path";
    EXPECT_EQ(error, ProcessUtils::kLaunchNoSuchPath);
    EXPECT_EQ(started.pid, -1);
    if (started.processFd >= 0) ::close(started.processFd);
    std::this_thread::sleep_for(std::chrono::milliseconds(wait ? 0 : 200));
    EXPECT_FALSE(std::filesystem::exists(mark)) << "started";
    std::filesystem::remove(path);
  }
  unsigned long error = 99, status = 99;
  EXPECT_FALSE(ProcessUtils::LaunchTrustedProcess("", {}, error, true, status));
  EXPECT_EQ(error, ProcessUtils::kLaunchEmptyPath);
}

// A started program gets its standard streams and nothing else of the caller's: neither what the
// caller (or a library of its) opened without close-on-exec, nor the descriptor of the checked file
// that a trusted launch runs. A program run from that descriptor is named after its file, as one run
// from its path is, never after the descriptor's number.
TEST(ProcessUtilsTest, AStartedProgramHoldsOnlyItsStandardStreamsAndIsNamedAfterItsFile) {
  kivo::test::Sandbox sandbox;
  const std::string program = sandbox.base() + "/Install";
  std::filesystem::copy_file(PeerProgram(), program);
  ASSERT_EQ(chmod(program.c_str(), 0755), 0);
  const kivo::test::LeakedPipe leakedPipe;  // at 3, without close-on-exec, as a library may open one
  ASSERT_TRUE(leakedPipe.ok());
  const int leakedSocket = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(leakedSocket, 0);
  const struct {
    const char* what;
    bool trusted;
  } cases[] = {{"a launch", false}, {"a trusted launch", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string report = sandbox.base() + "/report-" + (c.trusted ? "trusted" : "plain");
    unsigned long error = 99, status = 99;
    int reserved = 0;
    const bool launched =
        c.trusted ? ProcessUtils::LaunchTrustedProcess(program, {"surroundings", report}, error, true, status)
                  : ProcessUtils::LaunchProcess(program, {"surroundings", report}, error, true, status, false, reserved);
    ASSERT_TRUE(launched) << error;
    EXPECT_EQ(status, 0u);
    const std::string text = ReadWhole(report);
    std::vector<int> descriptors;
    std::string name;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("fd ", 0) == 0) descriptors.push_back(std::atoi(line.c_str() + 3));
      if (line.rfind("comm ", 0) == 0) name = line.substr(5);
    }
    std::sort(descriptors.begin(), descriptors.end());
    EXPECT_EQ(descriptors, (std::vector<int>{0, 1, 2})) << text;
    EXPECT_EQ(name, "Install");
  }
  {
    // So does the window tool that bringing a program to the front runs: its standard output is the
    // pipe the caller reads, its input and error /dev/null.
    SCOPED_TRACE("the window tool");
    const std::string toolReport = sandbox.base() + "/report-window-tool";
    const kivo::test::ScopedEnv display("DISPLAY", ":kivo-test");
    const kivo::test::ScopedEnv reportTo("KIVO_PEER_REPORT", toolReport.c_str());
    ProcessUtils::SetWindowToolForTesting(PeerProgram());
    ProcessUtils::SetWindowSearchTimeForTesting(std::chrono::milliseconds(100));
    unsigned long error = 99, status = 99;
    int reserved = 0;
    const bool launched = ProcessUtils::LaunchProcess(program, {"exit", "0"}, error, true, status, true, reserved);
    ProcessUtils::SetWindowToolForTesting("");
    ProcessUtils::SetWindowSearchTimeForTesting(std::chrono::milliseconds(0));
    ASSERT_TRUE(launched) << error;
    const kivo::test::Surroundings tool = kivo::test::ReadSurroundings(toolReport, std::chrono::seconds(0));
    ASSERT_FALSE(tool.empty()) << "the window tool never ran";
    std::vector<std::string> descriptors = tool.descriptors;
    std::sort(descriptors.begin(), descriptors.end());
    EXPECT_EQ(descriptors, (std::vector<std::string>{"fd 0 /dev/null", "fd 1 pipe:", "fd 2 /dev/null"}))
        << "our leaked pipe: " << leakedPipe.name();
  }
  close(leakedSocket);
}

// An exit with code 137 and the end by signal 9 give the same code; only the flag tells them apart.
TEST(ProcessUtilsTest, EndBySignalIsToldFromAnExit) {
  kivo::platform::SetConsoleUserOverride(kivo::platform::LookupUser(::getuid()));
  for (const auto& [args, signaled] : std::vector<std::pair<std::vector<std::string>, bool>>{
           {{"exit", "137"}, false}, {{"raise", "9"}, true}, {{"raise", "15"}, true}, {{"exit", "0"}, false}}) {
    unsigned long error = 0, status = 0;
    int reserved = 0;
    bool bySignal = !signaled;
    ASSERT_TRUE(ProcessUtils::LaunchProcess(PeerProgram(), args, error, true, status, false, reserved, nullptr,
                                            &bySignal));
    EXPECT_EQ(bySignal, signaled) << args[0] << " " << args[1];
    unsigned long deError = 0, deStatus = 0;
    bool deBySignal = !signaled;
    ASSERT_TRUE(ProcessUtils::LaunchProcessDeElevated(PeerProgram(), args, deError, true, deStatus, false, nullptr,
                                                      &deBySignal));
    EXPECT_EQ(deBySignal, signaled) << "as the console user: " << args[1];
    EXPECT_EQ(deStatus, status);
  }
  kivo::platform::SetConsoleUserOverride(std::nullopt);
}

TEST(ProcessUtilsTest, LaunchWithoutWaitThenKillByPathPrefix) {
  kivo::test::Sandbox sandbox;
  const std::string folder = sandbox.base() + "/apps";
  const std::string copy = CopyPeerInto(folder);
  unsigned int* noFilter = nullptr;

  unsigned long error = 0, status = 99;
  ASSERT_TRUE(Launch(copy, {"sleep", "60"}, false, error, status));
  ASSERT_TRUE(Launch(copy, {"sleep", "60"}, false, error, status));
  EXPECT_EQ(status, 0u);

  EXPECT_EQ(ProcessUtils::KillAllProcessInstances("", "", true, noFilter), 0)
      << "by path only with an empty prefix ends nothing";
  EXPECT_EQ(ProcessUtils::KillAllProcessInstances("", folder + "/", true, noFilter), 2);

  // The reaper collects them; after that nothing is left to choose.
  ASSERT_TRUE(WaitUntilGone(copy));
  EXPECT_EQ(ProcessUtils::KillAllProcessInstances("", folder + "/", true, noFilter), 0);
}

TEST(ProcessUtilsTest, KillByNameWithAndWithoutUserFilter) {
  kivo::test::Sandbox sandbox;
  const std::string copy = CopyPeerInto(sandbox.base() + "/apps");
  const std::string name = copy.substr(copy.find_last_of('/') + 1);
  unsigned long error = 0, status = 0;

  unsigned int otherUser = geteuid() + 4242;
  unsigned int* filter = &otherUser;
  ASSERT_TRUE(Launch(copy, {"sleep", "60"}, false, error, status));
  EXPECT_EQ(ProcessUtils::KillAllProcessInstances(name, "", false, filter), 0)
      << "a user filter that matches nobody chooses nothing";
  EXPECT_EQ(ProcessUtils::KillAllProcessInstances(name, "/no/such/prefix", false, filter), 0);

  unsigned int me = geteuid();
  filter = &me;
  std::string failed;
  EXPECT_EQ(ProcessUtils::KillAllProcessInstancesEx(name, failed, "/no/such/prefix", false, filter), 1)
      << "with a user filter the prefix is not consulted";
  EXPECT_TRUE(failed.empty());
  ASSERT_TRUE(WaitUntilGone(copy));

  unsigned int* noFilter = nullptr;
  ASSERT_TRUE(Launch(copy, {"sleep", "60"}, false, error, status));
  EXPECT_EQ(ProcessUtils::KillAllProcessInstances(name + "x", "", false, noFilter), 0);
  EXPECT_EQ(ProcessUtils::KillAllProcessInstances(name, "", false, noFilter), 1);
}

// ---- Watched launches ----

bool RunsNow(const std::string& path) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    std::string exe;
    if (pid.find_first_not_of("0123456789") == std::string::npos && getProcessNameFromPID(std::stoi(pid), exe) &&
        exe == path) {
      return true;
    }
  }
  return false;
}

bool WaitUntilRunning(const std::string& path) {
  for (int i = 0; i < 3000; ++i) {
    if (RunsNow(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

struct WatchedResult {
  bool ok = false;
  unsigned long status = 99;
  bool bySignal = false;
};

WatchedResult LaunchWatched(const std::string& path, ProcessWatch& watch) {
  WatchedResult r;
  unsigned long error = 0;
  int reserved = 0;
  r.ok = ProcessUtils::LaunchProcess(path, {"sleep", "600"}, error, true, r.status, false, reserved, nullptr,
                                     &r.bySignal, &watch);
  return r;
}

// A signal asked for before the start reaches the program once it runs; one asked for while the
// launch waits reaches it at once. The launch reports the end by that signal.
TEST(ProcessUtilsTest, AWatchedProgramReceivesTheRequestedSignal) {
  kivo::test::Sandbox sandbox;
  const std::string copy = CopyPeerInto(sandbox.base() + "/apps");
  {
    ProcessWatch watch;
    watch.requestSignal(SIGTERM);
    const WatchedResult r = LaunchWatched(copy, watch);
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(r.bySignal);
    EXPECT_EQ(r.status, 128u + SIGTERM);
  }
  ProcessWatch watch;
  WatchedResult r;
  std::thread launch([&] { r = LaunchWatched(copy, watch); });
  ASSERT_TRUE(WaitUntilRunning(copy));
  watch.requestSignal(SIGKILL);
  launch.join();
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.bySignal);
  EXPECT_EQ(r.status, 128u + SIGKILL);
  EXPECT_FALSE(watch.isReleased());
}

// A released launch stops waiting and leaves the program running; a later launch with the same
// watch does not wait either.
TEST(ProcessUtilsTest, AReleasedLaunchReturnsAndLeavesTheProgramRunning) {
  kivo::test::Sandbox sandbox;
  const std::string folder = sandbox.base() + "/apps";
  const std::string copy = CopyPeerInto(folder);
  ProcessWatch watch;
  WatchedResult r;
  std::thread launch([&] { r = LaunchWatched(copy, watch); });
  ASSERT_TRUE(WaitUntilRunning(copy));
  watch.release();
  launch.join();
  EXPECT_TRUE(r.ok);
  EXPECT_FALSE(r.bySignal);
  EXPECT_EQ(r.status, 0u);
  EXPECT_TRUE(watch.isReleased());
  EXPECT_TRUE(RunsNow(copy)) << "the program was ended";

  const WatchedResult later = LaunchWatched(copy, watch);
  EXPECT_TRUE(later.ok);
  EXPECT_EQ(later.status, 0u);

  unsigned int* noFilter = nullptr;
  EXPECT_EQ(ProcessUtils::KillAllProcessInstances("", folder + "/", true, noFilter), 2);
  EXPECT_TRUE(WaitUntilGone(copy));
}

TEST(ProcessUtilsTest, ProcessNameFromPid) {
  std::string path = "stale";
  ASSERT_TRUE(getProcessNameFromPID(getpid(), path));
  EXPECT_EQ(path, std::filesystem::read_symlink("/proc/self/exe").string());
  for (int pid : {0, -1, 0x3FFFFFFF}) {
    path = "stale";
    EXPECT_FALSE(getProcessNameFromPID(pid, path)) << pid;
    EXPECT_TRUE(path.empty());
  }
}

TEST(ProcessUtilsTest, PasswordOptionsAreMaskedInTheLog) {
  LogCapture capture;
  unsigned long error = 0, status = 0;
  ASSERT_TRUE(Launch(PeerProgram(),
                     {"exit", "0", "--proxyPassword=s3cr3t-A", "--proxyUserName=alice",
                      "--proxyPassword", "s3cr3t-B", "--password=s3cr3t-C"},
                     true, error, status));
  const std::string log = capture.all();
  EXPECT_EQ(log.find("s3cr3t"), std::string::npos) << log;
  EXPECT_NE(log.find("Launch Process With Arg 2 : --proxyPassword=****"), std::string::npos) << log;
  EXPECT_NE(log.find("Launch Process With Arg 3 : --proxyUserName=alice"), std::string::npos) << log;
  EXPECT_NE(log.find("Launch Process With Arg 5 : ****"), std::string::npos) << log;
}

// ---- LaunchProcessDeElevated ----

TEST(ProcessUtilsTest, DeElevatedWithoutConsoleUserStartsNothing) {
  kivo::test::Sandbox sandbox;
  kivo::platform::SetConsoleUserOverride(std::optional<kivo::platform::ConsoleUser>{});
  const std::string marker = sandbox.base() + "/ids";
  unsigned long error = 0, status = 0;
  EXPECT_FALSE(ProcessUtils::LaunchProcessDeElevated(PeerProgram(), {"ids", marker}, error, true,
                                                     status, false));
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(ProcessUtilsTest, DeElevatedChildRunsWithAllIdsOfTheConsoleUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to change identity";
  auto nobody = kivo::platform::LookupUser("nobody");
  if (!nobody) GTEST_SKIP() << "no user 'nobody'";
  kivo::test::Sandbox sandbox;
  kivo::platform::SetConsoleUserOverride(nobody);
  chmod(sandbox.base().c_str(), 0777);
  const std::string out = sandbox.base() + "/ids";
  unsigned long error = 0, status = 99;
  ASSERT_TRUE(ProcessUtils::LaunchProcessDeElevated(PeerProgram(), {"ids", out}, error, true, status,
                                                    false));
  EXPECT_EQ(status, 0u);
  std::ifstream in(out);
  std::string line, uids, gids, groups;
  while (std::getline(in, line)) {
    if (line.rfind("Uid:", 0) == 0) uids = line;
    if (line.rfind("Gid:", 0) == 0) gids = line;
    if (line.rfind("Groups:", 0) == 0) groups = line;
  }
  const std::string u = std::to_string(nobody->uid), g = std::to_string(nobody->gid);
  EXPECT_EQ(uids, "Uid:\t" + u + "\t" + u + "\t" + u + "\t" + u);
  EXPECT_EQ(gids, "Gid:\t" + g + "\t" + g + "\t" + g + "\t" + g);
  std::istringstream list(groups.substr(7));
  std::string group;
  while (list >> group) EXPECT_NE(group, "0") << "root's group was kept: " << groups;
  EXPECT_EQ(geteuid(), 0u) << "the test process keeps its identity";
}

// A program started as the console user by a process of root's shares nothing of root's but its
// arguments and the environment, less what is root's own: a session of its own without a controlling
// terminal (through root's terminal, which the starter here holds, it could push commands into
// root's shell), standard streams on
// /dev/null, no other descriptor (a pipe that collects root's output would stay open while the
// program runs), no working folder of root's (one inside root's private folder would let the user
// reach what lies below it), the user's own HOME, USER, LOGNAME and SHELL, no proxy setting that
// carries a user name or password, and no signal that root ignores ignored. So does the window tool
// that bringing the program to the front runs as the user, but for its standard output, which is
// the caller's pipe.
TEST(ProcessUtilsTest, DeElevatedChildHoldsNoTerminalAndNoDescriptorOfTheCaller) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to change identity";
  auto nobody = kivo::platform::LookupUser("nobody");
  if (!nobody) GTEST_SKIP() << "no user 'nobody'";
  const passwd* entry = getpwnam("nobody");
  ASSERT_NE(entry, nullptr);
  const std::string passwdHome = entry->pw_dir, passwdShell = entry->pw_shell, passwdName = entry->pw_name;
  kivo::test::Sandbox sandbox;
  kivo::platform::SetConsoleUserOverride(nobody);
  chmod(sandbox.base().c_str(), 0777);
  // The caller works in a folder below one that only root may enter.
  const std::string work = sandbox.base() + "/root-only/work";
  std::filesystem::create_directories(work);
  chmod((sandbox.base() + "/root-only").c_str(), 0700);
  // Without close-on-exec, at 3: a child that keeps what it inherits holds it.
  std::optional<kivo::test::LeakedPipe> leaked(std::in_place);
  ASSERT_TRUE(leaked->ok());
  const int callersFolder = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(callersFolder, 0);
  ASSERT_EQ(chdir(work.c_str()), 0);
  struct sigaction ignore {}, termination {}, interrupt {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGTERM, &ignore, &termination);
  sigaction(SIGINT, &ignore, &interrupt);
  const std::map<std::string, const char*> callersEnvironment = {
      {"HOME", "/root"},
      {"USER", "root"},
      {"LOGNAME", "root"},
      {"SHELL", "/bin/kivo-root-shell"},
      {"https_proxy", "http://corpuser:S3cret@127.0.0.1:9"},
      {"ALL_PROXY", "socks5://corpuser@127.0.0.1:9/"},
      {"socks_proxy", "socks5://corpuser:pass/word@127.0.0.1:9"},
      {"HTTP_PROXY", "http://127.0.0.1:9"},
      {"ftp_proxy", "127.0.0.1:9"},
      {"no_proxy", "localhost,127.0.0.1"},
      {"KIVO_TEST_STAND_IN", "kept"},
      {"KIVO_PROXY_USER", "corpuser"},
      {"KIVO_PROXY_PASSWORD", "S3cret"},
      {"KIVO_RELAUNCH_CREDENTIALS", "corpuser:S3cret"},
      {"XDG_RUNTIME_DIR", "/run/user/0"},
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/0/bus"},
      {"TMPDIR", "/root/tmp"},
      // Root's own, and what root's shell or sudo left behind: not the user's business.
      {"PATH", "/root/kivo-tools/bin:/usr/sbin:/usr/bin:/sbin:/bin"},
      {"ZARVO_DEPLOY_TOKEN", "zarvo-demo-token-7781"},
      {"SUDO_COMMAND", "/bin/kivo-demo-command"},
      {"OLDPWD", "/root/kivo-previous"},
      {"XAUTHORITY", "/root/.Xauthority"},
      // The locale, time zone and terminal are the user's to have.
      {"LANG", "de_DE.UTF-8"},
      {"LC_TIME", "fr_FR.UTF-8"},
      {"TZ", "Europe/Berlin"},
      {"TERM", "xterm-kivo"},
  };
  std::vector<std::unique_ptr<kivo::test::ScopedEnv>> environment;
  for (const auto& [name, value] : callersEnvironment) {
    environment.push_back(std::make_unique<kivo::test::ScopedEnv>(name.c_str(), value));
  }
  const std::string out = sandbox.base() + "/surroundings";
  // Bringing the program to the front runs the window tool as the user as well: here a stand-in
  // that reports as the program does.
  const std::string toolOut = sandbox.base() + "/window-tool";
  environment.push_back(std::make_unique<kivo::test::ScopedEnv>("DISPLAY", ":kivo-test"));
  environment.push_back(std::make_unique<kivo::test::ScopedEnv>("KIVO_PEER_REPORT", toolOut.c_str()));
  ProcessUtils::SetWindowToolForTesting(PeerProgram());
  ProcessUtils::SetWindowSearchTimeForTesting(std::chrono::milliseconds(100));
  // Started by a process that holds a terminal, as root's shell in a terminal window does.
  const kivo::test::TerminalSessionRun run = kivo::test::InSessionWithTerminal([&] {
    unsigned long error = 0, status = 99;
    const bool launched =
        ProcessUtils::LaunchProcessDeElevated(PeerProgram(), {"surroundings", out}, error, true, status, true);
    return launched && status == 0 ? 0 : 1;
  });
  ProcessUtils::SetWindowToolForTesting("");
  ProcessUtils::SetWindowSearchTimeForTesting(std::chrono::milliseconds(0));
  leaked.reset();
  environment.clear();
  sigaction(SIGTERM, &termination, nullptr);
  sigaction(SIGINT, &interrupt, nullptr);
  EXPECT_EQ(fchdir(callersFolder), 0);
  close(callersFolder);
  kivo::platform::SetConsoleUserOverride(std::nullopt);
  ASSERT_EQ(run.code, 0) << "not launched, or its status was not 0";
  // The window tool's standard output is the pipe its caller reads.
  struct Start {
    const char* name;
    std::string report;
    std::string output;
  };
  const Start starts[] = {{"the program", out, "fd 1 /dev/null"}, {"the window tool", toolOut, "fd 1 pipe:"}};
  for (const Start& start : starts) {
    SCOPED_TRACE(start.name);
    std::map<std::string, std::string> facts, variables;
    std::vector<std::string> descriptors;
    std::istringstream lines(ReadWhole(start.report));
    std::string line;
    while (std::getline(lines, line)) {
      if (line.rfind("fd ", 0) == 0) descriptors.push_back(line.substr(0, line.find('[')));  // "pipe:[n]": "pipe:"
      else if (line.rfind("env ", 0) == 0 && line.find('=') != std::string::npos)
        variables[line.substr(4, line.find('=') - 4)] = line.substr(line.find('=') + 1);
      else if (const size_t space = line.find(' '); space != std::string::npos)
        facts[line.substr(0, space)] = line.substr(space + 1);
    }
    ASSERT_FALSE(facts["pid"].empty()) << ReadWhole(start.report);
    EXPECT_NE(facts["sid"], std::to_string(run.session)) << "the program stays in the caller's session";
    EXPECT_EQ(facts["sid"], facts["pid"]);
    EXPECT_EQ(facts["ttyerrno"], std::to_string(ENXIO)) << "the program can open the caller's terminal";
    const std::string uid = std::to_string(nobody->uid);
    EXPECT_EQ(facts["uid"], uid + " " + uid + " " + uid);
    std::sort(descriptors.begin(), descriptors.end());
    EXPECT_EQ(descriptors, (std::vector<std::string>{"fd 0 /dev/null", start.output, "fd 2 /dev/null"}));
    // The user's home when the user may enter it, else the root folder.
    EXPECT_TRUE(facts["cwd"] == passwdHome || facts["cwd"] == "/") << facts["cwd"];
    EXPECT_EQ(facts["sigign"], "0000000000000000") << "a signal root ignores stays ignored";
    // A proxy address without credentials, and the rest of the environment, reach the program.
    const std::map<std::string, std::string> expected = {
        {"HOME", passwdHome},
        {"USER", passwdName},
        {"LOGNAME", passwdName},
        {"SHELL", passwdShell},
        {"HTTP_PROXY", "http://127.0.0.1:9"},
        {"ftp_proxy", "127.0.0.1:9"},
        {"no_proxy", "localhost,127.0.0.1"},
        {"KIVO_TEST_STAND_IN", "kept"},
        {"PATH", "/usr/local/bin:/usr/bin:/bin"},
        {"LANG", "de_DE.UTF-8"},
        {"LC_TIME", "fr_FR.UTF-8"},
        {"TZ", "Europe/Berlin"},
        {"TERM", "xterm-kivo"},
        {"DISPLAY", ":kivo-test"},
    };
    for (const auto& [name, value] : expected) {
      EXPECT_EQ(variables.count(name) != 0 ? variables[name] : "(none)", value) << name;
    }
    for (const char* name : {"https_proxy", "ALL_PROXY", "socks_proxy"}) {
      EXPECT_EQ(variables.count(name), 0u) << name << " with credentials was passed on: " << variables[name];
    }
    // Nor do root's other credentials and its session's folders and bus.
    for (const char* name : {"KIVO_PROXY_USER", "KIVO_PROXY_PASSWORD", "KIVO_RELAUNCH_CREDENTIALS", "XDG_RUNTIME_DIR",
                             "DBUS_SESSION_BUS_ADDRESS", "TMPDIR", "ZARVO_DEPLOY_TOKEN", "SUDO_COMMAND", "OLDPWD",
                             "XAUTHORITY"}) {
      EXPECT_EQ(variables.count(name), 0u) << name << " was passed on: " << variables[name];
    }
  }
}

// Root working for the console user opens an application and runs programs in turn (to show an
// item) as that user, and each of them, as the launch above, leads a session of its own: none can
// open the terminal of the process that started it, and each holds only its standard streams.
TEST(ProcessUtilsTest, AsRootWhatIsOpenedForTheConsoleUserLeadsASessionOfItsOwn) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to change identity";
  auto nobody = kivo::platform::LookupUser("nobody");
  if (!nobody || nobody->uid == 0) GTEST_SKIP() << "no unprivileged user 'nobody'";
  kivo::test::Sandbox sandbox;
  ASSERT_EQ(chmod(sandbox.base().c_str(), 0755), 0);
  // The programs run only as trusted files: a copy in a folder of root's alone. The reports are
  // written as the user.
  const std::string tools = sandbox.base() + "/tools", reports = sandbox.base() + "/reports";
  ASSERT_EQ(mkdir(tools.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(reports.c_str(), 0777), 0);
  ASSERT_EQ(chmod(reports.c_str(), 0777), 0);
  const std::string peer = CopyPeerInto(tools);
  struct Case {
    const char* what;
    std::function<bool(const std::string& report)> start;
  };
  const Case cases[] = {
      {"an application opened",
       [&](const std::string& report) { return ProcessUtils::LaunchAppViaOpen(peer, {"surroundings", report}); }},
      {"programs run in turn, the first failing",
       [&](const std::string& report) {
         return ProcessUtils::RunDetachedInTurn(
             {{{peer, "exit", "3"}, false}, {{peer, "surroundings", report}, false}}, std::chrono::seconds(60));
       }},
  };
  kivo::platform::SetConsoleUserOverride(nobody);
  const kivo::test::LeakedPipe leaked;  // at 3, without close-on-exec
  ASSERT_TRUE(leaked.ok());
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string report = reports + "/report-" + std::to_string(++n);
    const kivo::test::TerminalSessionRun run =
        kivo::test::InSessionWithTerminal([&] { return c.start(report) ? 0 : 1; });
    EXPECT_EQ(run.code, 0) << "nothing was started";
    // It may run detached: its report is waited for.
    const kivo::test::Surroundings started = kivo::test::ReadSurroundings(report);
    if (started.empty()) {
      ADD_FAILURE() << "no report";
      continue;
    }
    const std::string uid = std::to_string(nobody->uid);
    EXPECT_EQ(started.fact("uid"), uid + " " + uid + " " + uid);
    EXPECT_NE(started.fact("sid"), std::to_string(run.session)) << "it stays in its starter's session";
    EXPECT_EQ(started.fact("sid"), started.fact("pid"));
    EXPECT_EQ(started.fact("ttyerrno"), std::to_string(ENXIO)) << "it can open its starter's terminal";
    std::vector<std::string> descriptors = started.descriptors;
    std::sort(descriptors.begin(), descriptors.end());
    EXPECT_EQ(descriptors, (std::vector<std::string>{"fd 0 /dev/null", "fd 1 /dev/null", "fd 2 /dev/null"}))
        << "our leaked pipe: " << leaked.name();
  }
  kivo::platform::SetConsoleUserOverride(std::nullopt);
}

namespace {

// Holds the process that the second fork below the arming process makes (a start that forks twice:
// the detached process), right after that fork: it tells its pid through `tell`, then waits until
// every other holder of `release` has closed that pipe's writing end. Armed in a child that ends
// after the start, since a fork handler cannot be removed.
struct HeldAfterSecondFork {
  static inline int depth = 0;
  static inline int tell = -1;
  static inline int release[2] = {-1, -1};
  static void Arm(int tellFd, const int releasePipe[2]) {
    tell = tellFd;
    release[0] = releasePipe[0];
    release[1] = releasePipe[1];
    pthread_atfork(nullptr, nullptr, &InChild);
  }
  // In the child of a fork: only async-signal-safe calls.
  static void InChild() {
    if (++depth != 2) return;
    const pid_t self = getpid();
    if (write(tell, &self, sizeof self) != static_cast<ssize_t>(sizeof self)) return;
    close(release[1]);
    char byte = 0;
    while (read(release[0], &byte, 1) < 0 && errno == EINTR) {
    }
  }
};

}  // namespace

// Programs run in turn have left the caller's session and process group by the time the call
// returns, so that the end of that session (a terminal window closed just after, which hangs up
// every process of its foreground group) or an interrupt typed at the terminal takes none of them
// with it. The detached process is held right after it is made until the caller has checked where
// it runs and its session has ended; the program it then starts still runs.
TEST(ProcessUtilsTest, ProgramsRunInTurnOutliveTheEndOfTheCallersSession) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run programs in turn for another user";
  auto nobody = kivo::platform::LookupUser("nobody");
  if (!nobody || nobody->uid == 0) GTEST_SKIP() << "no unprivileged user 'nobody'";
  kivo::test::Sandbox sandbox;
  ASSERT_EQ(chmod(sandbox.base().c_str(), 0755), 0);
  const std::string tools = sandbox.base() + "/tools", reports = sandbox.base() + "/reports";
  ASSERT_EQ(mkdir(tools.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(reports.c_str(), 0777), 0);
  ASSERT_EQ(chmod(reports.c_str(), 0777), 0);
  const std::string peer = CopyPeerInto(tools);
  struct Case {
    const char* what;
    std::optional<kivo::platform::ConsoleUser> console;
    uid_t runsAs;
  };
  const Case cases[] = {{"for the console user", nobody, nobody->uid},
                        {"root at its own console", kivo::platform::LookupUser(uid_t{0}), 0}};
  // What the caller found, as its exit code.
  constexpr int kNotStarted = 1;        // the call reported nothing started
  constexpr int kNotTold = 2;           // no detached process was made
  constexpr int kInCallersSession = 3;  // the detached process was in the caller's session or group
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string report = reports + "/report-" + std::to_string(++n);
    int tell[2], release[2];
    ASSERT_EQ(pipe2(tell, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(release, O_CLOEXEC), 0);
    kivo::platform::SetConsoleUserOverride(std::optional<std::optional<kivo::platform::ConsoleUser>>(c.console));
    const kivo::test::TerminalSessionRun run = kivo::test::InSessionWithTerminal([&] {
      // The hang-up at the session's end ends what it reaches (a caller run under nohup would hide it).
      signal(SIGHUP, SIG_DFL);
      HeldAfterSecondFork::Arm(tell[1], release);
      if (!ProcessUtils::RunDetachedInTurn({{{peer, "exit", "3"}, false}, {{peer, "surroundings", report}, false}},
                                           std::chrono::seconds(60)))
        return kNotStarted;
      pid_t detached = -1;
      struct pollfd told {tell[0], POLLIN, 0};
      if (poll(&told, 1, 60000) != 1 || read(tell[0], &detached, sizeof detached) != sizeof detached)
        return kNotTold;
      return getsid(detached) == getsid(0) || getpgid(detached) == getpgrp() ? kInCallersSession : 0;
    });
    kivo::platform::SetConsoleUserOverride(std::nullopt);
    for (int fd : {tell[0], tell[1], release[1]}) close(fd);  // the held process goes on
    close(release[0]);
    EXPECT_EQ(run.code, 0) << kNotStarted << ": not started, " << kNotTold << ": no detached process, "
                           << kInCallersSession << ": it was in the caller's session or process group";
    const kivo::test::Surroundings started = kivo::test::ReadSurroundings(report);
    ASSERT_FALSE(started.empty()) << "the program never ran: the end of the caller's session ended it";
    const std::string uid = std::to_string(c.runsAs);
    EXPECT_EQ(started.fact("uid"), uid + " " + uid + " " + uid);
    EXPECT_NE(started.fact("sid"), std::to_string(run.session)) << "it stays in its starter's session";
    EXPECT_EQ(started.fact("ttyerrno"), std::to_string(ENXIO)) << "it can open its starter's terminal";
  }
}

// Root working for a user it cannot name (the user id it was elevated for is unknown) opens no
// application and runs no program in turn for the person at the screen: whose display it holds
// cannot be told. Root at its own console opens them as itself, which is also what tells that the
// refused start was not merely slower.
TEST(ProcessUtilsTest, AsRootForAUserItCannotNameNothingIsOpened) {
  if (geteuid() != 0) GTEST_SKIP() << "runs as root only";
  kivo::test::Sandbox sandbox;
  ASSERT_EQ(chmod(sandbox.base().c_str(), 0755), 0);
  const std::string tools = sandbox.base() + "/tools";
  ASSERT_EQ(mkdir(tools.c_str(), 0755), 0);
  const std::string peer = CopyPeerInto(tools);
  const std::string refusedApp = sandbox.base() + "/refused-app", refusedTurn = sandbox.base() + "/refused-turn";
  const std::string opened = sandbox.base() + "/opened";
  kivo::platform::SetConsoleUserOverride(std::optional<kivo::platform::ConsoleUser>{});
  EXPECT_TRUE(ProcessUtils::LaunchAppViaOpen(peer, {"surroundings", refusedApp}));
  EXPECT_FALSE(ProcessUtils::RunDetachedInTurn({{{peer, "surroundings", refusedTurn}, false}}, std::chrono::seconds(60)));
  kivo::platform::SetConsoleUserOverride(kivo::platform::LookupUser(uid_t{0}));
  EXPECT_TRUE(ProcessUtils::LaunchAppViaOpen(peer, {"surroundings", opened}));
  kivo::platform::SetConsoleUserOverride(std::nullopt);
  EXPECT_EQ(kivo::test::ReadSurroundings(opened).fact("uid"), "0 0 0") << "root at its own console opens nothing";
  for (const std::string& report : {refusedApp, refusedTurn}) {
    EXPECT_TRUE(kivo::test::ReadSurroundings(report, std::chrono::seconds(0)).empty()) << report << " ran";
  }
}

// An X authority file reaches a program started as another user only when it is that user's own.
TEST(ProcessUtilsTest, AnotherUserGetsAnXAuthorityFileOnlyOfTheirOwn) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the file to another user";
  kivo::test::Sandbox sandbox;
  const std::string file = sandbox.base() + "/xauthority";
  std::ofstream(file) << "cookie";
  const uid_t owner = 4242;
  ASSERT_EQ(chown(file.c_str(), owner, owner), 0);
  const std::string link = sandbox.base() + "/xauthority-link";
  ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
  struct Case {
    const char* what;
    std::string path;
    uid_t user;
    bool passed;
  };
  const Case cases[] = {
      {"the user's own file", file, owner, true},
      {"another user's file", file, owner + 1, false},
      {"a link to the user's file", link, owner, false},
      {"no such file", sandbox.base() + "/none", owner, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kivo::test::ScopedEnv xauthority("XAUTHORITY", c.path.c_str());
    const auto env = ProcessUtils::EnvironmentForAnotherUser(c.user);
    EXPECT_EQ(std::count(env.begin(), env.end(), "XAUTHORITY=" + c.path), c.passed ? 1 : 0);
  }
}

TEST(ProcessUtilsTest, DeElevatedStartsNothingWhenTheSwitchFails) {
  // A process that cannot change identity (here: one that already dropped root) asked to start a
  // program as another user: the start must fail rather than run with the caller's rights.
  auto nobody = kivo::platform::LookupUser("nobody");
  if (!nobody) GTEST_SKIP() << "no user 'nobody'";
  kivo::test::Sandbox sandbox;
  chmod(sandbox.base().c_str(), 0777);
  const std::string marker = sandbox.base() + "/ids";
  pid_t child = fork();
  if (child == 0) {
    if (geteuid() == 0 && (setgid(nobody->gid) != 0 || setuid(nobody->uid) != 0)) _exit(10);
    kivo::platform::ConsoleUser other = *nobody;
    other.uid = getuid() + 1;
    other.gid = getgid() + 1;
    other.name = "kivo-no-such-user";
    kivo::platform::SetConsoleUserOverride(std::optional<kivo::platform::ConsoleUser>(other));
    unsigned long error = 0, status = 0;
    bool ok = ProcessUtils::LaunchProcessDeElevated(PeerProgram(), {"ids", marker}, error, true,
                                                    status, false);
    _exit(ok ? 11 : (error == ProcessUtils::kLaunchStartFailed ? 0 : 12));
  }
  int wstatus = 0;
  ASSERT_EQ(waitpid(child, &wstatus, 0), child);
  ASSERT_TRUE(WIFEXITED(wstatus));
  EXPECT_EQ(WEXITSTATUS(wstatus), 0);
  EXPECT_FALSE(std::filesystem::exists(marker)) << "the program ran anyway";
}

// Root starting a program as the console user tells the caller no more than the user could find
// out: a program in a folder the user cannot search is "not started", whether it is there or not;
// one missing from a folder the user can search is "no such file".
TEST(ProcessUtilsTest, DeElevatedStartTellsNothingOfFoldersTheUserCannotSearch) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to change identity";
  auto nobody = kivo::platform::LookupUser("nobody");
  if (!nobody || nobody->uid == 0) GTEST_SKIP() << "no unprivileged user 'nobody'";
  kivo::test::Sandbox sandbox;
  kivo::platform::SetConsoleUserOverride(nobody);
  chmod(sandbox.base().c_str(), 0755);
  const std::string closed = sandbox.base() + "/closed", open = sandbox.base() + "/open";
  ASSERT_EQ(mkdir(closed.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(open.c_str(), 0755), 0);
  const std::string present = closed + "/present";
  std::filesystem::copy_file(PeerProgram(), present);
  chmod(present.c_str(), 0755);
  struct Case {
    std::string path;
    unsigned long error;
  };
  for (const Case& c : std::vector<Case>{{present, ProcessUtils::kLaunchStartFailed},
                                         {closed + "/missing", ProcessUtils::kLaunchStartFailed},
                                         {open + "/missing", ProcessUtils::kLaunchNoSuchPath}}) {
    unsigned long error = 0, status = 0;
    EXPECT_FALSE(ProcessUtils::LaunchProcessDeElevated(c.path, {"ids", open + "/ids"}, error, true, status, false))
        << c.path;
    EXPECT_EQ(error, c.error) << c.path;
  }
  EXPECT_FALSE(std::filesystem::exists(open + "/ids"));
  kivo::platform::SetConsoleUserOverride(std::nullopt);
}

// ---- Opening addresses and applications ----

TEST(ProcessUtilsTest, OpenUrlHandsOnlyWebAddressesToTheOpener) {
  struct Case {
    std::string url;
    bool tracking;
    bool result;
    std::string opened;  // empty: nothing opened
  } cases[] = {
      {"http://example.test/a", true, true, "http://example.test/a?mv=product&mv2=znbc"},
      {"https://example.test/a?x=1#top", true, true, "https://example.test/a?x=1&mv=product&mv2=znbc#top"},
      {"HTTPS://example.test/", false, true, "HTTPS://example.test/"},
      {"", true, false, ""},
      {"file:///etc/passwd", false, false, ""},
      {"--help", false, false, ""},
      {"javascript:alert(1)", false, false, ""},
      {"http:///no-host", false, false, ""},
  };
  for (const Case& c : cases) {
    RecordingOpener opener;
    EXPECT_EQ(ProcessUtils::OpenURL(c.url, c.tracking), c.result) << c.url;
    if (c.opened.empty()) {
      EXPECT_TRUE(opener.calls.empty()) << c.url;
    } else {
      ASSERT_EQ(opener.calls.size(), 1u) << c.url;
      EXPECT_EQ(opener.calls[0], (std::vector<std::string>{"/usr/bin/xdg-open", c.opened}));
    }
  }
}

TEST(ProcessUtilsTest, LaunchAppViaOpenRunsTheBundleExecutable) {
  kivo::test::Sandbox sandbox;
  const std::string bundle = sandbox.root() + "/Applications/Tool Manager.app";
  std::filesystem::create_directories(bundle + "/Contents/MacOS");
  const std::string executable = bundle + "/Contents/MacOS/Tool Manager";
  std::ofstream(executable) << "";
  struct Case {
    std::string application;
    std::string expected;
  } cases[] = {
      {"Tool Manager", executable},
      {"Tool Manager.app", executable},
      {"/Applications/Tool Manager.app", executable},
      {"/Applications/Tool Manager.app/", executable},
      {executable, executable},
  };
  for (const Case& c : cases) {
    RecordingOpener opener;
    EXPECT_TRUE(ProcessUtils::LaunchAppViaOpen(c.application, {"--page", "home"}));
    ASSERT_EQ(opener.calls.size(), 1u);
    EXPECT_EQ(opener.calls[0], (std::vector<std::string>{c.expected, "--page", "home"})) << c.application;
  }
}

// Root working for another user opens addresses and applications as that user, never as root; root
// at its own console opens them as itself (root for a user it cannot name opens none:
// AsRootForAUserItCannotNameNothingIsOpened).
TEST(ProcessUtilsTest, TheOpenerRunsAsTheConsoleUserWhenRootWorksForOne) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to change identity";
  auto nobody = kivo::platform::LookupUser("nobody");
  if (!nobody || nobody->uid == 0) GTEST_SKIP() << "no unprivileged user 'nobody'";
  kivo::test::Sandbox sandbox;
  chmod(sandbox.base().c_str(), 0777);
  struct Case {
    const char* what;
    std::optional<std::optional<kivo::platform::ConsoleUser>> console;
    uid_t expected;
  } cases[] = {{"another console user", std::optional<kivo::platform::ConsoleUser>(*nobody), nobody->uid},
               {"root at the console", kivo::platform::LookupUser(uid_t{0}), 0}};
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kivo::platform::SetConsoleUserOverride(c.console);
    const std::string out = sandbox.base() + "/ids" + std::to_string(index++);
    ASSERT_TRUE(ProcessUtils::LaunchAppViaOpen(PeerProgram(), {"ids", out}));
    // The opener does not wait for the program: its record is awaited, within a bound.
    std::string uids;
    for (int i = 0; i < 200 && uids.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      std::ifstream in(out);
      std::string line;
      while (std::getline(in, line)) {
        if (line.rfind("Uid:", 0) == 0) uids = line;
      }
    }
    const std::string u = std::to_string(c.expected);
    EXPECT_EQ(uids, "Uid:\t" + u + "\t" + u + "\t" + u + "\t" + u);
  }
  kivo::platform::SetConsoleUserOverride(std::nullopt);
}

TEST(ProcessUtilsTest, IsCurrentProcess64bit) { EXPECT_TRUE(ProcessUtils::isCurrentProcess64bit()); }

// ---- NativeLibrary ----

TEST(NativeLibraryTest, LoadsOneLibraryAtATime) {
  using IdFn = int (*)();
  NativeLibrary library;
  EXPECT_FALSE(library.isLoaded());
  EXPECT_EQ(library.getMethodHandle("kivo_test_library_id"), nullptr);
  EXPECT_FALSE(library.unloadLibrary());
  EXPECT_FALSE(library.loadLibraryWithPath(kivo::test::BinaryDir() + "/no-such-library.dylib"));
  EXPECT_FALSE(library.isLoaded());

  ASSERT_TRUE(library.loadLibraryWithPath(kivo::test::TestLibrary(1)));
  EXPECT_TRUE(library.loadLibraryWithPath(kivo::test::TestLibrary(2))) << "keeps the first";
  auto id = reinterpret_cast<IdFn>(library.getMethodHandle("kivo_test_library_id"));
  ASSERT_NE(id, nullptr);
  EXPECT_EQ(id(), 1);
  EXPECT_EQ(library.getMethodHandle("no_such_symbol"), nullptr);

  EXPECT_TRUE(library.unloadLibrary());
  EXPECT_FALSE(library.isLoaded());
  ASSERT_TRUE(library.loadLibraryWithPath(kivo::test::TestLibrary(2)));
  id = reinterpret_cast<IdFn>(library.getMethodHandle("kivo_test_library_id"));
  ASSERT_NE(id, nullptr);
  EXPECT_EQ(id(), 2);
}

// Only a trusted file is loaded (one that nobody but root or this process's user can have placed or
// changed, nor any folder above it), and what is loaded is the descriptor that was checked.
TEST(NativeLibraryTest, LoadsOnlyATrustedFile) {
  using IdFn = int (*)();
  kivo::test::Sandbox sandbox;
  const std::string library = ReadWhole(kivo::test::TestLibrary(1));
  ASSERT_FALSE(library.empty());
  struct Case {
    const char* name;
    mode_t folderMode;
    mode_t fileMode;
    bool link;
    bool loads;
  };
  const Case cases[] = {
      {"folder everybody may write", 0777, 0755, false, false},
      {"file the group may write", 0755, 0775, false, false},
      {"a link in its place", 0755, 0755, true, false},
      {"folder and file of this user only", 0755, 0755, false, true},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = sandbox.base() + "/lib" + std::to_string(index++);
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    const std::string real = folder + "/real.dylib";
    { std::ofstream(real, std::ios::binary) << library; }
    ASSERT_EQ(::chmod(real.c_str(), c.fileMode), 0);
    const std::string path = folder + "/Lib.dylib";
    ASSERT_EQ(c.link ? ::symlink(real.c_str(), path.c_str()) : ::rename(real.c_str(), path.c_str()), 0);
    ASSERT_EQ(::chmod(folder.c_str(), c.folderMode), 0);
    NativeLibrary loaded;
    EXPECT_EQ(loaded.loadLibraryWithPath(path), c.loads) << loaded.lastError();
    EXPECT_EQ(loaded.isLoaded(), c.loads);
    if (c.loads) {
      auto id = reinterpret_cast<IdFn>(loaded.getMethodHandle("kivo_test_library_id"));
      ASSERT_NE(id, nullptr);
      EXPECT_EQ(id(), 1);
    } else {
      EXPECT_FALSE(loaded.lastError().empty());
    }
  }
}

// A library loaded through its descriptor is known to the loader as "/proc/self/fd/N". While another
// handle keeps it loaded, that number is not given out again: a library loaded later under a new
// descriptor is that library, never the one still loaded.
TEST(NativeLibraryTest, ALaterLibraryIsNeverTakenForOneStillLoaded) {
  using IdFn = int (*)();
  NativeLibrary first;
  ASSERT_TRUE(first.loadLibraryWithPath(kivo::test::TestLibrary(1)));
  void* held = ::dlopen(kivo::test::TestLibrary(1).c_str(), RTLD_NOW);
  ASSERT_NE(held, nullptr);
  ASSERT_TRUE(first.unloadLibrary());
  NativeLibrary second;
  ASSERT_TRUE(second.loadLibraryWithPath(kivo::test::TestLibrary(2)));
  auto id = reinterpret_cast<IdFn>(second.getMethodHandle("kivo_test_library_id"));
  ASSERT_NE(id, nullptr);
  EXPECT_EQ(id(), 2);
  ::dlclose(held);
}

// Two objects that load the same library each hold a descriptor of it; whichever lets go first, no
// descriptor stays open once neither holds the library.
TEST(NativeLibraryTest, TwoObjectsOfOneLibraryLeaveNoDescriptorOpen) {
  auto openDescriptors = [] {
    size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
  };
  for (bool firstLetsGoFirst : {true, false}) {
    SCOPED_TRACE(firstLetsGoFirst ? "the first lets go first" : "the second lets go first");
    const size_t before = openDescriptors();
    {
      NativeLibrary first, second;
      ASSERT_TRUE(first.loadLibraryWithPath(kivo::test::TestLibrary(1)));
      ASSERT_TRUE(second.loadLibraryWithPath(kivo::test::TestLibrary(1)));
      EXPECT_EQ(openDescriptors(), before + 2);
      ASSERT_TRUE((firstLetsGoFirst ? first : second).unloadLibrary());
      EXPECT_NE((firstLetsGoFirst ? second : first).getMethodHandle("kivo_test_library_id"), nullptr)
          << "still loaded by the other";
      ASSERT_TRUE((firstLetsGoFirst ? second : first).unloadLibrary());
      EXPECT_EQ(openDescriptors(), before) << "both unloaded";
      ASSERT_TRUE(first.loadLibraryWithPath(kivo::test::TestLibrary(1)));
      ASSERT_TRUE(second.loadLibraryWithPath(kivo::test::TestLibrary(1)));
      ASSERT_TRUE((firstLetsGoFirst ? first : second).unloadLibrary());
    }
    EXPECT_EQ(openDescriptors(), before) << "the other one destroyed while loaded";
  }
}

// While one thread acts as the console user, a program that another thread starts gets the process's
// own ids.
TEST(ProcessUtilsTest, AProgramStartedWhileAnotherThreadActsAsTheConsoleUserKeepsTheOwnIds) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  auto nobody = kivo::platform::LookupUser("nobody");
  if (!nobody || nobody->uid == 0) GTEST_SKIP() << "no unprivileged user 'nobody'";
  kivo::test::Sandbox sandbox;
  chmod(sandbox.base().c_str(), 0777);
  kivo::platform::SetConsoleUserOverride(nobody);
  const std::string out = sandbox.base() + "/ids";
  std::atomic<bool> switched{false};
  std::thread borrower([&] {
    SwitchToLoginUser asUser;
    switched = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  });
  while (!switched) std::this_thread::yield();
  unsigned long error = 0, status = 99;
  EXPECT_TRUE(Launch(PeerProgram(), {"ids", out}, true, error, status));
  borrower.join();
  std::ifstream in(out);
  std::string line, uids;
  while (std::getline(in, line)) {
    if (line.rfind("Uid:", 0) == 0) uids = line;
  }
  EXPECT_EQ(uids, "Uid:\t0\t0\t0\t0");
  EXPECT_EQ(geteuid(), 0u);
  kivo::platform::SetConsoleUserOverride(std::nullopt);
}

// ---- Bring to front ----

namespace {

using kivo::test::ScopedEnv;

// The process id that the search line of the log names; -1 when there is none.
pid_t SearchedPid(const std::string& log) {
  const std::string marker = "Searching for application with PID ";
  const size_t at = log.find(marker);
  return at == std::string::npos ? -1 : static_cast<pid_t>(std::atoi(log.c_str() + at + marker.size()));
}

bool LaunchToFront(const std::string& path, const std::vector<std::string>& args, bool wait) {
  unsigned long error = 0, status = 0;
  int reserved = 0;
  return ProcessUtils::LaunchProcess(path, args, error, wait, status, true, reserved, nullptr);
}

}  // namespace

// On a display with a window manager, the started program's window becomes the active one, though
// the window manager gives new windows no focus of its own; a program that shows no window is
// looked for until the search ends.
TEST(ProcessUtilsBringToFront, TheNewProgramsWindowBecomesActive) {
  kivo::test::TestDisplay display;
  if (!display.available()) GTEST_SKIP() << display.why();
  if (::access("/usr/bin/zenity", X_OK) != 0) GTEST_SKIP() << "zenity is not installed";
  ScopedEnv onDisplay("DISPLAY", display.display().c_str());

  const pid_t first = display.Start({"/usr/bin/zenity", "--info", "--text", "first"});
  ASSERT_GT(first, 0);
  const std::string firstWindow = display.WindowOf(first);
  ASSERT_FALSE(firstWindow.empty());
  display.Output({"/usr/bin/xdotool", "windowactivate", firstWindow});
  for (int i = 0; i < 600 && display.ActiveWindow() != firstWindow; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(display.ActiveWindow(), firstWindow);

  {
    // The search ends when the window shows: a loaded machine may take longer than the product's
    // 5 s to map a new toolkit program's window, and this case is about the window, not the bound.
    ProcessUtils::SetWindowSearchTimeForTesting(std::chrono::seconds(60));
    struct ResetSearch {
      ~ResetSearch() { ProcessUtils::SetWindowSearchTimeForTesting(std::chrono::milliseconds(0)); }
    } resetSearch;
    LogCapture log;
    ASSERT_TRUE(LaunchToFront("/usr/bin/zenity", {"--info", "--text", "second"}, false));
    const std::string lines = log.all();
    const pid_t second = SearchedPid(lines);
    ASSERT_GT(second, 0) << lines;
    const std::string secondWindow = display.WindowOf(second);
    EXPECT_FALSE(secondWindow.empty());
    EXPECT_EQ(lines, "Launch Process at path /usr/bin/zenity\n"
                     "Launch Process With Arg 0 : --info\n"
                     "Launch Process With Arg 1 : --text\n"
                     "Launch Process With Arg 2 : second\n"
                     "Launch Process With Task \n"
                     "Searching for application with PID " + std::to_string(second) + "\n"
                     "Bring application with PID " + std::to_string(second) + " to front\n"
                     "Bring to front success\n");
    std::string active;
    for (int i = 0; i < 600 && (active = display.ActiveWindow()) != secondWindow; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(active, secondWindow) << "the first window stayed active";
    ::kill(second, SIGTERM);  // reaped by the launch's own waiter
  }
  {
    LogCapture log;
    ProcessUtils::SetWindowSearchTimeForTesting(std::chrono::milliseconds(300));
    EXPECT_TRUE(LaunchToFront(PeerProgram(), {"exit", "0"}, true));
    ProcessUtils::SetWindowSearchTimeForTesting(std::chrono::milliseconds(0));
    const std::string lines = log.all();
    const pid_t peer = SearchedPid(lines);
    EXPECT_NE(lines.find("Could not find any application running with PID " + std::to_string(peer) +
                         ". Cannot do bringToFront\n"),
              std::string::npos)
        << lines;
    EXPECT_EQ(lines.find("Bring application"), std::string::npos) << lines;
  }
  ::kill(first, SIGTERM);
  int status = 0;
  ::waitpid(first, &status, 0);
}

// A process of root's working for another user (the console user) brings a window to the front on
// that user's display: the window tool runs as that user, in a session of its own that cannot reach
// root's terminal, whoever the started program runs as (here root itself). Root at a console of its
// own runs it as itself.
TEST(ProcessUtilsBringToFront, AsRootForAnotherUserTheWindowToolRunsAsThatUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to change identity";
  const auto nobody = kivo::platform::LookupUser("nobody");
  if (!nobody || nobody->uid == 0) GTEST_SKIP() << "no unprivileged user 'nobody'";
  kivo::test::Sandbox sandbox;
  ASSERT_EQ(chmod(sandbox.base().c_str(), 0777), 0);  // the tool writes its report as the user
  const std::string report = sandbox.base() + "/window-tool";
  const ScopedEnv onDisplay("DISPLAY", ":kivo-test"), reports("KIVO_PEER_REPORT", report.c_str());
  const ScopedEnv password("KIVO_PROXY_PASSWORD", "S3cret");
  ProcessUtils::SetWindowToolForTesting(PeerProgram());
  ProcessUtils::SetWindowSearchTimeForTesting(std::chrono::milliseconds(100));
  struct Case {
    const char* what;
    std::optional<kivo::platform::ConsoleUser> console;
    uid_t toolRunsAs;
  };
  // A console user root cannot name (an unknown user id): the tool runs not at all.
  constexpr uid_t kNotRun = static_cast<uid_t>(-1);
  const Case cases[] = {{"another console user", nobody, nobody->uid},
                        {"root at the console", kivo::platform::LookupUser(uid_t{0}), 0},
                        {"a console user root cannot name", std::nullopt, kNotRun}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    unlink(report.c_str());
    kivo::platform::SetConsoleUserOverride(std::optional<std::optional<kivo::platform::ConsoleUser>>(c.console));
    const kivo::test::TerminalSessionRun run =
        kivo::test::InSessionWithTerminal([] { return LaunchToFront(PeerProgram(), {"exit", "0"}, true) ? 0 : 1; });
    kivo::platform::SetConsoleUserOverride(std::nullopt);
    ASSERT_EQ(run.code, 0);
    const kivo::test::Surroundings tool = kivo::test::ReadSurroundings(report, std::chrono::seconds(0));
    if (c.toolRunsAs == kNotRun) {
      EXPECT_TRUE(tool.empty()) << "the window tool ran as uid " << tool.fact("uid");
      continue;
    }
    ASSERT_FALSE(tool.empty()) << "the window tool did not run";
    const std::string uid = std::to_string(c.toolRunsAs);
    EXPECT_EQ(tool.fact("uid"), uid + " " + uid + " " + uid);
    if (c.toolRunsAs == 0) continue;
    EXPECT_NE(tool.fact("sid"), std::to_string(run.session)) << "the tool stays in root's session";
    EXPECT_EQ(tool.fact("ttyerrno"), std::to_string(ENXIO)) << "the tool can open root's terminal";
    EXPECT_EQ(tool.variables.count("KIVO_PROXY_PASSWORD"), 0u) << "root's credentials reach the tool";
  }
  ProcessUtils::SetWindowToolForTesting("");
  ProcessUtils::SetWindowSearchTimeForTesting(std::chrono::milliseconds(0));
}

// Without a display no window can be raised: the process is found and the failure is logged.
TEST(ProcessUtilsBringToFront, WithoutADisplayTheFailureIsLogged) {
  ScopedEnv noDisplay("DISPLAY", nullptr);
  LogCapture log;
  EXPECT_TRUE(LaunchToFront(PeerProgram(), {"exit", "3"}, true));
  const std::string lines = log.all();
  const pid_t peer = SearchedPid(lines);
  ASSERT_GT(peer, 0) << lines;
  EXPECT_NE(lines.find("Bring application with PID " + std::to_string(peer) + " to front\nBring to front failed\n"),
            std::string::npos)
      << lines;
}
