#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "KivoUtils/EventUtils.h"
#include "KivoUtils/NativeCriticalSection.h"
#include "KivoUtils/NativeLock.h"
#include "KivoUtils/NativeThread.h"
#include "ipc/IpcTestSupport.h"
#include "support/Sandbox.h"

using namespace KivoUtils;
using kivo::test::FreshMutexId;
using kivo::test::Peer;
using kivo::test::UniqueName;

namespace {

constexpr LockType kWholePath = static_cast<LockType>(2);

int SemaphoreValue(const std::string& path, int id, int index) {
  int set = semget(ftok(path.c_str(), id), 0, 0);
  return set == -1 ? -1 : semctl(set, index, GETVAL);
}

bool SetExists(const std::string& path, int id) { return semget(ftok(path.c_str(), id), 0, 0) != -1; }

}  // namespace

// ---- Critical sections ----

TEST(NativeCriticalSectionTest, NamedSectionIsRecursiveAndBothKindsExcludeOtherThreads) {
  NativeCriticalSection named("ZNBC.TEST.LOCK");
  {
    AutoAcquireCriticalSection outer(named);
    AutoAcquireCriticalSection inner(named);  // the owning thread may enter again
  }
  for (NativeCriticalSection* section : {&named, new NativeCriticalSection("")}) {
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 20000; ++i) {
          AutoAcquireCriticalSection hold(*section);
          counter = counter + 1;
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, 80000) << "section named '" << section->getName() << "'";
    if (section != &named) delete section;
  }
}

// ---- SystemLevelMutex ----

TEST(SystemLevelMutexTest, HolderInAnotherProcessExcludesUntilItIsKilled) {
  FreshMutexId id;
  ASSERT_NE(id.id(), -1);
  Peer holder({"hold-mutex", std::to_string(id.id())});
  ASSERT_EQ(holder.readLine(), "1");

  SystemLevelMutex mine(id.id());
  EXPECT_FALSE(mine.acquireLock());
  EXPECT_TRUE(SystemLevelMutex::IsLocked(id.id()));

  holder.killHard();  // ends without releaseLock: the kernel's undo gives the unit back
  ASSERT_NE(holder.waitExit(), -1);
  EXPECT_FALSE(SystemLevelMutex::IsLocked(id.id()));
  EXPECT_TRUE(mine.acquireLock());
  EXPECT_TRUE(mine.acquireLock());  // already held by this object
  EXPECT_TRUE(SystemLevelMutex::IsLocked(id.id()));
  EXPECT_TRUE(mine.releaseLock());
  EXPECT_FALSE(SystemLevelMutex::IsLocked(id.id()));
  EXPECT_TRUE(SetExists("/tmp", id.id())) << "the set stays in the system";
}

TEST(SystemLevelMutexTest, IsLockedOnAMissingSetCreatesNothing) {
  FreshMutexId id;
  ASSERT_NE(id.id(), -1);
  EXPECT_FALSE(SystemLevelMutex::IsLocked(id.id()));
  EXPECT_FALSE(SetExists("/tmp", id.id()));
  SystemLevelMutex waiter(id.id());
  EXPECT_TRUE(waiter.waitUntilReleased());  // nothing to wait for
  EXPECT_FALSE(SetExists("/tmp", id.id()));
}

