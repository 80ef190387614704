#include "KivoUtils/NativeLock.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "KivoUtils/FileUtils.h"
#include "platform/ConsoleUser.h"
#include "platform/UniqueFd.h"
#include "platform/UserFolders.h"

namespace KivoUtils {
namespace {

// Where the locks lie below the console user's home folder when no lock folder is named.
constexpr const char* kLockFolderBelowHome = "Library/Application Support/Zubro/Kivo/Locks";

// Owners whose folders and lock files this process uses.
bool TrustedOwner(uid_t uid) {
  if (uid == 0 || uid == geteuid()) return true;
  const auto console = kivo::platform::GetConsoleUser();
  return console && console->uid == uid;
}

using kivo::platform::UniqueFd;

// Opens the lock folder (making the default one when missing); -1 when there is none, or when it is
// a link, not a folder, another user's, or writable by group or others.
int OpenLockFolder(std::string* pathOut) {
  std::string folder;
  const char* chosen = ::getenv("KIVO_LOCK_FOLDER");
  if (chosen != nullptr && *chosen != '\0') {
    if (*chosen != '/') return -1;
    folder = chosen;
  } else {
    std::string home;
    if (!FileUtils::GetDirectoryPath(9, home) || home.empty() || home[0] != '/') return -1;
    if (!kivo::platform::MakeUserFolders(home, kLockFolderBelowHome, 0700)) return -1;
    folder = home + (home.back() == '/' ? "" : "/") + kLockFolderBelowHome;
  }
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return -1;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & 0022) != 0 ||
      !TrustedOwner(st.st_uid)) {
    return -1;
  }
  if (pathOut != nullptr) *pathOut = folder;
  return fd.release();
}

// What kind of file a status names, for a line that says why a lock file is not used.
std::string KindOf(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "not a regular file";
}

// Why the existing file `name` in `folder` (at `folderPath`) cannot be a lock file, after an open
// failed with `error`.
std::string WhyNotOpened(int folder, const std::string& folderPath, const std::string& name, int error) {
  const std::string path = folderPath + "/" + name;
  struct stat st {};
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
    return path + " is " + KindOf(st.st_mode);
  }
  return path + " cannot be opened: " + std::strerror(error);
}

// Why the open lock file `name` (status `st`) is not used; "" when it may be.
std::string WhyNotUsed(const std::string& folderPath, const std::string& name, const struct stat& st) {
  const std::string path = folderPath + "/" + name;
  if (!S_ISREG(st.st_mode)) return path + " is " + KindOf(st.st_mode) + ", not a regular file";
  if (st.st_nlink != 1) return path + " has " + std::to_string(st.st_nlink) + " links (a second name of another file)";
  if (!TrustedOwner(st.st_uid)) return path + " is another user's file (uid " + std::to_string(st.st_uid) + ")";
  if ((st.st_mode & 0022) != 0) return path + " may be written by group or others";
  return "";
}

