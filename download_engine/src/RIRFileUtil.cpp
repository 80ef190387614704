/*
 * Does the engine's file work on Linux: a mutex wrapper, an object that reads and writes one open
 * download file, and helpers for creating, renaming and deleting files, measuring space and
 * converting numbers. The file object opens an existing file in init, and its later calls use that
 * descriptor under one lock, so threads can write segments at different offsets. Failures are kept
 * as an error packet for getLastError, while the helpers report through an error argument or a
 * bool. Space checks ask the user's quota first and the volume second.
 */
#include "download_engine/RIRFileUtil.h"

#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <pwd.h>
#include <sys/quota.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>

#include "KivoUtils/FileUtils.h"
#include "RIRLog.h"
#include "download_engine/RIRClock.h"
#include "platform/ConsoleUser.h"
#include "platform/FileWrites.h"
#include "platform/Settings.h"
#include "platform/SystemFacts.h"
#include "platform/UserFolders.h"

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif

// ---------------------------------------------------------------------------------------------
// RIRLock

void RIRLock::init() {
  // A failing mutex call ends the process, since going on without the lock could corrupt shared
  // state. Each operation has its own code; the parent sees the low eight bits, so -21 arrives as
  // 235 and -24 as 232.
  if (pthread_mutex_init(&mutex_, nullptr) != 0) {
    RIR_ERROR("Error initializing mutex");
    std::exit(-21);
  }
}

void RIRLock::acquireLock() {
  if (pthread_mutex_lock(&mutex_) != 0) {
    RIR_ERROR("Error acquiring mutex");
    std::exit(-22);
  }
}

void RIRLock::freeLock() {
  if (pthread_mutex_unlock(&mutex_) != 0) {
    RIR_ERROR("Error releasing mutex");
    std::exit(-23);
  }
}

void RIRLock::deleteLock() {
  if (pthread_mutex_destroy(&mutex_) != 0) {
    RIR_ERROR("Error deleting mutex");
    std::exit(-24);
  }
}

// ---------------------------------------------------------------------------------------------
// RIRFileUtil

namespace {

bool IsDiskFullErrno(int error) { return kivo::platform::IsDiskFullError(error); }

// Error numbers whose meaning the platform code table knows (access or path); these travel as they
// are, so the client sees "access denied" or "invalid path" rather than a generic file error.
bool IsMeaningfulErrno(int error) {
  switch (error) {
    case EACCES:
    case EPERM:
    case EROFS:
    case ENAMETOOLONG:
    case ENOTDIR:
    case ELOOP:
    case EISDIR:
    case ENXIO:
    case ENODEV:
      return true;
    default:
      return false;
  }
}

}  // namespace

RIRFileUtil::RIRFileUtil() { lock_.init(); }

RIRFileUtil::~RIRFileUtil() {
  // Closing takes the lock, so the mutex can be destroyed only afterwards.
  closeFile();
  lock_.deleteLock();
}

// Classifies in order: a full disk gets the engine's code, an access or path errno travels
// unchanged, and anything else is judged by comparing bytes with the quota and free space. For a
// failed write, bytes is the part still unwritten.
void RIRFileUtil::setFileError(int error, const std::string& message, uint64_t bytes) {
  lastError_ = InternalErrorPacket{};
  lastError_.type = ERROR_FILE_SYSTEM;
  if (IsDiskFullErrno(error))
    lastError_.code = kRIRCodeDiskFull;
  else if (IsMeaningfulErrno(error))
    lastError_.code = static_cast<uint64_t>(error);
  else
    lastError_.code = RIRErrorHandler::mapMacExceptionIntoFileHandleZEZErrorCodes(path_, message, bytes);
  // A full disk is reported in the words of the platform code table, with the file it stopped.
  lastError_.message = lastError_.code == kRIRCodeDiskFull ? RIRErrorHandler::diskFullMessage(path_) : message;
}

