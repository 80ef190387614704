// The cross-process write lock: several processes with several threads each share one log file, with
// rollovers in between, and no line is lost, cut or interleaved.
#include <gtest/gtest.h>
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kivo/BinaryLock.h"
#include "kivo/LogFileUtils.h"
#include "kivo/LogTarget.h"
#include "kivo/Logger.h"
#include "kivo/LoggingCore.h"
#include "platform/ConsoleUser.h"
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

// ---- Sets planted at the log's key ----

// Any local user can compute the key of a log's lock and make a set for it first. Root works for the
// console user "nobody" or for itself; sets are planted by root or, in a child that becomes it, by
// "nobody".
class PlantedSetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to plant sets of another user";
    auto nobody = kivo::platform::LookupUser(std::string("nobody"));
    if (!nobody || nobody->uid == 0) GTEST_SKIP() << "no unprivileged user 'nobody'";
    nobody_ = *nobody;
    self_ = kivo::platform::LookupUser(geteuid()).value_or(kivo::platform::ConsoleUser{"root", 0, 0, "/"});
    folder_ = sandbox_.base() + "/logs";
    ASSERT_EQ(0, ::mkdir(folder_.c_str(), 0700));
    file_ = folder_ + "/Planted.log";
    std::ofstream(file_).put('\n');
    key_ = ftok(file_.c_str(), kivo::LogTargetDefault::kProjectId);
    ASSERT_NE(key_, -1);
    RemoveSet();  // a set left on this key by an earlier file with the same inode
    identifier_ = "PlantedSet-" + std::to_string(getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  void TearDown() override {
    RemoveSet();
    kivo::SetLogClock(nullptr);
    kivo::BinaryLock::SetWaitLimitMs(0);
    kivo::platform::SetConsoleUserOverride(std::nullopt);
  }
  void RemoveSet() const {
    int id = semget(key_, 0, 0);
    if (id != -1) semctl(id, 0, IPC_RMID);
  }
  bool SetExists() const { return semget(key_, 0, 0) != -1; }

  // Makes the set for the log's key as `uid`, with `mode` and the lock semaphore free.
  void Plant(uid_t uid, gid_t gid, int mode) const {
    const key_t key = key_;
    EXPECT_EQ(0, InChild([=] {
      if (uid != geteuid() && (setgid(gid) != 0 || setuid(uid) != 0)) return 2;
      int id = semget(key, 2, IPC_CREAT | IPC_EXCL | mode);
      if (id == -1) return 3;
      return semctl(id, 1, SETVAL, 1) == 0 ? 0 : 4;
    }));
    ASSERT_TRUE(SetExists());
  }

  // Registers a target on the file, logs `count` lines and unregisters it.
  void LogThrough(int count) const {
    kivo::LogTargetDefault target(identifier_.c_str());
    ASSERT_TRUE(target.setLogFile("Planted.log", folder_.c_str()));
    ASSERT_TRUE(kivo::LoggingCore::getInstance()->registerTarget(&target));
    kivo::Logger logger(identifier_.c_str());
    for (int n = 0; n < count; ++n) logger.info("line %d", n);
    kivo::LoggingCore::getInstance()->unregisterTarget(&target);
  }
  size_t CountEnding(const std::string& tail) const {
    size_t found = 0;
    for (const auto& line : ReadLines(file_))
      found += line.size() >= tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0;
    return found;
  }
  size_t Count(const std::string& needle) const {
    size_t found = 0;
    for (const auto& line : ReadLines(file_)) found += line.find(needle) != std::string::npos;
    return found;
  }

  kivo::test::Sandbox sandbox_;
  kivo::platform::ConsoleUser nobody_, self_;
  std::string folder_, file_, identifier_;
  key_t key_ = -1;
};

constexpr const char* kLockWarningText = "write lock could not be taken";

