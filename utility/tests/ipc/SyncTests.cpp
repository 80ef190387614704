/*
 * Tests how KivoUtils synchronises threads and processes: critical sections, locks backed by
 * files, auto-reset events and the thread wrapper. The LockTest fixture gives a test its own lock
 * folder, in which the id of an unnamed lock picks the file, as in lock-40 for id 40. Exclusion
 * between processes is shown with a helper program, started through Peer or, as uid 65534, through
 * RunPeerAsNobody, whose first line of output tells whether it got the lock. Tests that need
 * another thread to be blocked first poll for that state, through the kernel's lock table or a
 * waiter count, and only then release it. Cases that need root are skipped or left out without it.
 */
#include <gtest/gtest.h>
#include <grp.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "KivoUtils/EventUtils.h"
#include "KivoUtils/FileUtils.h"
#include "KivoUtils/NativeCriticalSection.h"
#include "KivoUtils/NativeLock.h"
#include "KivoUtils/NativeThread.h"
#include "ipc/IpcTestSupport.h"
#include "platform/ConsoleUser.h"
#include "support/PrivateLockFolder.h"
#include "support/Sandbox.h"

using namespace KivoUtils;
using kivo::test::Peer;
using kivo::test::UniqueName;

namespace {

// With this type the name given to a NativeLock is the whole path of its lock file, not a name
// below some folder; NativeLockPathIsBuiltFromTypeAndName checks that it comes back unchanged.
constexpr LockType kWholePath = static_cast<LockType>(2);

}  // namespace

// ---- Critical sections ----

TEST(NativeCriticalSectionTest, NamedSectionIsRecursiveAndBothKindsExcludeOtherThreads) {
  NativeCriticalSection named("ZNBC.TEST.LOCK");
  {
    AutoAcquireCriticalSection outer(named);
    AutoAcquireCriticalSection inner(named);  // the owning thread may enter again
  }
  // The section with an empty name is made on the heap so that both can be walked as pointers;
  // only that one is deleted at the end of its round.
  for (NativeCriticalSection* section : {&named, new NativeCriticalSection("")}) {
    // A plain long on purpose: only the lock keeps the additions of the threads apart. Four
    // threads of 20000 rounds must give exactly 80000, and a single lost update would make the sum
    // smaller.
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
    // The threads use the counter and the section by reference, so they must have ended before the
    // sum is read and the section is deleted.
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, 80000) << "section named '" << section->getName() << "'";
    if (section != &named) delete section;
  }
}

// ---- Lock folder ----

namespace {

// A lock folder of the test's own (named in KIVO_LOCK_FOLDER while the fixture lives).
class LockTest : public ::testing::Test {
 protected:
  std::string File(const std::string& name) const { return locks_.path() + "/" + name; }
  static bool Exists(const std::string& path) {
    // lstat looks at the name itself, so a symbolic link counts as existing even when its target
    // does not.
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
  }
  kivo::test::PrivateLockFolder locks_;
};

// Blocked waiters for a file lock on the file at `path`, as the kernel's table of locks lists them.
int BlockedWaiters(const std::string& path) {
  struct stat st {};
  // -1 keeps a missing file apart from a file nobody waits for, which gives 0.
  if (stat(path.c_str(), &st) != 0) return -1;
  char identity[64];
  // The kernel's table names a file by device and inode, the device numbers in hex and the inode
  // in decimal: inode 1234 on device 8:1 is listed as 08:01:1234.
  snprintf(identity, sizeof identity, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
           static_cast<unsigned long long>(st.st_ino));
  std::ifstream table("/proc/locks");
  std::string line;
  int waiters = 0;
  while (std::getline(table, line)) {
    // The arrow marks a request that is blocked; the line of the holder has none and is not
    // counted. Each match adds 1 to the sum.
    waiters += line.find("-> FLOCK") != std::string::npos && line.find(identity) != std::string::npos;
  }
  return waiters;
}

// Runs the test peer as another user (nobody) with the given arguments; its first line of output,
// or "" when it gives none.
std::string RunPeerAsNobody(const std::vector<std::string>& args) {
  int out[2];
  // Both ends close by themselves at exec. The copy that dup2 puts on standard output does not
  // inherit the flag, so it is the one end the peer keeps.
  if (pipe2(out, O_CLOEXEC) != 0) return "";
  std::vector<std::string> storage{kivo::test::PeerProgram()};
  storage.insert(storage.end(), args.begin(), args.end());
  // The pointers lead into the strings of storage, which must not change from here until execv has
  // used them. execv finds the end of the list by the closing null.
  std::vector<char*> argv;
  for (auto& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    const gid_t nogroup = 65534;
    // The groups and the group id go first, since after setuid the process no longer has the right
    // to change them. A child that fails here prints nothing, so the caller gets "" and not a
    // result obtained as root.
    if (setgroups(1, &nogroup) != 0 || setgid(65534) != 0 || setuid(65534) != 0 || getuid() != 65534) _exit(125);
    execv(argv[0], argv.data());
    // Reached only when execv fails. _exit skips the exit handlers and the buffered output that
    // the child copied from the test process.
    _exit(126);
  }
  // While the parent kept its own write end open, read would not report the end of the output
  // after the peer has gone.
  close(out[1]);
  std::string text;
  char chunk[256];
  for (;;) {
    pollfd p{out[0], POLLIN, 0};
    // The 20 s apply to each wait for more output, not to the whole run.
    if (poll(&p, 1, 20000) <= 0) break;  // a hang guard only
    const ssize_t n = read(out[0], chunk, sizeof chunk);
    if (n <= 0) break;
    text.append(chunk, static_cast<size_t>(n));
  }
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // Without a line break find gives npos and the whole text is returned; "0\nmore" gives "0".
  return text.substr(0, text.find('\n'));
}

}  // namespace