bool RIRFileUtil::init(const std::string& path, fileMode /*mode*/) {
  closeFile();
  const std::string previousPath = path_;
  // Set before the open because setFileError uses path_ for its message and its space query. A
  // failed init puts the old path back, but the earlier file stays closed.
  path_ = path;
  int error = 0;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    int fd = rirUtilities::openOwnRegularFile(path, O_RDWR, error, toConsoleUser_);
    if (fd >= 0) {
      RIRLockGuard guard(lock_);
      fd_ = fd;
      struct stat st;
      if (::fstat(fd, &st) == 0) {
        // Device and inode identify the opened file itself, even if its path is later given to
        // another file.
        device_ = static_cast<uint64_t>(st.st_dev);
        inode_ = static_cast<uint64_t>(st.st_ino);
      }
      return true;
    }
    if (error == EACCES) break;  // not a file of ours: a second look changes nothing
    if (attempt == 1) {
      RIR_INFO("File handle for %s couldn't be initialised. Retrying now.", path.c_str());
      RIRClock::current().sleepMilliseconds(500);
    }
  }
  RIR_ERROR("Retry count: %d reached, but File handle for %s couldn't be initialised.", 2, path.c_str());
  setFileError(error, strerror(error), 0);
  path_ = previousPath;
  return false;
}

bool RIRFileUtil::closeFile() {
  RIRLockGuard guard(lock_);
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  return true;
}

// Writes at an absolute offset and holds the lock until the whole segment is done. A failure part
// way leaves the earlier bytes in the file, so a false result does not mean that nothing was
// written. A zero length succeeds even with null bytes.
bool RIRFileUtil::writeSegment(uint64_t offset, const void* bytes, uint32_t length) {
  RIRLockGuard guard(lock_);
  if (fd_ < 0) {
    RIR_ERROR("file handler not initialized");
    return false;
  }
  if (bytes == nullptr && length > 0) return false;
  const auto* p = static_cast<const uint8_t*>(bytes);
  uint32_t done = 0;
  while (done < length) {
    const uint32_t step = std::min<uint32_t>(length - done, kWriteChunkBytes);
    ssize_t n = kivo::platform::WriteToFileAt(fd_, p + done, step, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    // A write that makes no progress is treated as a full disk; otherwise the loop would spin
    // forever.
    if (n <= 0) {
      setFileError(n < 0 ? errno : ENOSPC, "Failed to write the segment in the file which is to be downloaded",
                   length - done);
      return false;
    }
    done += static_cast<uint32_t>(n);
  }
  return true;
}

// Reaching the end of the file is a success with fewer bytes, so callers must compare *bytesRead
// with the length they asked for. On an error *bytesRead stays 0, even if some bytes were already
// copied into the buffer.
bool RIRFileUtil::readSegment(uint64_t offset, void* buffer, uint32_t length, uint32_t* bytesRead) {
  RIRLockGuard guard(lock_);
  if (bytesRead) *bytesRead = 0;
  if (fd_ < 0) {
    RIR_ERROR("file handler not initialized");
    setFileError(EBADF, "file handler not initialized", 0);
    return false;
  }
  if (buffer == nullptr && length > 0) return false;
  auto* p = static_cast<uint8_t*>(buffer);
  uint32_t done = 0;
  while (done < length) {
    ssize_t n = ::pread(fd_, p + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      setFileError(errno, strerror(errno), 0);
      return false;
    }
    if (n == 0) break;  // end of the file
    done += static_cast<uint32_t>(n);
  }
  if (bytesRead) *bytesRead = done;
  return true;
}

// On success the caller owns the buffer and must free it with delete[]; on failure it is null and
// size is 0. A file of 100 bytes read from offset 40 wants 60 and allocates 61, the last for a
// terminating zero that size leaves out. An offset at or past the end gives an empty but allocated
// buffer.
bool RIRFileUtil::readCompleteFile(uint8_t*& buffer, uint64_t& size, uint64_t offset) {
  buffer = nullptr;
  size = 0;
  uint64_t fileSize = 0;
  {
    // The lock is held only in this block: readSegment takes it again, and a default mutex locked
    // twice by one thread would deadlock.
    RIRLockGuard guard(lock_);
    struct stat st;
    if (fd_ < 0 || ::fstat(fd_, &st) != 0) {
      setFileError(fd_ < 0 ? EBADF : errno, "file handler not initialized", 0);
      return false;
    }
    fileSize = static_cast<uint64_t>(st.st_size);
  }
  const uint64_t wanted = fileSize > offset ? fileSize - offset : 0;
  if (wanted > kMaxCompleteFileRead) {
    setFileError(EFBIG, "The file is too large to be read at once", 0);
    return false;
  }
  auto* data = new (std::nothrow) uint8_t[wanted + 1];
  if (data == nullptr) {
    setFileError(ENOMEM, "Out of memory", 0);
    return false;
  }
  uint32_t got = 0;
  if (!readSegment(offset, data, static_cast<uint32_t>(wanted), &got)) {
    delete[] data;
    return false;
  }
  // Placed after the bytes really read, because the file may have shrunk since its size was taken.
  data[got] = 0;
  buffer = data;
  size = got;
  return true;
}

bool RIRFileUtil::fileSize(uint64_t& size) {
  RIRLockGuard guard(lock_);
  struct stat st;
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) {
    setFileError(fd_ < 0 ? EBADF : errno, "file handler not initialized", 0);
    return false;
  }
  size = static_cast<uint64_t>(st.st_size);
  return true;
}