TEST_F(PlantedSetTest, OnlySetsOfTrustedOwnersClosedToOthersAreUsed) {
  struct Case {
    const char* what;
    bool plantedByNobody;
    int mode;
    bool nobodyIsConsoleUser;
    bool used;
  } cases[] = {
      {"another user's set open to all", true, 0666, false, false},
      {"another user's private set", true, 0600, false, false},
      {"the console user's private set", true, 0600, true, true},
      {"the console user's set open to all", true, 0666, true, false},
      {"root's set open to its group", false, 0660, false, false},
      {"root's private set", false, 0600, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kivo::platform::SetConsoleUserOverride(
        std::optional<kivo::platform::ConsoleUser>(c.nobodyIsConsoleUser ? nobody_ : self_));
    const kivo::platform::ConsoleUser& planter = c.plantedByNobody ? nobody_ : self_;
    Plant(planter.uid, planter.gid, c.mode);
    const size_t before = Count(kLockWarningText);
    LogThrough(2);
    EXPECT_EQ(1u, Count("line 0")) << "the line is written either way";
    EXPECT_EQ(1u, Count("line 1"));
    EXPECT_EQ(c.used ? 0u : 1u, Count(kLockWarningText) - before) << "one warning when the lock is not used";
    // A set that was used is removed by its last user; one that was refused is left untouched.
    EXPECT_EQ(!c.used, SetExists());
    if (SetExists()) {
      struct semid_ds ds {};
      ASSERT_EQ(0, semctl(semget(key_, 0, 0), 0, IPC_STAT, &ds));
      EXPECT_EQ(0, ds.sem_otime) << "the refused set was operated on";
    }
    RemoveSet();
    std::ofstream(file_, std::ios::trunc).put('\n');
  }
}

// The log clock of a test: the system clock moved on by an offset.
std::atomic<int64_t> gClockOffset{0};
void OffsetClock(struct timeval* now) {
  gettimeofday(now, nullptr);
  now->tv_sec += static_cast<time_t>(gClockOffset.load());
}

// Another user's set at the key is refused, and this process's own lock takes its place: every line
// is written, and the rollover still runs once the log has passed its size threshold. The refused set
// is left as it was.
TEST_F(PlantedSetTest, ARefusedSetStillLeavesLinesAndRolloverToThisProcess) {
  kivo::platform::SetConsoleUserOverride(std::optional<kivo::platform::ConsoleUser>(self_));
  Plant(nobody_.uid, nobody_.gid, 0600);
  gClockOffset = 0;
  kivo::SetLogClock(&OffsetClock);
  {
    kivo::LogTargetDefault target(identifier_.c_str());
    ASSERT_TRUE(target.setLogFile("Planted.log", folder_.c_str()));
    ASSERT_TRUE(kivo::LoggingCore::getInstance()->registerTarget(&target));
    kivo::Logger logger(identifier_.c_str());
    logger.info("first line");
    // The log past its threshold, and the log's clock past the rollover interval.
    ASSERT_EQ(0, ::truncate(file_.c_str(), kivo::LogTargetDefault::kThresholdOther));
    gClockOffset = kivo::LogTargetDefault::kRolloverIntervalSeconds + 60;
    logger.info("second line");
    logger.info("third line");  // the check looks at the time of the line before
    kivo::LoggingCore::getInstance()->unregisterTarget(&target);
  }

  std::vector<std::string> rotated;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(folder_.c_str()), &closedir);
  ASSERT_NE(nullptr, dir);
  while (dirent* e = readdir(dir.get())) {
    if (std::string(e->d_name).rfind("Planted ", 0) == 0) rotated.push_back(folder_ + "/" + e->d_name);
  }
  ASSERT_EQ(1u, rotated.size()) << "the log was rolled over once";
  const auto has = [](const std::string& path, const std::string& needle) {
    size_t found = 0;
    for (const auto& line : ReadLines(path)) found += line.find(needle) != std::string::npos;
    return found;
  };
  EXPECT_EQ(1u, has(rotated[0], "first line"));
  EXPECT_EQ(1u, has(rotated[0], "second line"));
  EXPECT_EQ(1u, has(file_, "third line"));
  EXPECT_EQ(0u, has(file_, "first line")) << "the live log was emptied";
  EXPECT_EQ(1u, has(rotated[0], kLockWarningText) + has(file_, kLockWarningText)) << "said once";
  ASSERT_TRUE(SetExists());
  struct semid_ds ds {};
  ASSERT_EQ(0, semctl(semget(key_, 0, 0), 0, IPC_STAT, &ds));
  EXPECT_EQ(0, ds.sem_otime) << "the refused set was operated on";
}