TEST(LockFolderTest, DefaultFolderIsMadePrivateBelowTheConsoleUsersHome) {
  kivo::test::Sandbox sandbox;
  const char* saved = getenv("KIVO_LOCK_FOLDER");
  // Copied before unsetenv, because the pointer from getenv need not stay valid once the
  // environment changes.
  const std::string before = saved != nullptr ? saved : "";
  // Without the variable, LockFolderPath falls back to the folder below the home of the sandbox's
  // user. The old value is put back at the end for the tests that follow.
  unsetenv("KIVO_LOCK_FOLDER");
  const std::string expected = sandbox.home() + "/Library/Application Support/Zubro/Kivo/Locks";
  EXPECT_EQ(LockFolderPath(), expected);
  struct stat st {};
  ASSERT_EQ(stat(expected.c_str(), &st), 0);
  // The mask drops the file type but keeps the set-id and sticky bits, so the comparison demands
  // exactly 0700 with none of them set.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  {
    SystemLevelMutex mutex(77);
    ASSERT_TRUE(mutex.acquireLock());
    ASSERT_EQ(lstat((expected + "/lock-77").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, geteuid());
  }
  if (!before.empty()) setenv("KIVO_LOCK_FOLDER", before.c_str(), 1);
}

// A lock file or folder that someone planted is never used: the lock cannot be taken, and what the
// plant leads to is left as it was. Each lock says which lock file it refused and why (nothing for a
// folder that cannot be used: the folder's own check says that).
TEST_F(LockTest, PlantedLockFilesAndUnsafeFoldersAreRefused) {
  // The target lies beside the lock folder, not in it: a hard link needs both names on one file
  // system, and the file must be outside the folder the lock works in.
  const std::string target = locks_.path() + "-target";
  ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
  const std::string victim = target + "/victim";
  { std::ofstream(victim) << "keep"; }
  chmod(victim.c_str(), 0600);
  const auto nobody = kivo::platform::LookupUser(std::string("nobody"));
  const auto console = kivo::platform::GetConsoleUser();
  // Giving a file away needs root. The uid must also be neither root's nor the console user's, or
  // the file would not stand for that of another user.
  const bool canPlantAnotherUsersFile = geteuid() == 0 && nobody && nobody->uid != 0 &&
                                        !(console && console->uid == nobody->uid);
  // Every case plants at the same name, lock-21, or changes the folder itself, so undo must take
  // back all that plant did before the next case starts. The reason is compared as exact text.
  struct Case {
    const char* what;
    std::function<void()> plant;
    std::function<void()> undo;
    std::string reason;  // "" : none given
  } cases[] = {
      {"a link to another file", [&] { ASSERT_EQ(symlink(victim.c_str(), File("lock-21").c_str()), 0); },
       [&] { unlink(File("lock-21").c_str()); }, File("lock-21") + " is a symbolic link"},
      {"a second name of another file", [&] { ASSERT_EQ(link(victim.c_str(), File("lock-21").c_str()), 0); },
       [&] { unlink(File("lock-21").c_str()); }, File("lock-21") + " has 2 links (a second name of another file)"},
      {"a FIFO", [&] { ASSERT_EQ(mkfifo(File("lock-21").c_str(), 0600), 0); },
       [&] { unlink(File("lock-21").c_str()); }, File("lock-21") + " is a FIFO, not a regular file"},
      {"a folder", [&] { ASSERT_EQ(mkdir(File("lock-21").c_str(), 0700), 0); },
       [&] { rmdir(File("lock-21").c_str()); }, File("lock-21") + " is a folder, not a regular file"},
      {"a lock file others may write",
       [&] {
         { std::ofstream(File("lock-21")) << ""; }
         // The mode is set explicitly because the one given at creation is cut down by the umask,
         // which could remove the very bits this case is about.
         chmod(File("lock-21").c_str(), 0666);
       },
       [&] { unlink(File("lock-21").c_str()); }, File("lock-21") + " may be written by group or others"},
      {"a folder others may write", [&] { chmod(locks_.path().c_str(), 0777); },
       [&] { chmod(locks_.path().c_str(), 0700); }, ""},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  if (canPlantAnotherUsersFile) {
    all.push_back({"another user's lock file",
                   [&] {
                     { std::ofstream(File("lock-21")) << ""; }
                     ASSERT_EQ(chown(File("lock-21").c_str(), nobody->uid, nobody->gid), 0);
                     // Set to 0600 so that the owner is the one thing wrong with the file and the
                     // reason cannot be about its mode.
                     chmod(File("lock-21").c_str(), 0600);
                   },
                   [&] { unlink(File("lock-21").c_str()); },
                   File("lock-21") + " is another user's file (uid " + std::to_string(nobody->uid) + ")"});
  } else {
    std::printf("[ SKIPPED  ] another user's lock file: needs root and a user 'nobody' who is not the console user\n");
  }
  for (const Case& c : all) {
    SCOPED_TRACE(c.what);
    c.plant();
    {
      SystemLevelMutex mutex(21);
      EXPECT_FALSE(mutex.acquireLock());
      EXPECT_EQ(mutex.unusableReason(), c.reason);
      // An unnamed lock in the lock folder uses the same file, lock-21, as the mutex, so both
      // classes must refuse it with the same words.
      NativeLock lock(21, 1, kLockTypeTmpFolder, nullptr, false);
      EXPECT_FALSE(lock.acquireLock());
      EXPECT_EQ(lock.unusableReason(), c.reason);
      EXPECT_TRUE(NativeLock::IsLocked(21, 1, kLockTypeTmpFolder, nullptr, false)) << "no lock counts as held";
    }
    c.undo();
    struct stat st {};
    // Looks for traces on the file the links led to: a mode changed through the link, a name left
    // behind, or contents cut off or overwritten.
    ASSERT_EQ(stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_nlink, 1u);
    std::ifstream in(victim);
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "keep");
  }
  // The same id must work once the last plant is undone, which shows that the refusals came from
  // the plants and left nothing behind.
  SystemLevelMutex mutex(21);
  EXPECT_TRUE(mutex.acquireLock()) << "a clean folder works again";
  unlink(victim.c_str());
  rmdir(target.c_str());
}