// Finds the first hole at or after the offset, which shows how far data reaches in a file that was
// extended before it was filled. Holes are tracked in blocks, so one byte written to a file with 4
// KiB blocks can report 4096. A file system without hole support reports the end of the file.
// UINT64_MAX means unknown, and 0 means that no file is open.
uint64_t RIRFileUtil::writtenUpTo(uint64_t offset) {
  RIRLockGuard guard(lock_);
  if (fd_ < 0) return 0;
  // This moves the descriptor's own position, which does not matter to readSegment because pread
  // takes an explicit offset.
  const off_t hole = ::lseek(fd_, static_cast<off_t>(offset), SEEK_HOLE);
  if (hole >= 0) return static_cast<uint64_t>(hole);
  return errno == ENXIO ? offset : UINT64_MAX;  // ENXIO: the offset lies at or past the end
}

bool RIRFileUtil::setLength(uint64_t size) {
  RIRLockGuard guard(lock_);
  // Growing adds a hole that reads as zeros and reserves no disk space, so later writes can still
  // meet a full disk; shrinking discards the tail.
  if (fd_ < 0 || ::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
    setFileError(fd_ < 0 ? EBADF : errno, "Failed to set the length of the file which is to be downloaded", size);
    return false;
  }
  return true;
}

bool RIRFileUtil::flush() {
  RIRLockGuard guard(lock_);
  if (fd_ < 0) return false;
  // Waits until the data and the metadata needed to read it back, such as the size, have been
  // handed to the device; timestamps may lag behind.
  if (::fdatasync(fd_) != 0) {
    setFileError(errno, strerror(errno), 0);
    return false;
  }
  return true;
}

InternalErrorPacket RIRFileUtil::getLastError() const {
  // The lock's methods are not const, hence the cast. The packet is copied while the lock is held,
  // so a write failing on another thread cannot change it halfway.
  auto& self = const_cast<RIRFileUtil&>(*this);
  RIRLockGuard guard(self.lock_);
  return lastError_;
}

// ---------------------------------------------------------------------------------------------
// rirUtilities

namespace {

// Null selects the real system query; a stored function replaces it for the whole process.
std::atomic<rirUtilities::QuotaQuery> gQuotaQuery{nullptr};
std::atomic<rirUtilities::FreeSpaceQuery> gFreeSpaceQuery{nullptr};

// The nearest existing folder at or above `path` (space is asked of the volume that will hold it).
std::string ExistingAncestor(std::string path) {
  struct stat st;
  // If only /home/u exists, /home/u/a/b is shortened to /home/u/a and then to /home/u. A relative
  // name with no slash left falls back to the current folder.
  while (!path.empty() && ::stat(path.c_str(), &st) != 0) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    path = slash == 0 ? "/" : path.substr(0, slash);
  }
  return path.empty() ? "." : path;
}

bool StatvfsFreeSpace(const std::string& path, uint64_t& freeBytes) {
  struct statvfs vfs;
  if (::statvfs(ExistingAncestor(path).c_str(), &vfs) != 0) return false;
  // f_bavail leaves out the blocks reserved for root, and it is counted in units of f_frsize: 1000
  // blocks of 4096 bytes give 4,096,000.
  freeBytes = static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize);
  return true;
}