// A trusted set held by another process that never lets go: the logger waits once, for the bound,
// then writes every line without the lock and says so once. When the holder is gone the lock works
// again.
TEST_F(PlantedSetTest, AHeldLockCostsOneBoundedWait) {
  kivo::platform::SetConsoleUserOverride(std::optional<kivo::platform::ConsoleUser>(self_));
  Plant(self_.uid, self_.gid, 0600);
  int ready[2];
  ASSERT_EQ(0, pipe(ready));
  const pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    alarm(60);
    struct sembuf take {1, -1, SEM_UNDO};
    if (semop(semget(key_, 0, 0), &take, 1) != 0) _exit(1);
    if (write(ready[1], "x", 1) != 1) _exit(2);
    for (;;) pause();
  }
  char byte = 0;
  ASSERT_EQ(1, read(ready[0], &byte, 1));
  close(ready[0]);
  close(ready[1]);

  // Many lines beside a bound: a logger that waited for each line would take a minute, far beyond
  // what one wait and a slow machine take.
  constexpr int64_t kBoundMs = 3000;
  constexpr int kLines = 20;
  kivo::BinaryLock::SetWaitLimitMs(kBoundMs);
  const auto start = std::chrono::steady_clock::now();
  const int status = InChild([&] {
    LogThrough(kLines);
    return ::testing::Test::HasFailure() ? 1 : 0;
  }, 45);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(0, status) << "the logger hung on the held lock";
  EXPECT_LT(elapsed, std::chrono::milliseconds(kBoundMs * kLines / 2)) << "a wait for the held lock per line";
  EXPECT_EQ(1u, Count(kLockWarningText));
  for (int n = 0; n < kLines; ++n) EXPECT_EQ(1u, CountEnding(" line " + std::to_string(n))) << "line " << n;

  kill(holder, SIGKILL);
  int holderStatus = 0;
  ASSERT_EQ(holder, waitpid(holder, &holderStatus, 0));
  LogThrough(1);
  EXPECT_EQ(1u, Count(kLockWarningText)) << "a free lock is taken again";
}

// ---- A line beside another process's rollover ----

// The rollover of one process and a line of another, each held at the step where a lost line would
// be made: the writer just before its line reaches the file, the rolling process after its copy and
// before it empties the live log. The writer holds the log's lock until its line is written, so the
// rolling process waits for the lock and copies the line, which is then kept in the copy; a writer
// that let go of the lock first would write its line between the copy and the emptying, and lose it.
// The writer goes on once the rolling process waits for the lock or has made its copy, whichever
// comes first; nothing depends on how long a step takes.

// The rolling process's target: after its copy it says so on `said` and waits for a byte on `resume`.
class RolloverHeldAfterTheCopy : public kivo::LogTargetDefault {
 public:
  RolloverHeldAfterTheCopy(const char* identifier, int said, int resume)
      : kivo::LogTargetDefault(identifier), said_(said), resume_(resume) {}
  bool cleanFile() override {
    char byte = 'c';
    if (::write(said_, &byte, 1) != 1 || ::read(resume_, &byte, 1) != 1) _exit(5);
    return kivo::LogTargetDefault::cleanFile();
  }

 private:
  int said_, resume_;
};

// The writer's target: its line `held` waits, just before it is written, until the test lets it go.
class LineHeldBeforeItsWrite : public kivo::LogTargetDefault {
 public:
  LineHeldBeforeItsWrite(const char* identifier, std::string held)
      : kivo::LogTargetDefault(identifier), held_(std::move(held)) {}
  bool WriteStream(const std::string& text) override {
    if (text.find(held_) == std::string::npos) return kivo::LogTargetDefault::WriteStream(text);
    std::unique_lock<std::mutex> lock(mutex_);
    waiting_ = true;
    changed_.notify_all();
    // Bounded: a test that stalls fails instead of hanging.
    changed_.wait_for(lock, std::chrono::seconds(60), [this] { return released_; });
    const bool written = kivo::LogTargetDefault::WriteStream(text);
    written_ = true;
    changed_.notify_all();
    return written;
  }
  bool waitUntilHeld() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [this] { return waiting_; });
  }
  bool releaseAndWaitUntilWritten() {
    std::unique_lock<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
    return changed_.wait_for(lock, std::chrono::seconds(60), [this] { return written_; });
  }

 private:
  const std::string held_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool waiting_ = false, released_ = false, written_ = false;
};