// Another local user can neither make nor take the installer's lock, and whatever it did before it
// ended leaves the lock free for the installer (here: a unit of the System V set the lock once was,
// taken without undo).
TEST_F(LockTest, AnotherUsersProcessCannotKeepTheInstallerLockedOut) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
  // Without the right to enter the folder the peer would already fail there, and the test would
  // say nothing about the lock file itself.
  ASSERT_EQ(chmod(locks_.path().c_str(), 0755), 0);  // others may look in, as in any shared folder
  for (bool lockFileExists : {false, true}) {
    SCOPED_TRACE(lockFileExists ? "lock file made before" : "no lock file yet");
    // Each round has an id of its own. The first uses 32, for which no file exists yet; the second
    // uses 31, whose file is made just below.
    const int id = lockFileExists ? 31 : 32;
    if (lockFileExists) {
      // Taking the lock creates the file and releasing it leaves the file in place, so the peer
      // finds an existing but free lock.
      SystemLevelMutex earlier(id);
      ASSERT_TRUE(earlier.acquireLock());
      ASSERT_TRUE(earlier.releaseLock());
    }
    // "0" means that the peer ran and was refused. A peer that could not be started gives "" and
    // fails the test as well.
    EXPECT_EQ(RunPeerAsNobody({"squat", std::to_string(id)}), "0") << "the other user took the lock";
    EXPECT_EQ(Exists(File("lock-" + std::to_string(id))), lockFileExists) << "the other user made the lock";
    EXPECT_FALSE(SystemLevelMutex::IsLocked(id));
    SystemLevelMutex installer(id);
    EXPECT_TRUE(installer.acquireLock()) << "locked out after the other user's process ended";
    // System V sets outlive the processes that made them, so a set the peer left is removed here.
    // semget with a count and flags of 0 only looks up an existing set and makes none.
    const key_t key = ftok(locks_.path().c_str(), id);
    const int set = key == -1 ? -1 : semget(key, 0, 0);
    if (set != -1) semctl(set, 0, IPC_RMID);
  }
}

