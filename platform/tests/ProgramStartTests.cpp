// The one program start: what a started program holds, the account and process group it runs in,
// its end with the thread that started it, and the bounded wait for it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/securebits.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/ConsoleUser.h"
#include "platform/ProgramStart.h"
#include "support/OpenDescriptors.h"
#include "support/Sandbox.h"
#include "support/SurroundingsReport.h"
#include "support/TerminalSession.h"

namespace kp = kivo::platform;

extern char** environ;

namespace {

// A program that sleeps until it is ended: once it sleeps it holds only what its start handed it.
struct Sleeper {
  std::vector<std::string> args{"/bin/sleep", "600"};
  std::vector<char*> argv;
  Sleeper() {
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
  }
  kp::ProgramLaunch launch() {
    kp::ProgramLaunch l;
    l.path = argv[0];
    l.argv = argv.data();
    l.envp = environ;
    return l;
  }
};

void End(pid_t pid) {
  int status = 0;
  ::kill(pid, SIGKILL);
  kp::WaitForProgram(pid, std::chrono::seconds(60), status);
}

// The values on the line of /proc/<pid>/status that begins with `key`, one blank between them.
std::string StatusLine(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(key, 0) == 0) {
      std::istringstream words(line.substr(key.size()));
      std::string joined, word;
      while (words >> word) joined += (joined.empty() ? "" : " ") + word;
      return joined;
    }
  }
  return "";
}

std::string PipeName(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? "pipe:[" + std::to_string(st.st_ino) + "]" : "";
}