// Returns 1 with the remaining bytes, 0 when no quota applies and -1 when the query itself failed.
// Root is answered with 0 at once, since quota limits do not bind it.
int RealQuotaQuery(const std::string& path, uint64_t& available) {
  available = 0;
  if (geteuid() == 0 || getuid() == 0) return 0;
  struct stat st;
  const std::string existing = ExistingAncestor(path);
  if (::stat(existing.c_str(), &st) != 0) return 0;
  std::string device;
  for (const auto& volume : kivo::platform::GetMountedVolumes()) {
    // quotactl needs the block device, not a path, so the mounted volume with the same device
    // number as the folder is looked up.
    if (makedev(volume.deviceMajor, volume.deviceMinor) == st.st_dev) device = volume.source;
  }
  if (device.empty() || device[0] != '/') return 0;  // not a block device: no user quotas
  struct dqblk quota;
  std::memset(&quota, 0, sizeof quota);
  if (::quotactl(QCMD(Q_GETQUOTA, USRQUOTA), device.c_str(), static_cast<int>(geteuid()),
                 reinterpret_cast<caddr_t>(&quota)) != 0) {
    const int error = errno;
    // The volume has no quota support, or quotas are off.
    if (error == ENOTSUP || error == ENOSYS || error == ESRCH || error == ENOTBLK || error == ENODEV ||
        error == ENOENT || error == EINVAL)
      return 0;
    RIR_ERROR("Error util_GetQuotaSize got error (%d) while querying quota information. Errorno (%d). error msg -- %s",
              -1, error, strerror(error));
    return -1;
  }
  // Block limits are counted in 1 KiB quota blocks.
  return rirUtilities::quotaAvailableFromLimits(quota.dqb_bhardlimit * 1024, quota.dqb_bsoftlimit * 1024,
                                                quota.dqb_curspace, available);
}

// remove works for files and for empty folders alike; a nonzero result makes nftw stop the walk.
int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

}  // namespace

// The process's effective user always counts as an owner. The console user counts only when the
// caller asks for it and the platform reports one served by root.
bool rirUtilities::isDownloadOwner(uid_t uid, bool toConsoleUser) {
  if (uid == ::geteuid()) return true;
  if (!toConsoleUser) return false;
  const auto user = kivo::platform::ConsoleUserServedByRoot();
  return user && user->uid == uid;
}

bool rirUtilities::giveToConsoleUser(int fd, bool toConsoleUser) {
  return !toConsoleUser || kivo::platform::GiveToConsoleUser(fd);
}

// Returns a descriptor that the caller must close, or -1 with error set. A symbolic link and a
// file that fails the checks both give EACCES, which RIRFileUtil::init takes as a reason not to
// retry.
int rirUtilities::openOwnRegularFile(const std::string& path, int flags, int& error, bool toConsoleUser) {
  // Non-blocking, so that a FIFO planted at the name cannot hold the open.
  const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = errno == ELOOP ? EACCES : errno;  // a symbolic link at the name
    return -1;
  }
  struct stat st;
  // The checks run on the open descriptor, so they describe the file actually opened even if the
  // name changes meanwhile. A link count other than 1 means that the same contents are also
  // reachable under another name, or no longer under any.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !isDownloadOwner(st.st_uid, toConsoleUser) ||
      st.st_nlink != 1) {
    RIR_ERROR("%s is not a regular file of this user with a single name; it is not used", path.c_str());
    ::close(fd);
    error = EACCES;
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

bool rirUtilities::createFile(const std::string& path, int& error, bool toConsoleUser) {
  // Only a new file: whatever is at the name (a file, a link, anything else) is left alone.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = errno;
    RIR_ERROR("Error creating local file. Error code: %d - message: %s", error, strerror(error));
    return false;
  }
  // Given away at once: a download ended here (even by a kill) leaves nothing of root's behind.
  if (!giveToConsoleUser(fd, toConsoleUser)) {
    // Saved first, because the logging, unlink and close that follow may overwrite errno.
    error = errno;
    RIR_ERROR("Error giving the local file to the user. Error code: %d - message: %s", error, strerror(error));
    ::unlink(path.c_str());
    ::close(fd);
    return false;
  }
  ::close(fd);
  return true;
}

mode_t rirUtilities::finishedFileMode() {
  // The umask is read, never set: setting it to learn it would change it for every thread meanwhile.
  mode_t mask = 022;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Umask:", 0) == 0) {
      // The text after the six characters of "Umask:" is octal. A umask of 0027 gives 0644 & ~027
      // = 0640; if the line cannot be read, the preset 022 gives 0644.
      mask = static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8)) & 0777;
      break;
    }
  }
  return 0644 & ~mask;
}