// The effective user id is the whole process's: while one thread acts as the console user (here
// nobody), a lock taken on another thread is still opened with the process's own ids, in a folder
// only root may enter.
TEST_F(LockTest, ALockTakenWhileAnotherThreadActsAsTheConsoleUserIsOpenedWithTheProcesssOwnIds) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  ASSERT_EQ(chmod(locks_.path().c_str(), 0700), 0);
  // The two promises fix the order: the locker starts after the user id has been switched, and the
  // console thread switches back only when the test lets it.
  std::promise<void> switched, release;
  std::thread console([&] {
    KivoUtils::OwnUserForLockFiles::EnterConsoleUserScope();
    const bool ok = seteuid(65534) == 0;
    switched.set_value();
    release.get_future().wait();
    // The id must be root's again before the scope is left, because leaving it lets the waiting
    // open on the other thread go ahead.
    if (ok) {
      EXPECT_EQ(seteuid(0), 0);
    }
    KivoUtils::OwnUserForLockFiles::LeaveConsoleUserScope();
  });
  switched.get_future().wait();
  // Needs no atomic: it is written by the locker alone and read after the join.
  bool taken = false;
  std::thread locker([&] {
    SystemLevelMutex mutex(33);
    taken = mutex.acquireLock();
    if (taken) mutex.releaseLock();
  });
  // The lock's open waits for the scope to end.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Releasing only after an open is seen waiting proves that the two really overlapped. The 20 s
  // guard lies below the gate's own bound of 30 s, so the count is checked before the gate could
  // give up.
  while (KivoUtils::OwnUserForLockFiles::WaitingOpensForTesting() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_EQ(KivoUtils::OwnUserForLockFiles::WaitingOpensForTesting(), 1);
  release.set_value();
  console.join();
  locker.join();
  EXPECT_TRUE(taken) << "the lock was opened as the console user";
  EXPECT_EQ(geteuid(), 0u);
}

// A lock taken inside this thread's own console-user scope does not wait for that scope to end
// (which would hold it for the gate's whole 30 s bound).
TEST_F(LockTest, ALockTakenInsideTheThreadsOwnConsoleUserScopeDoesNotWaitForIt) {
  KivoUtils::OwnUserForLockFiles::EnterConsoleUserScope();
  const auto start = std::chrono::steady_clock::now();
  SystemLevelMutex mutex(34);
  const bool taken = mutex.acquireLock();
  const auto took = std::chrono::steady_clock::now() - start;
  if (taken) mutex.releaseLock();
  KivoUtils::OwnUserForLockFiles::LeaveConsoleUserScope();
  EXPECT_TRUE(taken);
  // 20 s is far more than an open needs, yet less than the 30 s a lock would lose by waiting for
  // its own scope.
  EXPECT_LT(took, std::chrono::seconds(20));
}

// ---- SystemLevelMutex ----

