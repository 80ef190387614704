// The cross-process write lock: several processes with several threads each share one log file, with
// rollovers in between, and no line is lost, cut or interleaved.
#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kivo/BinaryLock.h"
#include "kivo/LogFileUtils.h"
#include "kivo/LogTarget.h"
#include "kivo/Logger.h"
#include "kivo/LoggingCore.h"
#include "support/LogCapture.h"
#include "support/Sandbox.h"

namespace {

using kivo::test::ReadLines;
using kivo::test::SplitLine;

// Runs fn in a child process; the child's status (0 on success). A child that hangs is killed after
// `seconds`, so a deadlock fails the test instead of stalling it.
template <typename Fn>
int InChild(Fn fn, unsigned seconds = 60) {
  pid_t pid = fork();
  if (pid == 0) {
    alarm(seconds);
    _exit(fn());
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

class BinaryLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = sandbox_.base() + "/lock.log";
    std::ofstream(file_).put('x');
    // A set left by a process that died attached, keyed on an earlier file with this inode number.
    removeSet();
  }
  void removeSet() const {
    int id = semget(ftok(file_.c_str(), 11), 2, 0);
    if (id != -1) semctl(id, 0, IPC_RMID);
  }
  bool setExists() const { return semget(ftok(file_.c_str(), 11), 2, 0) != -1; }
  kivo::test::Sandbox sandbox_;
  std::string file_;
};

TEST_F(BinaryLockTest, AttachCountDecidesWhenTheSetIsRemoved) {
  kivo::BinaryLock missing;
  EXPECT_FALSE(missing.create((sandbox_.base() + "/none").c_str(), 11));
  EXPECT_FALSE(missing.wait());

  kivo::BinaryLock a, b;
  ASSERT_TRUE(a.create(file_.c_str(), 11));
  ASSERT_TRUE(a.create(file_.c_str(), 11));  // already attached: no second count
  ASSERT_TRUE(b.create(file_.c_str(), 11));
  EXPECT_EQ(a.id(), b.id());
  ASSERT_TRUE(a.wait());
  ASSERT_TRUE(a.release());
  EXPECT_TRUE(a.finalize());
  EXPECT_EQ(-1, a.id());
  EXPECT_TRUE(setExists());
  EXPECT_TRUE(b.finalize());
  EXPECT_FALSE(setExists());
  EXPECT_TRUE(b.finalize());  // not attached: nothing to do
}

TEST_F(BinaryLockTest, LockOfADeadHolderIsGivenBack) {
  kivo::BinaryLock keep;  // keeps the set alive across the children
  ASSERT_TRUE(keep.create(file_.c_str(), 11));
  // The holder dies without releasing.
  EXPECT_EQ(0, InChild([&] {
    kivo::BinaryLock lock;
    if (!lock.create(file_.c_str(), 11) || !lock.wait()) return 1;
    _exit(0);
    return 0;
  }));
  // A later process still gets the lock (a hang here would end in SIGALRM).
  EXPECT_EQ(0, InChild([&] {
    kivo::BinaryLock lock;
    return lock.create(file_.c_str(), 11) && lock.wait() && lock.release() ? 0 : 1;
  }, 20));
  // The dead child's attachment is never counted off, so the set would outlive the test.
  keep.finalize();
  EXPECT_TRUE(setExists());
  removeSet();
}

// A log clock shared by all processes, one second further at every reading: rotated names never
// repeat, and the 900-second check comes round every few hundred lines.
std::atomic<int64_t>* gSharedSeconds = nullptr;
void SharedClock(struct timeval* now) {
  now->tv_sec = static_cast<time_t>(gSharedSeconds->fetch_add(1));
  now->tv_usec = 0;
}

TEST(LogLock, ProcessesAndThreadsShareOneFileWithoutLosingLines) {
  kivo::test::Sandbox sandbox;
  setenv("TZ", "UTC", 1);
  tzset();
  const std::string folder = sandbox.base() + "/logs";
  ASSERT_EQ(0, ::mkdir(folder.c_str(), 0700));
  std::ofstream(folder + "/zav.trace") << "keeplogs";  // keep every rotated copy, to count all lines

  void* shared = mmap(nullptr, sizeof(std::atomic<int64_t>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(MAP_FAILED, shared);
  gSharedSeconds = new (shared) std::atomic<int64_t>(1796934262);
  kivo::SetLogClock(&SharedClock);

  constexpr int kProcesses = 2;
  constexpr int kThreads = 8;
  constexpr int kLines = 1500;
  constexpr size_t kFill = 500;
  const std::string identifier = "LogLock-" + std::to_string(getpid());

  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      alarm(120);
      kivo::LogTargetDefault target(identifier.c_str());
      if (!target.setLogFile("Shared.log", folder.c_str())) _exit(2);
      if (!kivo::LoggingCore::getInstance()->registerTarget(&target)) _exit(3);
      kivo::Logger logger(identifier.c_str(), std::to_string(getpid()).c_str(), "Test", "", "Writer");
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&logger, p, t] {
          const std::string fill(kFill, static_cast<char>('a' + (p * kThreads + t) % 26));
          for (int n = 0; n < kLines; ++n) logger.info("P%d T%d N%d %s END", p, t, n, fill.c_str());
        });
      }
      for (auto& th : threads) th.join();
      kivo::LoggingCore::getInstance()->unregisterTarget(&target);
      _exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    ASSERT_EQ(0, WEXITSTATUS(status));
  }
  kivo::SetLogClock(nullptr);

  // Rotated copies in name (= time) order, then the live log.
  std::vector<std::string> files;
  {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(folder.c_str()), closedir);
    while (dirent* e = readdir(dir.get())) {
      std::string n = e->d_name;
      if (n.rfind("Shared ", 0) == 0) files.push_back(n);
    }
  }
  std::sort(files.begin(), files.end());
  EXPECT_GE(files.size(), 1u) << "the test should cross at least one rollover";
  files.push_back("Shared.log");

  std::map<std::pair<int, int>, int> next;  // (process, thread) -> next expected line number
  size_t headerLines = 0;
  for (const auto& name : files) {
    for (const auto& line : ReadLines(folder + "/" + name)) {
      auto f = SplitLine(line);
      ASSERT_EQ(11u, f.size()) << line.substr(0, 200);
      const std::string& msg = f[10];
      if (msg.rfind("P", 0) != 0) {
        ++headerLines;
        continue;
      }
      int p = -1, t = -1, n = -1, used = 0;
      ASSERT_EQ(3, sscanf(msg.c_str(), "P%d T%d N%d %n", &p, &t, &n, &used)) << msg.substr(0, 80);
      const std::string fill(kFill, static_cast<char>('a' + (p * kThreads + t) % 26));
      ASSERT_EQ(fill + " END", msg.substr(static_cast<size_t>(used))) << "cut or mixed line: " << line.substr(0, 120);
      const std::pair<int, int> who{p, t};
      ASSERT_EQ(next[who], n) << "line lost or out of order for P" << p << " T" << t << " in " << name;
      next[who] = n + 1;
    }
  }
  ASSERT_EQ(static_cast<size_t>(kProcesses * kThreads), next.size());
  for (const auto& [key, count] : next) EXPECT_EQ(kLines, count) << key.first << "/" << key.second;
  EXPECT_GT(headerLines, 0u) << "every segment after a rollover starts with the header block";
  munmap(shared, sizeof(std::atomic<int64_t>));
}

}  // namespace