TEST(SystemLevelMutexTest, WaitUntilReleasedBlocksUntilTheHolderReleases) {
  FreshMutexId id;
  ASSERT_NE(id.id(), -1);
  SystemLevelMutex holder(id.id());
  ASSERT_TRUE(holder.acquireLock());
  std::atomic<int> result{-1};
  std::thread waiter([&] {
    SystemLevelMutex other(id.id());
    result = other.waitUntilReleased() ? 1 : 0;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(result, -1) << "returned while the mutex was held";
  EXPECT_TRUE(holder.releaseLock());
  waiter.join();
  EXPECT_EQ(result, 1);
  EXPECT_FALSE(SystemLevelMutex::IsLocked(id.id())) << "the waiter gives its unit back";
}

TEST(SystemLevelMutexTest, SharesItsSetWithAnUnnamedTmpNativeLockAndIgnoresHighIdBits) {
  FreshMutexId id;
  ASSERT_NE(id.id(), -1);
  {
    NativeLock lock(id.id(), 1, kLockTypeTmpFolder, nullptr, false);
    EXPECT_EQ(lock.getPath(), "/tmp");
    ASSERT_TRUE(lock.acquireLock());
    EXPECT_TRUE(SystemLevelMutex::IsLocked(id.id()));
    EXPECT_TRUE(SystemLevelMutex::IsLocked(id.id() + 256));
    SystemLevelMutex alias(id.id() + 0x1200);
    EXPECT_FALSE(alias.acquireLock());
    EXPECT_TRUE(lock.releaseLock());
    EXPECT_FALSE(SystemLevelMutex::IsLocked(id.id()));
  }
  EXPECT_FALSE(SetExists("/tmp", id.id())) << "the last NativeLock removes the set";
}

// ---- NativeLock ----

TEST(NativeLockTest, PathIsBuiltFromTypeAndName) {
  kivo::test::Sandbox sandbox;
  FreshMutexId id;  // the unnamed "/tmp" lock shares its key with SystemLevelMutex ids
  ASSERT_NE(id.id(), -1);
  const std::string name = UniqueName();
  const std::string whole = sandbox.base() + "/" + name;
  struct Case {
    LockType type;
    const char* name;
    std::string expected;
  } cases[] = {
      {kLockTypeTmpFolder, nullptr, "/tmp"},
      {kLockTypeTmpFolder, "", "/tmp"},
      {kLockTypeTmpFolder, name.c_str(), "/tmp/" + name},
      {kLockTypeUserHome, name.c_str(), sandbox.home() + "/" + name},
      {kWholePath, whole.c_str(), whole},
  };
  for (const Case& c : cases) {
    NativeLock lock(id.id(), 1, c.type, c.name, false);
    EXPECT_EQ(lock.getPath(), c.expected);
    EXPECT_TRUE(lock.hasSemaphoreSet()) << c.expected;
  }
  unlink(("/tmp/" + name).c_str());
}

TEST(NativeLockTest, UserHomeLockWithoutAHomeFolderHasNoPath) {
  kivo::test::Sandbox sandbox;
  // A console user for whom no home folder is known.
  kivo::platform::SetSettings({sandbox.root(), ""});
  kivo::platform::SetConsoleUserOverride(
      std::optional<kivo::platform::ConsoleUser>(kivo::platform::ConsoleUser{"nohome", geteuid(), getegid(), ""}));
  // The name lies below a folder that does not exist, so nothing is created wherever a path ends up.
  const std::string name = UniqueName("missing-") + "/lock";
  NativeLock lock(1, 1, kLockTypeUserHome, name.c_str(), false);
  EXPECT_EQ(lock.getPath(), "") << "never a lock below the file-system root";
  EXPECT_FALSE(lock.hasSemaphoreSet());
  EXPECT_FALSE(lock.acquireLock());
}

TEST(NativeLockTest, MissingLockFileGivesOneStableKeyAcrossProcessesAndUndoOnKill) {
  kivo::test::Sandbox sandbox;
  const std::string path = sandbox.base() + "/" + UniqueName("lock-");
  const int id = 42;

  Peer holder({"hold-lock", path, std::to_string(id)});
  ASSERT_EQ(holder.readLine(), "1");
  struct stat st{};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << "the lock file stays, so every process gets the same key";
  {
    NativeLock mine(id, 1, kWholePath, path.c_str(), false);
    EXPECT_FALSE(mine.acquireLock());
    EXPECT_TRUE(mine.isLocked());
    EXPECT_TRUE(NativeLock::IsLocked(id, 1, kWholePath, path.c_str(), false));
    EXPECT_EQ(SemaphoreValue(path, id, 1), 2) << "two live users";

    holder.killHard();
    ASSERT_NE(holder.waitExit(), -1);
    EXPECT_EQ(SemaphoreValue(path, id, 1), 1) << "undo removed the dead process's users unit";
    EXPECT_FALSE(mine.isLocked());
    EXPECT_TRUE(mine.acquireLock());
    EXPECT_TRUE(mine.releaseLock());
    EXPECT_TRUE(mine.releaseLock()) << "releasing an unheld lock is fine";
  }
  EXPECT_FALSE(SetExists(path, id)) << "the last user removes the set";
}

TEST(NativeLockTest, StaticIsLockedLeavesTheUsersCountAndSwappedIndexesWork) {
  kivo::test::Sandbox sandbox;
  const std::string path = sandbox.base() + "/" + UniqueName("lock-");
  for (bool flag : {false, true}) {
    const int lockIndex = flag ? 1 : 0, usersIndex = flag ? 0 : 1;
    NativeLock first(9, 1, kWholePath, path.c_str(), flag);
    EXPECT_FALSE(NativeLock::IsLocked(9, 1, kWholePath, path.c_str(), flag));
    EXPECT_EQ(SemaphoreValue(path, 9, usersIndex), 1);
    ASSERT_TRUE(first.acquireLock());
    EXPECT_EQ(SemaphoreValue(path, 9, lockIndex), 0);
    EXPECT_TRUE(NativeLock::IsLocked(9, 1, kWholePath, path.c_str(), flag));
    EXPECT_EQ(SemaphoreValue(path, 9, usersIndex), 1);
  }
}

TEST(NativeLockTest, ASetThatCannotBeMadeCountsAsLocked) {
  const std::string path = "/nonexistent-folder-" + UniqueName() + "/lock";
  NativeLock lock(5, 1, kWholePath, path.c_str(), false);
  EXPECT_FALSE(lock.hasSemaphoreSet());
  EXPECT_FALSE(lock.acquireLock());
  EXPECT_TRUE(lock.isLocked());
  EXPECT_TRUE(NativeLock::IsLocked(5, 1, kWholePath, path.c_str(), false));
  EXPECT_TRUE(NativeLock::IsLocked(5, 1, kWholePath, "", false));
}

// ---- Events ----

TEST(EventUtilsTest, AutoResetAndResults) {
  Kivo_Event_t event = EventUtils::CreateEvnt();
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(EventUtils::WaitforEvent(event, 0), 1) << "fresh events are not signalled";
  EventUtils::SetEvnt(event);
  EXPECT_EQ(EventUtils::WaitforEvent(event, 0), 0);
  EXPECT_EQ(EventUtils::WaitforEvent(event, 0), 1) << "the wait reset it";
  EventUtils::SetEvnt(event);
  EventUtils::ResetEvnt(event);
  EXPECT_EQ(EventUtils::WaitforEvent(event, 0), 1);
  EventUtils::SetEvnt(event);
  EXPECT_EQ(EventUtils::WaitforEvent(event, -1), 0);
  EXPECT_EQ(EventUtils::WaitforEvent(event, 20), 1);
  EXPECT_EQ(EventUtils::WaitforEvent(event, -5), 2) << "a negative time-out other than -1";
  EXPECT_EQ(EventUtils::DestroyEvent(event), 0);

  EventUtils::SetEvnt(nullptr);
  EventUtils::ResetEvnt(nullptr);
  EXPECT_EQ(EventUtils::WaitforEvent(nullptr, 0), 2);
  EXPECT_EQ(EventUtils::DestroyEvent(nullptr), -1);
}

TEST(EventUtilsTest, UnlimitedWaitReturnsOnlyAfterSetAndEachSetReleasesOneWaiter) {
  Kivo_Event_t event = EventUtils::CreateEvnt();
  ASSERT_NE(event, nullptr);
  std::atomic<int> released{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      if (EventUtils::WaitforEvent(event, -1) == 0) ++released;
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(released, 0);
  for (int expected = 1; expected <= 3; ++expected) {
    EventUtils::SetEvnt(event);
    while (released < expected) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(released, expected) << "one SetEvnt released more than one wait";
  }
  for (auto& t : waiters) t.join();
  EXPECT_EQ(EventUtils::WaitforEvent(event, 0), 1);
  EventUtils::DestroyEvent(event);
}

TEST(EventUtilsTest, TimedWaitLastsItsTimeOut) {
  Kivo_Event_t event = EventUtils::CreateEvnt();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(EventUtils::WaitforEvent(event, 30), 1);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
  EventUtils::DestroyEvent(event);
}

// ---- NativeThread ----

namespace {
void Increment(void* arg) { ++*static_cast<std::atomic<int>*>(arg); }
void SpinUntilCancelled(void* arg) {
  static_cast<std::atomic<int>*>(arg)->store(1);
  for (;;) {
    pthread_testcancel();
    usleep(1000);
  }
}
}  // namespace

TEST(NativeThreadTest, StartJoinAndForget) {
  NativeThread thread(false);
  EXPECT_FALSE(thread.createNativeThread(nullptr, nullptr, nullptr));
  EXPECT_FALSE(thread.waitForFinish(nullptr, false)) << "no thread yet";
  std::atomic<int> runs{0};
  pthread_t handle{};
  ASSERT_TRUE(thread.createNativeThread(Increment, &runs, &handle));
  ASSERT_TRUE(thread.getHandle().has_value());
  EXPECT_TRUE(pthread_equal(*thread.getHandle(), handle));
  int error = -1;
  EXPECT_TRUE(thread.waitForFinish(&error, false));
  EXPECT_EQ(error, 0);
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(thread.getHandle().has_value());
  EXPECT_FALSE(thread.waitForFinish(&error, false));
}

TEST(NativeThreadTest, CancelReturnsAtOnceWithoutJoining) {
  NativeThread thread(false);
  std::atomic<int> started{0};
  ASSERT_TRUE(thread.createNativeThread(SpinUntilCancelled, &started, nullptr));
  while (started == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  int error = 12345;
  EXPECT_TRUE(thread.waitForFinish(&error, true));
  EXPECT_EQ(error, 12345) << "the error is not written on cancellation";
  EXPECT_FALSE(thread.getHandle().has_value());
}

TEST(NativeThreadTest, DetachedThreadRunsAndKeepsItsHandle) {
  NativeThread thread(true);
  std::atomic<int> runs{0};
  ASSERT_TRUE(thread.createNativeThread(Increment, &runs, nullptr));
  while (runs == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(thread.getHandle().has_value());
}