TEST_F(LockTest, MutexHolderInAnotherProcessExcludesUntilItIsKilledAndIsNamed) {
  const int id = 40;
  Peer holder({"hold-mutex", std::to_string(id)});
  // The peer prints this once it holds the mutex, so the checks below do not race with its start.
  ASSERT_EQ(holder.readLine(), "1");

  SystemLevelMutex mine(id);
  EXPECT_FALSE(mine.acquireLock());
  EXPECT_EQ(mine.unusableReason(), "") << "a held lock is no unusable one";
  EXPECT_TRUE(SystemLevelMutex::IsLocked(id));
  const auto me = kivo::platform::LookupUser(geteuid());
  ASSERT_TRUE(me.has_value());
  EXPECT_EQ(SystemLevelMutex::HolderDescription(id),
            "process " + std::to_string(holder.pid()) + " (ipc_test_peer) of user " + me->name + " (uid " +
                std::to_string(geteuid()) + ")");

  holder.killHard();  // ends without releaseLock: the kernel drops the lock of a process that ends
  // The kernel drops the lock while the process ends, so the mutex is known to be free only after
  // the exit has been seen.
  ASSERT_NE(holder.waitExit(), -1);
  EXPECT_FALSE(SystemLevelMutex::IsLocked(id));
  EXPECT_EQ(SystemLevelMutex::HolderDescription(id), "");
  EXPECT_TRUE(mine.acquireLock());
  EXPECT_TRUE(mine.acquireLock());  // already held by this object
  EXPECT_TRUE(SystemLevelMutex::IsLocked(id));
  // One release undoes both acquires above: the second found the lock already held by this object
  // and is not counted.
  EXPECT_TRUE(mine.releaseLock());
  EXPECT_FALSE(SystemLevelMutex::IsLocked(id));
  EXPECT_TRUE(Exists(File("lock-40"))) << "the lock file stays";
}

TEST_F(LockTest, MutexIsLockedOnAMissingLockFileCreatesNothing) {
  EXPECT_FALSE(SystemLevelMutex::IsLocked(50));
  EXPECT_FALSE(Exists(File("lock-50")));
  SystemLevelMutex waiter(50);
  // Waiting on a lock whose file does not exist succeeds at once and, like the query above, must
  // not create the file.
  EXPECT_TRUE(waiter.waitUntilReleased());  // nothing to wait for
  EXPECT_FALSE(Exists(File("lock-50")));
}

TEST_F(LockTest, MutexWaitUntilReleasedBlocksUntilTheHolderReleases) {
  SystemLevelMutex holder(60);
  ASSERT_TRUE(holder.acquireLock());
  // -1 means that the wait has not returned yet; 0 and 1 are its two results. This lets the test
  // see that the waiter is still inside while the mutex is held.
  std::atomic<int> result{-1};
  std::thread waiter([&] {
    SystemLevelMutex other(60);
    result = other.waitUntilReleased() ? 1 : 0;
  });
  // The kernel lists the waiter once it blocks on the lock.
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (BlockedWaiters(File("lock-60")) < 1 && std::chrono::steady_clock::now() < guard) std::this_thread::yield();
  EXPECT_EQ(BlockedWaiters(File("lock-60")), 1);
  EXPECT_EQ(result, -1) << "returned while the mutex was held";
  EXPECT_TRUE(holder.releaseLock());
  waiter.join();
  EXPECT_EQ(result, 1);
  EXPECT_FALSE(SystemLevelMutex::IsLocked(60)) << "the waiter lets go again";
}

TEST_F(LockTest, MutexSharesItsLockWithAnUnnamedFolderNativeLockAndIgnoresHighIdBits) {
  const int id = 70;
  // A lock in the folder without a name is told apart by its id alone, which is why it meets the
  // mutex of the same id in one file.
  NativeLock lock(id, 1, kLockTypeTmpFolder, nullptr, false);
  EXPECT_EQ(lock.getPath(), locks_.path());
  ASSERT_TRUE(lock.acquireLock());
  EXPECT_TRUE(SystemLevelMutex::IsLocked(id));
  // Only the low eight bits of the id count: 70 is 0x46, 70 + 256 is 0x146 and 70 + 0x1200 is
  // 0x1246, and all three end in 0x46.
  EXPECT_TRUE(SystemLevelMutex::IsLocked(id + 256));
  SystemLevelMutex alias(id + 0x1200);
  EXPECT_FALSE(alias.acquireLock());
  EXPECT_TRUE(lock.releaseLock());
  EXPECT_FALSE(SystemLevelMutex::IsLocked(id));
  EXPECT_TRUE(alias.acquireLock());
  // The object does not hold the lock itself here; isLocked also reports a holder elsewhere, in
  // this case the alias.
  EXPECT_TRUE(lock.isLocked());
  EXPECT_FALSE(lock.acquireLock());
}