// Opens the lock file `name` in the lock folder, making it (0600, exclusively) when `create` is true
// and it is missing. -1 when it is missing, a link, not a regular file, has another link, belongs to
// another user or may be written by group or others. `problem` (when given) then says why the file
// that is there cannot be used; it stays empty when the file is missing or the folder itself cannot
// be used (LockFolderPath tells that).
int OpenLockFile(const std::string& name, bool create, std::string* problem = nullptr) {
  const OwnUserForLockFiles ownIds;
  std::string folderPath;
  UniqueFd folder(OpenLockFolder(&folderPath));
  if (folder.get() < 0) return -1;
  std::string ignored;
  std::string& why = problem != nullptr ? *problem : ignored;
  int fd = -1;
  if (create) {
    fd = ::openat(folder.get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      // A lock file root makes in the console user's folder belongs to that user.
      if (!kivo::platform::GiveToConsoleUser(fd)) {
        ::close(fd);
        ::unlinkat(folder.get(), name.c_str(), 0);
        why = folderPath + "/" + name + " cannot be given to the console user";
        return -1;
      }
      return fd;
    }
    if (errno != EEXIST) {
      why = folderPath + "/" + name + " cannot be made: " + std::strerror(errno);
      return -1;
    }
  }
  UniqueFd existing(::openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (existing.get() < 0) {
    if (errno != ENOENT) why = WhyNotOpened(folder.get(), folderPath, name, errno);
    return -1;
  }
  struct stat st {};
  if (::fstat(existing.get(), &st) != 0) {
    why = WhyNotOpened(folder.get(), folderPath, name, errno);
    return -1;
  }
  why = WhyNotUsed(folderPath, name, st);
  if (!why.empty()) return -1;
  return existing.release();
}

std::string NameForId(int id, bool flag) {
  char name[32];
  std::snprintf(name, sizeof name, "lock-%d%s", id & 0xff, flag ? ".1" : "");
  return name;
}

// The name of the lock keyed by the identity of the file at `path`; "" when there is no such file.
std::string NameForKeyFile(const std::string& path, int id, bool flag) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "";
  char name[96];
  std::snprintf(name, sizeof name, "key-%" PRIxMAX "-%" PRIuMAX "-%d%s", static_cast<uintmax_t>(st.st_dev),
                static_cast<uintmax_t>(st.st_ino), id & 0xff, flag ? ".1" : "");
  return name;
}

// Whether some description other than `mine` holds a lock on the file of `fd`.
bool HeldByAnother(int fd) {
  UniqueFd probe(::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (probe.get() < 0) return true;
  while (::flock(probe.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return true;
  }
  ::flock(probe.get(), LOCK_UN);
  return false;
}

bool TakeLock(int fd, int operation) {
  for (;;) {
    if (::flock(fd, operation) == 0) return true;
    if (errno != EINTR) return false;
  }
}

// A process name as a log line may show it: printable ASCII only.
std::string Printable(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') break;
    out += (c >= 0x20 && c < 0x7f) ? c : '?';
  }
  return out;
}

// Names a process that holds a file lock on the file of `fd`, from the kernel's table of locks.
std::string DescribeHolder(int fd) {
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) return "";
  std::ifstream table("/proc/locks");
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string number, kind, advisory, access, pidText, identity;
    fields >> number >> kind;
    if (kind == "->") continue;  // a waiter, not a holder
    fields >> advisory >> access >> pidText >> identity;
    if (kind != "FLOCK") continue;
    unsigned major = 0, minor = 0;
    unsigned long long inode = 0;
    if (std::sscanf(identity.c_str(), "%x:%x:%llu", &major, &minor, &inode) != 3) continue;
    if (major != ::major(st.st_dev) || minor != ::minor(st.st_dev) || inode != st.st_ino) continue;
    const long pid = std::strtol(pidText.c_str(), nullptr, 10);
    if (pid <= 0) continue;
    std::string name;
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::getline(comm, name);
    std::string user = "unknown";
    struct stat proc {};
    if (::stat(("/proc/" + std::to_string(pid)).c_str(), &proc) == 0) {
      const auto entry = kivo::platform::LookupUser(proc.st_uid);
      user = entry ? Printable(entry->name) + " (uid " + std::to_string(proc.st_uid) + ")"
                   : "uid " + std::to_string(proc.st_uid);
    }
    return "process " + std::to_string(pid) + " (" + Printable(name) + ") of user " + user;
  }
  return "";
}

}  // namespace

std::string LockFolderPath() {
  std::string path;
  const OwnUserForLockFiles ownIds;
  UniqueFd folder(OpenLockFolder(&path));
  return folder.get() < 0 ? std::string() : path;
}

// ---- NativeLock ----

