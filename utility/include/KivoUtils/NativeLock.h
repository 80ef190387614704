#pragma once
// Cross-process locks on System V semaphores.
//
// Both classes key their semaphore set with ftok() of a path and an id. Only the low eight bits of the
// id take part, so ids that differ only above them name the same set on the same path. A NativeLock of
// type TmpFolder without a name (path "/tmp", flag false) and a SystemLevelMutex with the same id share
// one set, and semaphore 0 is the lock semaphore for both.
//
// Every decrement of a lock semaphore carries SEM_UNDO: the kernel hands the unit back when the holder
// dies without releasing it. The objects are not thread-safe; use one from one thread at a time.
#include <string>

namespace KivoUtils {

enum LockType : int {
  kLockTypeTmpFolder = 0,  // the lock file lies under "/tmp"
  kLockTypeUserHome = 1,   // the lock file lies in the console user's home folder
  // any other value: the name is the whole path
};

// A semaphore set of two: the lock semaphore and a count of the live NativeLock objects of the key in
// every process. The last object to go removes the set.
class NativeLock {
 public:
  // `name` may be null. With `flag` true the lock semaphore is index 1 and the users count index 0.
  NativeLock(int id, int initialValue, LockType type, const char* name, bool flag);
  ~NativeLock();
  NativeLock(const NativeLock&) = delete;
  NativeLock& operator=(const NativeLock&) = delete;

  // True when this object now holds the lock; never waits.
  bool acquireLock();
  // True when the lock was not held or has been released.
  bool releaseLock();
  // True when the lock semaphore is below the initial value, or when there is no set (and the initial
  // value is positive).
  bool isLocked();

  // Whether a lock built from these arguments is held by anyone; true when no set could be made.
  static bool IsLocked(int id, int initialValue, LockType type, const char* name, bool flag);

  // The file whose identity makes the key.
  const std::string& getPath() const { return path; }
  bool hasSemaphoreSet() const { return semId != -1; }

 private:
  bool createLock();

  int id;
  int semId;
  int initialValue;
  bool locked;
  std::string path;
  int lockIndex;
  int usersIndex;
};

// A single semaphore keyed by ftok("/tmp", id). Its set is never removed: it stays with value 1 when
// free and 0 when held.
class SystemLevelMutex {
 public:
  explicit SystemLevelMutex(int id);
  virtual ~SystemLevelMutex();
  SystemLevelMutex(const SystemLevelMutex&) = delete;
  SystemLevelMutex& operator=(const SystemLevelMutex&) = delete;

  // True when this object now holds the mutex; never waits.
  virtual bool acquireLock();
  virtual bool releaseLock();
  // True when a set exists for the key and its semaphore 0 is 0. Creates nothing.
  virtual bool isLocked();
  // Blocks until the holder releases; true at once when there is no set.
  virtual bool waitUntilReleased();

  static bool IsLocked(int id);

 private:
  int id;
  int semId;
  bool acquired;
};

}  // namespace KivoUtils