// ---- NativeLock ----

TEST_F(LockTest, NativeLockPathIsBuiltFromTypeAndName) {
  kivo::test::Sandbox sandbox;
  const std::string name = UniqueName();
  const std::string whole = sandbox.base() + "/" + name;
  struct Case {
    LockType type;
    const char* name;
    std::string expected;
  } cases[] = {
      {kLockTypeTmpFolder, nullptr, locks_.path()},
      {kLockTypeTmpFolder, "", locks_.path()},
      {kLockTypeTmpFolder, name.c_str(), locks_.path() + "/" + name},
      {kLockTypeUserHome, name.c_str(), sandbox.home() + "/" + name},
      {kWholePath, whole.c_str(), whole},
  };
  // A null name and an empty one both give the folder itself as path, and such a lock still counts
  // as having a lock file.
  for (const Case& c : cases) {
    NativeLock lock(3, 1, c.type, c.name, false);
    EXPECT_EQ(lock.getPath(), c.expected);
    EXPECT_TRUE(lock.hasLockFile()) << c.expected;
  }
}

TEST(NativeLockTest, UserHomeLockWithoutAHomeFolderHasNoPath) {
  kivo::test::Sandbox sandbox;
  // A console user for whom no home folder is known.
  kivo::platform::SetSettings({sandbox.root(), ""});
  // With no home to build on, a plain join of home and name would give a path starting at the root
  // folder. The lock must end up without a path instead, and acquiring it must fail.
  kivo::platform::SetConsoleUserOverride(
      std::optional<kivo::platform::ConsoleUser>(kivo::platform::ConsoleUser{"nohome", geteuid(), getegid(), ""}));
  // The name lies below a folder that does not exist, so nothing is created wherever a path ends up.
  const std::string name = UniqueName("missing-") + "/lock";
  NativeLock lock(1, 1, kLockTypeUserHome, name.c_str(), false);
  EXPECT_EQ(lock.getPath(), "") << "never a lock below the file-system root";
  EXPECT_FALSE(lock.hasLockFile());
  EXPECT_FALSE(lock.acquireLock());
}

TEST_F(LockTest, NativeLockMissingKeyFileGivesOneStableLockAcrossProcessesAndEndsWithItsHolder) {
  kivo::test::Sandbox sandbox;
  const std::string path = sandbox.base() + "/" + UniqueName("lock-");
  const int id = 42;

  Peer holder({"hold-lock", path, std::to_string(id)});
  ASSERT_EQ(holder.readLine(), "1");
  struct stat st{};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << "the key file stays, so every process names the same lock";
  // Built from the same path and id as the lock in the peer, so the two processes must meet in one
  // lock.
  NativeLock mine(id, 1, kWholePath, path.c_str(), false);
  EXPECT_FALSE(mine.acquireLock());
  EXPECT_TRUE(mine.isLocked());
  EXPECT_TRUE(NativeLock::IsLocked(id, 1, kWholePath, path.c_str(), false));
  EXPECT_NE(mine.holderDescription().find("process " + std::to_string(holder.pid()) + " (ipc_test_peer)"),
            std::string::npos)
      << mine.holderDescription();

  holder.killHard();
  ASSERT_NE(holder.waitExit(), -1);
  EXPECT_FALSE(mine.isLocked());
  EXPECT_TRUE(mine.acquireLock());
  EXPECT_TRUE(mine.releaseLock());
  EXPECT_TRUE(mine.releaseLock()) << "releasing an unheld lock is fine";
}