// A started program holds its standard streams and what it is handed (under its own number, or at
// the number it is placed at, where this process holds something else) and nothing else: not what
// this process holds without close-on-exec at the first number above the streams.
TEST(ProgramStart, AProgramHoldsItsStreamsAndWhatItIsHandedAndNothingElse) {
  kivo::test::LeakedPipe leaked;
  ASSERT_TRUE(leaked.ok());
  int toThree[2], toFour[2], kept[2];
  ASSERT_EQ(::pipe2(toThree, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(toFour, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(kept, O_CLOEXEC), 0);
  struct Case {
    const char* what;
    std::vector<kp::ProgramLaunch::Placed> placed;
    std::vector<int> handOn;
    std::map<int, std::string> held;  // beyond the standard streams: number and what it names
  };
  const Case cases[] = {
      {"nothing handed", {}, {}, {}},
      {"two placed at 3 and 4", {{toThree[0], 3}, {toFour[1], 4}}, {}, {{3, PipeName(toThree[0])}, {4, PipeName(toFour[1])}}},
      {"placed in the other order, and one kept under its number",
       {{toFour[1], 4}, {toThree[0], 3}},
       {kept[1]},
       {{3, PipeName(toThree[0])}, {4, PipeName(toFour[1])}, {kept[1], PipeName(kept[1])}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sleeper sleeper;
    kp::ProgramLaunch launch = sleeper.launch();
    for (int& stream : launch.streams) stream = kp::ProgramLaunch::kNullStream;
    launch.placed = c.placed;
    launch.handOn = c.handOn;
    int error = 0;
    const pid_t pid = kp::StartProgram(launch, error);
    ASSERT_GT(pid, 0) << error;
    ASSERT_EQ(kivo::test::SleepingChild(), pid);
    std::map<int, std::string> expected{{0, "/dev/null"}, {1, "/dev/null"}, {2, "/dev/null"}};
    expected.insert(c.held.begin(), c.held.end());
    EXPECT_EQ(kivo::test::DescriptorsOf(pid), expected) << "this process's leaked pipe: " << leaked.name();
    End(pid);
  }
  for (int fd : {toThree[0], toThree[1], toFour[0], toFour[1], kept[0], kept[1]}) ::close(fd);
}

// Run as another account, a program has that account's real, effective and saved ids and its
// groups, and no way back; it may lead a process group of its own.
TEST(ProgramStart, AProgramRunsAsItsAccountInAProcessGroupOfItsOwn) {
  kp::ProgramAccount account;
  if (::geteuid() == 0) {
    const auto nobody = kp::LookupUser(std::string("nobody"));
    ASSERT_TRUE(nobody.has_value());
    account = {nobody->uid, nobody->gid, {nobody->gid, 4321}};
  }
  Sleeper sleeper;
  kp::ProgramLaunch launch = sleeper.launch();
  launch.account = ::geteuid() == 0 ? &account : nullptr;
  launch.ownProcessGroup = true;
  int error = 0;
  const pid_t pid = kp::StartProgram(launch, error);
  ASSERT_GT(pid, 0) << error;
  ASSERT_EQ(kivo::test::SleepingChild(), pid);
  EXPECT_EQ(::getpgid(pid), pid);
  if (::geteuid() == 0) {
    const std::string uid = std::to_string(account.uid), gid = std::to_string(account.gid);
    EXPECT_EQ(StatusLine(pid, "Uid:"), uid + " " + uid + " " + uid + " " + uid);
    EXPECT_EQ(StatusLine(pid, "Gid:"), gid + " " + gid + " " + gid + " " + gid);
    const gid_t low = std::min<gid_t>(account.gid, 4321), high = std::max<gid_t>(account.gid, 4321);
    EXPECT_EQ(StatusLine(pid, "Groups:"), std::to_string(low) + " " + std::to_string(high));  // sorted
  }
  End(pid);
}

// A change of account that leaves a way back to root is refused before the program runs. A starter
// whose secure bits keep its capabilities through the change of user id (a process may have been
// started with them) still holds root's rights under the account's ids. The same start without
// those bits runs the program as the account: the refusal is the way back's alone.
TEST(ProgramStart, AnAccountChangeThatLeavesRootWithinReachIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a program as another account";
  const auto nobody = kp::LookupUser(std::string("nobody"));
  ASSERT_TRUE(nobody.has_value());
  ASSERT_NE(nobody->uid, 0u);
  const kp::ProgramAccount account{nobody->uid, nobody->gid, {nobody->gid}};
  kivo::test::Sandbox sandbox;
  ASSERT_EQ(::chmod(sandbox.base().c_str(), 0777), 0);  // the program writes its report as the account
  // What the start gave, as the starter (a child of the test's own, whose secure bits are its own)
  // saw it.
  struct Outcome {
    int bits = 0;  // errno of setting the secure bits
    pid_t pid = -1;
    int error = 0;
    bool accountFailed = false;
    int status = -1;
  };
  struct Case {
    const char* what;
    unsigned long bits;
    bool runs;
  };
  const Case cases[] = {
      {"no secure bits", 0, true},
      {"capabilities kept through the change of user id", SECBIT_NO_SETUID_FIXUP, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string report = sandbox.base() + "/report-" + std::to_string(++n);
    std::vector<std::string> args{kivo::test::SurroundingsProgram(), "surroundings", report};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    kp::ProgramLaunch launch;
    launch.path = argv[0];
    launch.argv = argv.data();
    launch.envp = environ;
    for (int& stream : launch.streams) stream = kp::ProgramLaunch::kNullStream;
    launch.account = &account;
    int result[2];
    ASSERT_EQ(::pipe2(result, O_CLOEXEC), 0);
    const pid_t starter = ::fork();
    ASSERT_GE(starter, 0);
    if (starter == 0) {
      Outcome outcome;
      if (::prctl(PR_SET_SECUREBITS, c.bits, 0, 0, 0) != 0) {
        outcome.bits = errno;
      } else {
        outcome.pid = kp::StartProgram(launch, outcome.error, &outcome.accountFailed);
        if (outcome.pid > 0 && !kp::WaitForProgram(outcome.pid, std::chrono::seconds(60), outcome.status))
          outcome.status = -1;
      }
      ssize_t ignored = ::write(result[1], &outcome, sizeof outcome);
      (void)ignored;
      ::_exit(0);
    }
    ::close(result[1]);
    Outcome outcome;
    const ssize_t got = ::read(result[0], &outcome, sizeof outcome);
    ::close(result[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(starter, &status, 0), starter);
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof outcome));
    if (outcome.bits != 0) GTEST_SKIP() << "secure bits cannot be set here: " << std::strerror(outcome.bits);
    const kivo::test::Surroundings started = kivo::test::ReadSurroundings(report, std::chrono::seconds(0));
    if (c.runs) {
      ASSERT_GT(outcome.pid, 0) << std::strerror(outcome.error);
      EXPECT_TRUE(WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == 0) << outcome.status;
      const std::string uid = std::to_string(account.uid);
      EXPECT_EQ(started.fact("uid"), uid + " " + uid + " " + uid);
    } else {
      EXPECT_EQ(outcome.pid, -1) << "the start went on with root within reach";
      EXPECT_EQ(outcome.error, EPERM) << std::strerror(outcome.error);
      EXPECT_TRUE(outcome.accountFailed) << "the failure was not the account's";
      EXPECT_TRUE(started.empty()) << "the program ran:\n" << started.text;
    }
  }
}

// Started as another account, a program keeps nothing of its starter's session: it leads a session
// of its own, so the starter's terminal (through which it could push input into the starter's
// shell) is not its controlling terminal, and it leaves the starter's working folder for the one it
// is given, or "/" where it may not enter that. Started as this process, it stays in the starter's
// session, terminal and folder: the starter here does hold a terminal.
TEST(ProgramStart, AProgramStartedAsAnotherAccountLeadsASessionOfItsOwnWithoutATerminal) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a program as another account";
  const auto nobody = kp::LookupUser(std::string("nobody"));
  ASSERT_TRUE(nobody.has_value());
  ASSERT_NE(nobody->uid, 0u);
  const kp::ProgramAccount account{nobody->uid, nobody->gid, {nobody->gid}};
  kivo::test::Sandbox sandbox;
  ASSERT_EQ(::chmod(sandbox.base().c_str(), 0777), 0);  // the program writes its report as the account
  // The starter works in a folder below one that only root may enter.
  const std::string closed = sandbox.base() + "/closed", open = sandbox.base() + "/open";
  const std::string work = closed + "/work";
  for (const std::string& folder : {closed, work, open}) ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(closed.c_str(), 0700), 0);
  struct Case {
    const char* what;
    const kp::ProgramAccount* account;
    bool ownProcessGroup;
    std::string folder;
    std::string cwd;  // where it works
  };
  const Case cases[] = {
      {"as this process", nullptr, false, "", work},
      {"as another account", &account, false, "", "/"},
      {"as another account leading a process group, in a folder it may enter", &account, true, open, open},
      {"as another account, given a folder it may not enter", &account, false, work, "/"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string report = sandbox.base() + "/report-" + std::to_string(++n);
    std::vector<std::string> args{kivo::test::SurroundingsProgram(), "surroundings", report};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    kp::ProgramLaunch launch;
    launch.path = argv[0];
    launch.argv = argv.data();
    launch.envp = environ;
    for (int& stream : launch.streams) stream = kp::ProgramLaunch::kNullStream;
    launch.account = c.account;
    launch.ownProcessGroup = c.ownProcessGroup;
    launch.folder = c.folder;
    const kivo::test::TerminalSessionRun run = kivo::test::InSessionWithTerminal([&] {
      if (::chdir(work.c_str()) != 0) return 10;
      int error = 0, status = 0;
      const pid_t pid = kp::StartProgram(launch, error);
      if (pid < 0) return 11;
      return kp::WaitForProgram(pid, std::chrono::seconds(60), status) && WIFEXITED(status) &&
                     WEXITSTATUS(status) == 0
                 ? 0
                 : 12;
    });
    ASSERT_EQ(run.code, 0);
    const kivo::test::Surroundings started = kivo::test::ReadSurroundings(report, std::chrono::seconds(0));
    ASSERT_FALSE(started.empty());
    const std::string session = std::to_string(run.session);
    const std::string uid = std::to_string(c.account != nullptr ? c.account->uid : 0);
    EXPECT_EQ(started.fact("uid"), uid + " " + uid + " " + uid);
    if (c.account == nullptr) {
      EXPECT_EQ(started.fact("sid"), session);
      EXPECT_EQ(started.fact("ttyerrno"), "0") << "the starter holds no terminal: the case shows nothing";
    } else {
      EXPECT_NE(started.fact("sid"), session) << "it stays in its starter's session";
      EXPECT_EQ(started.fact("sid"), started.fact("pid"));
      EXPECT_EQ(started.fact("ttyerrno"), std::to_string(ENXIO)) << "it can open its starter's terminal";
    }
    EXPECT_EQ(started.fact("cwd"), c.cwd);
  }
}

// A program that is to end with its starter ends when the thread that started it ends.
TEST(ProgramStart, AProgramEndsWithTheThreadThatStartedIt) {
  Sleeper sleeper;
  pid_t pid = -1;
  int error = 0;
  std::thread starter([&] {
    kp::ProgramLaunch launch = sleeper.launch();
    launch.endsWithStarter = true;
    pid = kp::StartProgram(launch, error);
  });
  starter.join();
  ASSERT_GT(pid, 0) << error;
  int status = 0;
  ASSERT_TRUE(kp::WaitForProgram(pid, std::chrono::seconds(60), status)) << "it outlived its starter";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

// The wait gives a program's end within its bound; one that has not ended by then is ended.
TEST(ProgramStart, AWaitHasTheProgramsEndOrEndsItAtItsBound) {
  std::vector<std::string> args{"/bin/sh", "-c", "exit 3"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  kp::ProgramLaunch quick;
  quick.path = argv[0];
  quick.argv = argv.data();
  quick.envp = environ;
  int error = 0, status = 0;
  pid_t pid = kp::StartProgram(quick, error);
  ASSERT_GT(pid, 0) << error;
  ASSERT_TRUE(kp::WaitForProgram(pid, std::chrono::seconds(60), status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;

  Sleeper sleeper;
  pid = kp::StartProgram(sleeper.launch(), error);
  ASSERT_GT(pid, 0) << error;
  EXPECT_FALSE(kp::WaitForProgram(pid, std::chrono::milliseconds(100), status));
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_NE(::kill(pid, 0), 0) << "it was neither ended nor reaped";
  EXPECT_FALSE(kp::WaitForProgram(pid, std::chrono::seconds(1), status)) << "no child of ours any more";
}

}  // namespace