NativeLock::NativeLock(int lockId, int initial, LockType type, const char* name, bool swapped)
    : id(lockId), initialValue(initial), locked(false), flag(swapped), lockFd(-1) {
  const bool named = name != nullptr && *name != '\0';
  if (type == kLockTypeTmpFolder || type == kLockTypeUserHome) {
    if (type == kLockTypeTmpFolder) {
      path = LockFolderPath();
    } else if (!FileUtils::GetDirectoryPath(9, path) || path.empty()) {
      // Without the console user's home folder there is no lock (never one at the file-system root).
      path.clear();
      return;
    }
    if (path.empty()) return;
    if (named) {
      path += "/";
      path += name;
    }
  } else {
    path = name != nullptr ? name : "";
  }
  if (path.empty()) return;
  if (type == kLockTypeTmpFolder && !named) {
    lockFd = OpenLockFile(NameForId(id, flag), true, &problem);
    return;
  }
  // The lock is named after the identity of the key file. A file made for the occasion and removed
  // again would give each process its own identity and so no exclusion at all: it stays in place.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
      // A file that root leaves in the console user's home belongs to that user.
      if (type == kLockTypeUserHome) (void)kivo::platform::GiveToConsoleUser(fd);
      ::close(fd);
    }
  }
  const std::string lockName = NameForKeyFile(path, id, flag);
  if (!lockName.empty()) lockFd = OpenLockFile(lockName, true, &problem);
}

NativeLock::~NativeLock() {
  releaseLock();
  if (lockFd != -1) ::close(lockFd);
  lockFd = -1;
}

bool NativeLock::acquireLock() {
  if (lockFd == -1 || initialValue <= 0) return false;
  if (locked) return true;
  if (!TakeLock(lockFd, (initialValue > 1 ? LOCK_SH : LOCK_EX) | LOCK_NB)) return false;
  locked = true;
  return true;
}

bool NativeLock::releaseLock() {
  if (!locked) return true;
  if (lockFd != -1 && ::flock(lockFd, LOCK_UN) != 0) return false;
  locked = false;
  return true;
}

bool NativeLock::isLocked() {
  if (lockFd == -1) return initialValue > 0;
  if (locked) return true;
  return HeldByAnother(lockFd);
}

std::string NativeLock::holderDescription() { return DescribeHolder(lockFd); }

bool NativeLock::IsLocked(int lockId, int initial, LockType type, const char* name, bool swapped) {
  NativeLock probe(lockId, initial, type, name, swapped);
  if (!probe.hasLockFile()) return true;
  return probe.isLocked();
}

std::string NativeLock::HolderDescription(int lockId, int initial, LockType type, const char* name,
                                          bool swapped) {
  NativeLock probe(lockId, initial, type, name, swapped);
  return probe.holderDescription();
}

// ---- SystemLevelMutex ----

SystemLevelMutex::SystemLevelMutex(int mutexId) : id(mutexId), lockFd(-1), acquired(false) {}

SystemLevelMutex::~SystemLevelMutex() { releaseLock(); }

bool SystemLevelMutex::acquireLock() {
  if (acquired) return true;
  problem.clear();
  UniqueFd fd(OpenLockFile(NameForId(id, false), true, &problem));
  if (fd.get() < 0 || !TakeLock(fd.get(), LOCK_EX | LOCK_NB)) return false;
  lockFd = fd.release();
  acquired = true;
  return true;
}

bool SystemLevelMutex::releaseLock() {
  if (!acquired) return true;
  if (lockFd == -1) return false;
  if (::flock(lockFd, LOCK_UN) != 0) return false;
  ::close(lockFd);
  lockFd = -1;
  acquired = false;
  return true;
}

bool SystemLevelMutex::isLocked() {
  if (acquired) return true;
  UniqueFd fd(OpenLockFile(NameForId(id, false), false));
  if (fd.get() < 0) return false;
  return HeldByAnother(fd.get());
}

bool SystemLevelMutex::waitUntilReleased() {
  UniqueFd fd(OpenLockFile(NameForId(id, false), false));
  if (fd.get() < 0) return true;
  if (!TakeLock(fd.get(), LOCK_EX)) return false;
  return ::flock(fd.get(), LOCK_UN) == 0;
}

bool SystemLevelMutex::IsLocked(int mutexId) {
  SystemLevelMutex probe(mutexId);
  return probe.isLocked();
}

std::string SystemLevelMutex::HolderDescription(int mutexId) {
  UniqueFd fd(OpenLockFile(NameForId(mutexId, false), false));
  return DescribeHolder(fd.get());
}

}  // namespace KivoUtils