TEST_F(LockTest, NativeLockStaticIsLockedTakesNothingAndTheFlagNamesAnotherLock) {
  kivo::test::Sandbox sandbox;
  const std::string path = sandbox.base() + "/" + UniqueName("lock-");
  for (bool flag : {false, true}) {
    SCOPED_TRACE(flag);
    NativeLock first(9, 1, kWholePath, path.c_str(), flag);
    // Asked before anyone holds the lock. If the query kept what it took to find out, the acquire
    // on the next line would fail.
    EXPECT_FALSE(NativeLock::IsLocked(9, 1, kWholePath, path.c_str(), flag));
    ASSERT_TRUE(first.acquireLock()) << "the probe left nothing held";
    EXPECT_TRUE(NativeLock::IsLocked(9, 1, kWholePath, path.c_str(), flag));
    // Same id and path but the other flag is another lock. In the second round this is the lock
    // taken in the first, so it also shows that the destructor let it go.
    EXPECT_FALSE(NativeLock::IsLocked(9, 1, kWholePath, path.c_str(), !flag));
  }
}

// An initial value above one lets several objects hold the lock at once; one that is not positive
// never lets anyone hold it.
TEST_F(LockTest, NativeLockInitialValueDecidesHowManyMayHoldIt) {
  // Both objects give the same initial value, 255, so they share one lock and may hold it
  // together. It counts as locked until the last of them releases it.
  NativeLock a(11, 255, kLockTypeTmpFolder, nullptr, false), b(11, 255, kLockTypeTmpFolder, nullptr, false);
  EXPECT_FALSE(a.isLocked());
  ASSERT_TRUE(a.acquireLock());
  ASSERT_TRUE(b.acquireLock());
  EXPECT_TRUE(NativeLock::IsLocked(11, 255, kLockTypeTmpFolder, nullptr, false));
  EXPECT_TRUE(a.releaseLock());
  EXPECT_TRUE(NativeLock::IsLocked(11, 255, kLockTypeTmpFolder, nullptr, false)) << "b still holds it";
  EXPECT_TRUE(b.releaseLock());
  EXPECT_FALSE(NativeLock::IsLocked(11, 255, kLockTypeTmpFolder, nullptr, false));

  // A value of 0 refuses every acquire but does not count as locked, unlike a lock that cannot be
  // made, which does.
  NativeLock never(12, 0, kLockTypeTmpFolder, nullptr, false);
  EXPECT_FALSE(never.acquireLock());
  EXPECT_FALSE(never.isLocked());
}

TEST(NativeLockTest, ALockThatCannotBeMadeCountsAsLocked) {
  const std::string path = "/nonexistent-folder-" + UniqueName() + "/lock";
  // A missing lock file is created but a missing folder above it is not, so this lock cannot come
  // into being. Callers that ask whether it is held are told yes, and so are those that give an
  // empty path.
  NativeLock lock(5, 1, kWholePath, path.c_str(), false);
  EXPECT_FALSE(lock.hasLockFile());
  EXPECT_FALSE(lock.acquireLock());
  EXPECT_TRUE(lock.isLocked());
  EXPECT_TRUE(NativeLock::IsLocked(5, 1, kWholePath, path.c_str(), false));
  EXPECT_TRUE(NativeLock::IsLocked(5, 1, kWholePath, "", false));
}

// ---- Events ----

