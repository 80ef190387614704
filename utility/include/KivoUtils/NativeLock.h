#pragma once
// Cross-process locks on lock files.
//
// Each lock is a kernel file lock (flock) on a file in the lock folder: the folder named by
// KIVO_LOCK_FOLDER (tests name a private one), else "Library/Application Support/Zubro/Kivo/Locks"
// below the console user's home folder. Only root and the console user can write there, so no other
// user can make, replace or take a lock; and the kernel drops a lock when the process that holds it
// ends, however it ends, so no process can leave a lock held behind it. The folder and every lock
// file are opened without following links and used only when they belong to this process's user,
// root or the console user, nobody else may write them, and a lock file has a single link.
//
// A lock is named after the low eight bits of its id (as the key of a System V set would be), so
// ids that differ only above them name the same lock. A NativeLock of type TmpFolder without a name
// (flag false) and a SystemLevelMutex with the same id share one lock file: SystemLevelMutex::IsLocked
// sees a NativeLock holder. A NativeLock on another path is named after the identity (device and
// inode) of that path's file and the id.
//
// Each object opens its own description of the lock file, so two objects in one process exclude
// each other as two processes do. The objects are not thread-safe; use one from one thread at a time.
#include <string>

namespace KivoUtils {

enum LockType : int {
  kLockTypeTmpFolder = 0,  // the lock lies in the lock folder
  kLockTypeUserHome = 1,   // the key file lies in the console user's home folder
  // any other value: the name is the whole path of the key file
};

// The folder the locks lie in, made when missing; "" when there is none that can be trusted.
std::string LockFolderPath();

// A lock that `initialValue` holders may share: 1 (a mutex) is held by one object at a time; a
// larger value lets several hold it at once (a shared lock); 0 or less can never be held.
class NativeLock {
 public:
  // `name` may be null. With `flag` true the lock is a different one from the flag-false lock of the
  // same key.
  NativeLock(int id, int initialValue, LockType type, const char* name, bool flag);
  ~NativeLock();
  NativeLock(const NativeLock&) = delete;
  NativeLock& operator=(const NativeLock&) = delete;

  // True when this object now holds the lock; never waits.
  bool acquireLock();
  // True when the lock was not held or has been released.
  bool releaseLock();
  // True when anyone (this object included) holds the lock, or when there is no lock file (and the
  // initial value is positive).
  bool isLocked();
  // "process <pid> (<name>) of user <user>" for a process that holds the lock, or "" when none
  // is known.
  std::string holderDescription();
  // Why the lock file that is in the lock folder cannot be used ("<path> is a symbolic link", "...
  // has 2 links", "... is a FIFO, not a regular file", "... is another user's file"), so that no lock
  // could be had; "" when there was none to refuse (or the folder itself is unusable).
  const std::string& unusableReason() const { return problem; }

  // Whether a lock built from these arguments is held by anyone; true when no lock file could be made.
  static bool IsLocked(int id, int initialValue, LockType type, const char* name, bool flag);
  static std::string HolderDescription(int id, int initialValue, LockType type, const char* name, bool flag);

  // The file whose identity names the lock (for type TmpFolder without a name: the lock folder).
  const std::string& getPath() const { return path; }
  bool hasLockFile() const { return lockFd != -1; }

 private:
  int id;
  int initialValue;
  bool locked;
  bool flag;
  std::string path;
  int lockFd;
  std::string problem;
};

// A mutex named after the low eight bits of its id in the lock folder. Its lock file is never
// removed.
class SystemLevelMutex {
 public:
  explicit SystemLevelMutex(int id);
  virtual ~SystemLevelMutex();
  SystemLevelMutex(const SystemLevelMutex&) = delete;
  SystemLevelMutex& operator=(const SystemLevelMutex&) = delete;

  // True when this object now holds the mutex; never waits.
  virtual bool acquireLock();
  // After an acquireLock that failed: why the lock file cannot be used, as
  // NativeLock::unusableReason says; "" when it failed for another reason (another holder).
  const std::string& unusableReason() const { return problem; }
  virtual bool releaseLock();
  // True when the lock file exists and someone holds it. Creates nothing.
  virtual bool isLocked();
  // Blocks until the holder releases; true at once when there is no lock file.
  virtual bool waitUntilReleased();

  static bool IsLocked(int id);
  // "process <pid> (<name>) of user <user>" for a holder of the mutex, or "".
  static std::string HolderDescription(int id);

 private:
  int id;
  int lockFd;
  bool acquired;
  std::string problem;
};

}  // namespace KivoUtils