// Sets the length of an existing file of ours and deletes that file if this fails. error holds an
// errno when the open fails, but an engine code when the resize fails, so the two must be read
// differently.
bool rirUtilities::extendFileSize(const std::string& path, int& error, uint64_t size, bool toConsoleUser) {
  int fd = openOwnRegularFile(path, O_WRONLY, error, toConsoleUser);
  if (fd < 0) return false;
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    const int e = errno;
    error = IsDiskFullErrno(e) ? static_cast<int>(kRIRCodeDiskFull)
                               : static_cast<int>(RIRErrorHandler::mapMacExceptionIntoFileHandleZEZErrorCodes(
                                     path, strerror(e), size));
    ::close(fd);
    ::unlink(path.c_str());
    return false;
  }
  ::close(fd);
  return true;
}

bool rirUtilities::deleteFile(const std::string& path, int& error) {
  if (path.empty()) {
    RIR_ERROR("deleteFile : invalid filePath to delete");
    error = -80;
    return false;
  }
  struct stat st;
  // lstat looks at the name itself, so a dangling link is still found and removed, and unlink
  // never touches a link's target. A missing file is a success, which lets a deletion be repeated.
  if (::lstat(path.c_str(), &st) != 0) {
    RIR_TRACE("File does not exist!");
    return true;
  }
  if (::unlink(path.c_str()) != 0) {
    error = errno;
    return false;
  }
  return true;
}

bool rirUtilities::isFilePresent(const std::string& path) {
  struct stat st;
  if (!path.empty() && ::stat(path.c_str(), &st) == 0) return true;
  RIR_TRACE("File does not exist at %s", path.c_str());
  return false;
}

bool rirUtilities::isDirectoryPresent(const std::string& path) {
  struct stat st;
  if (!path.empty() && ::stat(path.c_str(), &st) == 0) return true;
  RIR_TRACE("Unable to detect directory existence for %s", path.c_str());
  return false;
}

bool rirUtilities::createDirectory(const std::string& path, int& error) {
  if (path.empty()) {
    error = ENOENT;
    return false;
  }
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    error = ENOTDIR;
    return false;
  }
  // Creates each level in turn: /a/b makes /a at position 2 and /a/b at position 4. Starting at 1
  // avoids an empty first part for an absolute path.
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    const std::string part = path.substr(0, pos);
    // EEXIST is accepted because parent folders usually exist and another process may create one
    // at the same moment.
    if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
      error = errno;
      return false;
    }
  }
  // Needed because EEXIST is also returned for a plain file; only this check confirms that the
  // result is a folder.
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    error = ENOTDIR;
    return false;
  }
  return true;
}

bool rirUtilities::deleteDirectory(const std::string& path, int& error) {
  // FTW_DEPTH visits contents before their folder, since only an empty folder can be removed.
  // FTW_PHYS removes symbolic links without following them. At most 16 descriptors are used, and a
  // failure can leave the tree partly deleted.
  if (path.empty() || ::nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS) != 0) {
    error = path.empty() ? ENOENT : errno;
    RIR_ERROR("Failed to delete the directory %s. Error is %d, error domain is %s and description is %s",
              path.c_str(), error, "POSIX", strerror(error));
    return false;
  }
  return true;
}

// The new path comes first in the arguments. An existing destination is never replaced: the call
// fails with EEXIST and both files stay as they were.
bool rirUtilities::renameFile(const std::string& newPath, const std::string& oldPath, int& error) {
  if (newPath.empty() || oldPath.empty()) {
    RIR_ERROR("invalid params for renameFile");
    return false;
  }
  int rc = static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, oldPath.c_str(), AT_FDCWD, newPath.c_str(),
                                      RENAME_NOREPLACE));
  if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
    // The file system cannot rename without replacing: a hard link is refused atomically when the
    // destination exists; the old name is removed once the new one is in place.
    rc = ::link(oldPath.c_str(), newPath.c_str());
    if (rc == 0) ::unlink(oldPath.c_str());
  }
  if (rc != 0) {
    error = errno;
    RIR_ERROR("Failed to rename the file from %s to %s. Error is %d and error domain is %s", oldPath.c_str(),
              newPath.c_str(), error, "POSIX");
    return false;
  }
  return true;
}

bool rirUtilities::CreateFileWithContentAtPath(const std::string& path, const std::string& content) {
  if (path.empty()) return false;
  return KivoUtils::FileUtils::CreateFileWithContentAtPath(path, content, nullptr, true);
}