TEST(EventUtilsTest, AutoResetAndResults) {
  // WaitforEvent gives 0 when the event was signalled, 1 when the time ran out and 2 for a null
  // event or an invalid time-out.
  Kivo_Event_t event = EventUtils::CreateEvnt();
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(EventUtils::WaiterCount(event), 0);
  EXPECT_EQ(EventUtils::WaitforEvent(event, 0), 1) << "fresh events are not signalled";
  EventUtils::SetEvnt(event);
  EXPECT_EQ(EventUtils::WaitforEvent(event, 0), 0);
  EXPECT_EQ(EventUtils::WaitforEvent(event, 0), 1) << "the wait reset it";
  EventUtils::SetEvnt(event);
  EventUtils::ResetEvnt(event);
  EXPECT_EQ(EventUtils::WaitforEvent(event, 0), 1);
  EventUtils::SetEvnt(event);
  // -1 waits without limit, so the event has to be set first or the test would hang here.
  EXPECT_EQ(EventUtils::WaitforEvent(event, -1), 0);
  EXPECT_EQ(EventUtils::WaitforEvent(event, 20), 1);
  EXPECT_EQ(EventUtils::WaitforEvent(event, -5), 2) << "a negative time-out other than -1";
  EXPECT_EQ(EventUtils::DestroyEvent(event), 0);

  EventUtils::SetEvnt(nullptr);
  EventUtils::ResetEvnt(nullptr);
  EXPECT_EQ(EventUtils::WaitforEvent(nullptr, 0), 2);
  EXPECT_EQ(EventUtils::WaiterCount(nullptr), -1);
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
  // All three must be counted as waiting before the first set, or the sets could not be matched
  // one to one with releases.
  ASSERT_TRUE(kivo::test::Eventually([&] { return EventUtils::WaiterCount(event) == 3; }));
  EXPECT_EQ(released, 0) << "all three are blocked and none returned";
  for (int expected = 1; expected <= 3; ++expected) {
    EventUtils::SetEvnt(event);
    // Waiting for the release before the next round keeps one set from following another that no
    // waiter has used yet. After the first set 2 waiters remain, then 1, then 0.
    ASSERT_TRUE(kivo::test::Eventually([&] { return released >= expected; }));
    // A waiter leaves the count before it returns: the others are still blocked.
    EXPECT_EQ(EventUtils::WaiterCount(event), 3 - expected) << "one SetEvnt released more than one wait";
    EXPECT_EQ(released, expected) << "one SetEvnt released more than one wait";
  }
  for (auto& t : waiters) t.join();
  // Three sets for three waiters leave nothing over, so a further wait must find the event
  // unsignalled.
  EXPECT_EQ(EventUtils::WaitforEvent(event, 0), 1);
  EventUtils::DestroyEvent(event);
}

TEST(EventUtilsTest, TimedWaitLastsItsTimeOut) {
  Kivo_Event_t event = EventUtils::CreateEvnt();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(EventUtils::WaitforEvent(event, 30), 1);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
  EXPECT_EQ(EventUtils::WaiterCount(event), 0) << "a wait that timed out is no longer counted";
  EventUtils::DestroyEvent(event);
}

// ---- NativeThread ----

namespace {
void Increment(void* arg) { ++*static_cast<std::atomic<int>*>(arg); }
void SpinUntilCancelled(void* arg) {
  // Tells the test that the thread is running. The flag is not touched again, because the
  // canceller does not join and the flag may be gone while this loop still runs.
  static_cast<std::atomic<int>*>(arg)->store(1);
  for (;;) {
    // Gives a pending cancellation a place to take effect; without such a point the loop would go
    // on for good.
    pthread_testcancel();
    usleep(1000);
  }
}
}  // namespace

TEST(NativeThreadTest, StartJoinAndForget) {
  NativeThread thread(false);
  // Without a function to run no thread is made, so the wait below has nothing to join and fails
  // too.
  EXPECT_FALSE(thread.createNativeThread(nullptr, nullptr, nullptr));
  EXPECT_FALSE(thread.waitForFinish(nullptr, false)) << "no thread yet";
  std::atomic<int> runs{0};
  pthread_t handle{};
  ASSERT_TRUE(thread.createNativeThread(Increment, &runs, &handle));
  ASSERT_TRUE(thread.getHandle().has_value());
  EXPECT_TRUE(pthread_equal(*thread.getHandle(), handle));
  int error = -1;
  // Joins the thread, which makes the count final, and then forgets the handle, so that a second
  // wait fails and does not join the same thread twice.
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
  // An arbitrary value that shows whether waitForFinish writes to the variable.
  int error = 12345;
  EXPECT_TRUE(thread.waitForFinish(&error, true));
  EXPECT_EQ(error, 12345) << "the error is not written on cancellation";
  EXPECT_FALSE(thread.getHandle().has_value());
}

TEST(NativeThreadTest, DetachedThreadRunsAndKeepsItsHandle) {
  NativeThread thread(true);
  std::atomic<int> runs{0};
  // A detached thread cannot be joined, so the test polls the counter to learn that it has run.
  ASSERT_TRUE(thread.createNativeThread(Increment, &runs, nullptr));
  while (runs == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(thread.getHandle().has_value());
}