TEST(LogLock, ALineWrittenWhileAnotherProcessRollsTheLogOverIsKept) {
  kivo::test::Sandbox sandbox;
  const std::string folder = sandbox.base() + "/logs";
  ASSERT_EQ(0, ::mkdir(folder.c_str(), 0700));
  const std::string name = "Rolled.log";
  const std::string file = folder + "/" + name;
  std::ofstream(file).put('\n');
  const key_t key = ftok(file.c_str(), kivo::LogTargetDefault::kProjectId);
  ASSERT_NE(-1, key);
  if (const int stale = semget(key, 0, 0); stale != -1) semctl(stale, 0, IPC_RMID);  // an earlier file's
  const std::string identifier = "LogLock-" + std::to_string(getpid()) + "-rolled";
  struct timeval now {};
  ASSERT_EQ(0, gettimeofday(&now, nullptr));
  // Line times past the rollover interval, given with the lines.
  const int64_t laterMs = (static_cast<int64_t>(now.tv_sec) + kivo::LogTargetDefault::kRolloverIntervalSeconds + 100) * 1000;

  // The rolling process: it registers and writes a line dated past the interval, so that its next line
  // checks the size; then, once told, writes that line.
  int toTest[2], toRoller[2];
  ASSERT_EQ(0, pipe(toTest));
  ASSERT_EQ(0, pipe(toRoller));
  const pid_t roller = fork();
  ASSERT_GE(roller, 0);
  if (roller == 0) {
    alarm(120);
    kivo::BinaryLock::SetWaitLimitMs(90000);  // it waits for the writer however long the test takes
    RolloverHeldAfterTheCopy target(identifier.c_str(), toTest[1], toRoller[0]);
    if (!target.setLogFile(name.c_str(), folder.c_str()) || !target.onRegisterTarget()) _exit(2);
    target.writeLog(kivo::LOG_INFO, "", "", "", "Roller", "", "", "roller's first line", nullptr, laterMs, true);
    char byte = 'r';
    if (write(toTest[1], &byte, 1) != 1 || read(toRoller[0], &byte, 1) != 1) _exit(3);
    target.writeLog(kivo::LOG_INFO, "", "", "", "Roller", "", "", "roller's second line", nullptr, laterMs + 1000, true);
    target.onUnregisterTarget();
    _exit(0);
  }
  close(toTest[1]);
  close(toRoller[0]);
  const auto tell = [&] {
    char byte = 'g';
    return write(toRoller[1], &byte, 1) == 1;
  };
  // The roller's word, within `ms` milliseconds: 1 a byte, 0 none yet, -1 it is gone.
  const auto heard = [&](int ms) {
    pollfd p{toTest[0], POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return 0;
    char byte = 0;
    return read(toTest[0], &byte, 1) == 1 ? 1 : -1;
  };
  ASSERT_EQ(1, heard(60000)) << "the roller did not start";

  LineHeldBeforeItsWrite writer(identifier.c_str(), "writer's line");
  ASSERT_TRUE(writer.setLogFile(name.c_str(), folder.c_str()));
  ASSERT_TRUE(writer.onRegisterTarget());
  // The live log at its size threshold: the roller's next line rolls it over.
  const int32_t level = writer.getLogLevel();
  const int64_t threshold = level == kivo::LOG_TRACE   ? kivo::LogTargetDefault::kThresholdTrace
                            : level == kivo::LOG_DEBUG ? kivo::LogTargetDefault::kThresholdDebug
                                                       : kivo::LogTargetDefault::kThresholdOther;
  ASSERT_EQ(0, truncate(file.c_str(), threshold));
  std::thread writing([&writer] {
    writer.writeLog(kivo::LOG_INFO, "", "", "", "Writer", "", "", "writer's line", nullptr, 0, true);
  });
  ASSERT_TRUE(writer.waitUntilHeld());
  ASSERT_TRUE(tell());

  // The writer goes on once the roller waits for the lock (a process waits on the set's lock
  // semaphore) or has made its copy; the roller empties the live log once the line is written.
  const int set = semget(key, 0, 0);
  ASSERT_NE(-1, set);
  bool copied = false, released = false;
  for (int step = 0; step < 6000 && !(copied && released); ++step) {
    const int word = heard(10);
    ASSERT_NE(-1, word) << "the roller ended early";
    copied = copied || word == 1;
    if (!released && (copied || semctl(set, 1, GETNCNT) > 0)) {
      ASSERT_TRUE(writer.releaseAndWaitUntilWritten());
      released = true;
    }
    if (copied && released) {
      ASSERT_TRUE(tell());
    }
  }
  writing.join();
  int status = 0;
  ASSERT_EQ(roller, waitpid(roller, &status, 0));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_TRUE(copied && released);
  writer.onUnregisterTarget();
  close(toTest[0]);
  close(toRoller[1]);

  std::vector<std::string> files;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(folder.c_str()), &closedir);
  while (dirent* e = readdir(dir.get())) {
    if (std::string(e->d_name).rfind("Rolled", 0) == 0) files.push_back(folder + "/" + e->d_name);
  }
  EXPECT_EQ(2u, files.size()) << "the live log and one copy";
  size_t found = 0;
  for (const std::string& f : files) {
    for (const auto& line : ReadLines(f)) found += line.find("writer's line") != std::string::npos;
  }
  EXPECT_EQ(1u, found) << "the writer's line is kept once, in the copy or the live log";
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