int rirUtilities::quotaAvailableFromLimits(uint64_t hardLimit, uint64_t softLimit, uint64_t used,
                                           uint64_t& available) {
  // A soft limit takes precedence over the hard one. With soft 1000, hard 1200 and 900 used, 100
  // remain; with 1100 used the answer is 0 rather than a wrapped huge number.
  const uint64_t limit = softLimit != 0 ? softLimit : hardLimit;
  if (limit == 0) {
    RIR_INFO("Note there is Quota on system and not configured or zero quotaLimit specified for this user. "
             "Treating as quota not enabled.");
    return 0;
  }
  available = limit > used ? limit - used : 0;
  return 1;
}

int rirUtilities::util_getAvailableQuotaSize(const std::string& path, uint64_t& available) {
  if (QuotaQuery query = gQuotaQuery.load()) return query(path, available);
  return RealQuotaQuery(path, available);
}

// Both tests are strict: a file exactly as large as the remaining quota or free space is refused.
// A failed query also counts as not enough, while a missing quota leaves the decision to the
// volume.
bool rirUtilities::utilHaveEnoughSpace(const std::string& path, uint64_t bytes, int& error) {
  error = 0;
  uint64_t available = 0;
  const int quota = util_getAvailableQuotaSize(path, available);
  if (quota == 1 && bytes >= available) return false;
  if (quota == -1) {
    RIR_ERROR("Error util_GetQuotaSize got error.");
    return false;
  }
  uint64_t freeBytes = 0;
  if (!utilGetFreeSpace(path, freeBytes)) return false;
  return bytes < freeBytes;
}

bool rirUtilities::utilGetFreeSpace(const std::string& path, uint64_t& freeBytes) {
  FreeSpaceQuery query = gFreeSpaceQuery.load();
  return query ? query(path, freeBytes) : StatvfsFreeSpace(path, freeBytes);
}

bool rirUtilities::getInt32FromString(const std::string& text, unsigned long& value) {
  // The sign is extended before the conversion to unsigned, so "-1" becomes the largest unsigned
  // long. Text without a leading number gives 0, and the result is still true.
  value = static_cast<unsigned long>(static_cast<long>(static_cast<int32_t>(std::atoi(text.c_str()))));
  return true;
}

// Reads exactly length characters and needs no terminator. Empty text counts as 0; signs, spaces
// and other characters are refused, and value stays 0 on failure.
bool rirUtilities::getInt64FromString(const char* text, uint32_t length, uint64_t& value) {
  value = 0;
  if (length == 0) return true;
  if (text == nullptr || length > kMaxDecimalDigits + 1) return false;
  uint64_t result = 0;
  for (uint32_t i = 0; i < length; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, because unsigned overflow would wrap silently.
    // 18446744073709551615 is still accepted, while a last digit of 6 is refused.
    if (result > (UINT64_MAX - digit) / 10) return false;  // would overflow
    result = result * 10 + digit;
  }
  value = result;
  return true;
}

bool rirUtilities::getStringFromInt64(uint64_t value, std::string& text) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%llu", static_cast<unsigned long long>(value));
  text = buffer;
  return true;
}

bool rirUtilities::utilGetStringFromNativeString(const std::string& in, std::string& out) {
  out = in;
  return true;
}

bool rirUtilities::utilGetNativeStringFromString(const std::string& in, std::string& out) {
  out = in;
  return true;
}

size_t rirUtilities::osStringLength(const char* text) { return text ? std::strlen(text) : 0; }

// Tries the console user's home, the configured folder, the password entry of the effective user
// and finally HOME. The result is true even when none is found, so callers must check for an empty
// path.
bool rirUtilities::utilGetUserFolderPath(std::string& path) {
  // The console user's home comes from the user database; no change of the process's identity.
  if (auto user = kivo::platform::GetConsoleUser(); user && !user->home.empty()) {
    path = user->home;
    return true;
  }
  const std::string configured = kivo::platform::GetSettings().homeFolder;
  if (!configured.empty()) {
    path = configured;
    return true;
  }
  if (struct passwd* pw = ::getpwuid(geteuid()); pw && pw->pw_dir) {
    path = pw->pw_dir;
    return true;
  }
  const char* home = std::getenv("HOME");
  path = home ? home : "";
  return true;
}

// Passing null brings back the real query.
void rirUtilities::setQuotaQueryForTesting(QuotaQuery query) { gQuotaQuery.store(query); }
void rirUtilities::setFreeSpaceQueryForTesting(FreeSpaceQuery query) { gFreeSpaceQuery.store(query); }
