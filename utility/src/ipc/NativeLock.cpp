#include "KivoUtils/NativeLock.h"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "KivoUtils/FileUtils.h"
#include "platform/UserFolders.h"

namespace KivoUtils {
namespace {

// The folder whose identity keys the machine-wide locks: "/tmp", or the folder named by
// KIVO_LOCK_FOLDER when that is an existing folder. Tests name a private one, so that their locks
// never meet a real installer's, nor those of tests running beside them.
std::string LockFolder() {
  const char* chosen = ::getenv("KIVO_LOCK_FOLDER");
  struct stat st {};
  if (chosen != nullptr && *chosen == '/' && ::stat(chosen, &st) == 0 && S_ISDIR(st.st_mode)) return chosen;
  return "/tmp";
}

int SemOp(int semId, int index, int delta, int flags) {
  sembuf op{};
  op.sem_num = static_cast<unsigned short>(index);
  op.sem_op = static_cast<short>(delta);
  op.sem_flg = static_cast<short>(flags);
  int rc;
  do {
    rc = semop(semId, &op, 1);
  } while (rc == -1 && errno == EINTR && !(flags & IPC_NOWAIT));
  return rc;
}

int SetValue(int semId, int index, int value) { return semctl(semId, index, SETVAL, value); }

// Creates a set of `count` semaphores for `key` and gives semaphore `index` the value `value`, or joins
// the set that another process created first. Creation is exclusive, so only the creator initialises
// the set: a late SETVAL must never hand out a unit that a holder already took. -1 on failure.
int CreateOrJoin(key_t key, int count, int joinCount, int index, int value) {
  int semId = semget(key, count, IPC_CREAT | IPC_EXCL | 0666);
  if (semId == -1) {
    if (errno != EEXIST) return -1;
    return semget(key, joinCount, 0666);
  }
  if (SetValue(semId, index, value) == -1) return -1;
  return semId;
}

}  // namespace

// ---- NativeLock ----

NativeLock::NativeLock(int lockId, int initial, LockType type, const char* name, bool flag)
    : id(lockId),
      semId(-1),
      initialValue(initial),
      locked(false),
      lockIndex(flag ? 1 : 0),
      usersIndex(flag ? 0 : 1) {
  if (type == kLockTypeTmpFolder || type == kLockTypeUserHome) {
    if (type == kLockTypeTmpFolder) {
      path = LockFolder();
    } else if (!FileUtils::GetDirectoryPath(9, path) || path.empty()) {
      // Without the console user's home folder there is no lock (never one at the file-system root).
      path.clear();
      return;
    }
    if (name != nullptr && *name != '\0') {
      path += "/";
      path += name;
    }
  } else {
    path = name != nullptr ? name : "";
  }
  if (path.empty()) return;
  // The key comes from the identity of the file. A file created for the occasion and removed again
  // would give each process its own key (a new inode every time) and so no exclusion at all; the lock
  // file is therefore created once and left in place.
  struct stat st{};
  if (lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
      // A file that root leaves in the console user's home belongs to that user.
      if (type == kLockTypeUserHome) (void)kivo::platform::GiveToConsoleUser(fd);
      close(fd);
    }
  }
  createLock();
}

NativeLock::~NativeLock() {
  releaseLock();
  if (semId != -1) {
    if (SemOp(semId, usersIndex, -1, IPC_NOWAIT | SEM_UNDO) == 0 &&
        semctl(semId, usersIndex, GETVAL) == 0) {
      semctl(semId, 0, IPC_RMID);
    }
    semId = -1;
  }
}

bool NativeLock::createLock() {
  if (semId != -1) return true;
  if (path.empty()) return false;
  key_t key = ftok(path.c_str(), id);
  if (key == -1) {
    semId = -1;
    return false;
  }
  int set = semget(key, 0, 0);
  if (set == -1) {
    set = CreateOrJoin(key, 2, 0, lockIndex, initialValue);
    if (set == -1) {
      semId = -1;
      return false;
    }
  }
  if (SemOp(set, usersIndex, 1, SEM_UNDO) == -1) {
    semId = -1;
    return false;
  }
  semId = set;
  return true;
}

bool NativeLock::acquireLock() {
  if (!createLock()) return false;
  if (SemOp(semId, lockIndex, -1, IPC_NOWAIT | SEM_UNDO) == -1) return false;
  locked = true;
  return true;
}

bool NativeLock::releaseLock() {
  if (!locked) return true;
  if (semId != -1 && SemOp(semId, lockIndex, 1, SEM_UNDO) == -1) return false;
  locked = false;
  return true;
}

bool NativeLock::isLocked() {
  int value = 0;
  if (semId != -1) {
    value = semctl(semId, lockIndex, GETVAL);
    if (value < 0) value = 0;
  }
  return value < initialValue;
}

bool NativeLock::IsLocked(int lockId, int initial, LockType type, const char* name, bool flag) {
  NativeLock probe(lockId, initial, type, name, flag);
  if (!probe.hasSemaphoreSet()) return true;
  return probe.isLocked();
}

// ---- SystemLevelMutex ----

SystemLevelMutex::SystemLevelMutex(int mutexId) : id(mutexId), semId(-1), acquired(false) {}

SystemLevelMutex::~SystemLevelMutex() { releaseLock(); }

bool SystemLevelMutex::acquireLock() {
  if (acquired) return true;
  key_t key = ftok(LockFolder().c_str(), id);
  if (key == -1) return false;
  int set = semget(key, 1, 0666);
  if (set == -1) {
    set = CreateOrJoin(key, 1, 1, 0, 1);
    if (set == -1) {
      semId = -1;
      return false;
    }
  }
  semId = set;
  if (SemOp(semId, 0, -1, IPC_NOWAIT | SEM_UNDO) == -1) return false;
  acquired = true;
  return true;
}

bool SystemLevelMutex::releaseLock() {
  if (!acquired) return true;
  if (semId == -1) return false;
  if (SemOp(semId, 0, 1, SEM_UNDO) == -1) return false;
  semId = -1;
  acquired = false;
  return true;
}

bool SystemLevelMutex::isLocked() {
  key_t key = ftok(LockFolder().c_str(), id);
  if (key == -1) return false;
  int set = semget(key, 0, 0);
  if (set == -1) return false;
  return semctl(set, 0, GETVAL) == 0;
}

bool SystemLevelMutex::waitUntilReleased() {
  key_t key = ftok(LockFolder().c_str(), id);
  if (key == -1) return true;
  int set = semget(key, 1, 0666);
  if (set == -1) return true;
  semId = set;
  if (SemOp(semId, 0, -1, SEM_UNDO) == -1) return false;
  return SemOp(semId, 0, 1, SEM_UNDO) == 0;
}

bool SystemLevelMutex::IsLocked(int mutexId) {
  SystemLevelMutex probe(mutexId);
  return probe.isLocked();
}

}  // namespace KivoUtils
