#include "KivoUtils/UnzipHandler.h"
#include "KivoUtils/StringUtils.h"

#include <errno.h>
#include <fcntl.h>
#include <minizip/unzip.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "KivoUtils/LZMAHelper.h"
#include "KivoUtils/LogEntry.h"
#include "archive/ArchiveInternal.h"
#include "platform/FileWrites.h"
#include "platform/UniqueFd.h"

namespace KivoUtils {

namespace archive_internal {
namespace {
std::atomic<int> gRetryDelayMs{100};
}
void SetRetryDelayMs(int milliseconds) { gRetryDelayMs = milliseconds < 0 ? 0 : milliseconds; }
int RetryDelayMs() { return gRetryDelayMs.load(); }
}  // namespace archive_internal

namespace {

using namespace archive_internal;

constexpr const char* kClass = "UnzipHandler";
constexpr size_t kCentralBufferSize = 262144;
constexpr size_t kLocalBufferSize = 65536;
constexpr size_t kLinkReadPiece = 65535;
constexpr size_t kLzmaReadPiece = 65536;
constexpr uint64_t kLzmaOutputSlack = 65536;
// New folders: never writable by group or others, whatever the process's umask (see
// kArchivePermissionMask).
constexpr mode_t kFolderMode = 0755;
constexpr uint64_t kFileTypeMask = 0xF000;
constexpr uint64_t kFileTypeLink = 0xA000;
constexpr const char* kMetadataPrefix = "__MACOSX/";
constexpr char kTempPattern[] = "/tmp/kestup.temp.XXXXXX";

ZLibCallbackAction DefaultCallback(ZLibCBData*) { return ZLIB_CB_CONTINUE; }


void Pause() {
  const int ms = RetryDelayMs();
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

using kivo::platform::UniqueFd;

std::string StripTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// Opens an extraction folder itself, never through a final symbolic link.
UniqueFd OpenFolderNoFollow(const std::string& path) {
  return UniqueFd(::open(StripTrailingSlashes(path).c_str(),
                         O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Walks `count` components below the folder `root`, creating missing folders, and never passes
// through a symbolic link. Returns the last folder (or a copy of `root` for count 0).
UniqueFd WalkFolders(int root, const std::vector<std::string>& parts, size_t count, bool create,
                     const std::string& shownPath) {
  UniqueFd current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (!current.valid()) return current;
  for (size_t i = 0; i < count; ++i) {
    const char* name = parts[i].c_str();
    int next = ::openat(current.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT && create) {
      int attempt = 0;
      for (;;) {
        if (::mkdirat(current.get(), name, kFolderMode) == 0 || errno == EEXIST) break;
        const int err = errno;
        if (++attempt >= kRetryAttempts || err == ENOTDIR || err == ENAMETOOLONG) {
          LogMessage(nullptr, kClass, kivo::LOG_WARN,
                     "Failed to create directory after %d retry attempts: %s with code %s",
                     kRetryAttempts, shownPath.c_str(), StringUtils::GetLastErrorString(err).c_str());
          errno = err;
          return UniqueFd();
        }
        LogMessage(nullptr, kClass, kivo::LOG_TRACE, "Failed to create directory: %s with code %s",
                   shownPath.c_str(), StringUtils::GetLastErrorString(err).c_str());
        Pause();
      }
      next = ::openat(current.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (next < 0) return UniqueFd();
    current.reset(next);
  }
  return current;
}

bool WriteAll(int fd, const unsigned char* data, size_t size) {
  while (size > 0) {
    ssize_t n = kivo::platform::WriteToFile(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;  // nothing written and no error: the volume takes no more
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Opens an output file inside `folder` for writing, creating it with 0600 and never following a
// link. An existing regular file is truncated in place (metadata applied to it stays); one that
// has other hard links, or that cannot be opened for writing, is replaced.
int OpenOutputAt(int folder, const char* leaf) {
  // Usually the file is new.
  int fd = ::openat(folder, leaf, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0 || errno != EEXIST) return fd;
  fd = ::openat(folder, leaf, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0 && errno == EACCES && ::unlinkat(folder, leaf, 0) == 0) {
    fd = ::openat(folder, leaf, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  }
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  if (st.st_nlink > 1) {
    ::close(fd);
    if (::unlinkat(folder, leaf, 0) != 0) return -1;
    fd = ::openat(folder, leaf, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
  }
  if (::ftruncate(fd, 0) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The process's file creation mask, read without changing it: setting it, even for a moment, would
// change the modes of what other threads create meanwhile. 022 when the kernel does not report it.
mode_t CurrentUmask() {
  constexpr mode_t kUsual = 022;
  UniqueFd status(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
  if (!status.valid()) return kUsual;
  char text[4096];
  size_t length = 0;
  while (length < sizeof text - 1) {
    const ssize_t n = ::read(status.get(), text + length, sizeof text - 1 - length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    length += static_cast<size_t>(n);
  }
  text[length] = '\0';
  const char* line = strstr(text, "\nUmask:");
  if (line == nullptr) return kUsual;
  char* end = nullptr;
  const long mask = strtol(line + 7, &end, 8);
  return end != line + 7 && mask >= 0 && mask <= 0777 ? static_cast<mode_t>(mask) : kUsual;
}

// What an archive may grant: never write permission for group or others (extracted files and
// folders would be open to every local user, also files that root runs), never set-user-id,
// set-group-id or sticky bits.
constexpr mode_t kArchivePermissionMask = 0755;

// The permissions an entry's own mode gives it, within kArchivePermissionMask. 0 for an entry that
// carries none (made on another system than Unix, or no permission bits): it then gets the
// permissions of any new file or folder, as other unzip tools do.
mode_t ArchivePermissions(const UZ_FileInfo& info) {
  constexpr uint64_t kMadeOnUnix = 3;
  if ((info.versionMadeBy >> 8) != kMadeOnUnix || (info.mode & 0777) == 0) return 0;
  return static_cast<mode_t>(info.mode & kArchivePermissionMask);
}

// Errors for which another attempt to open an output cannot help.
bool PermanentOpenError(int err) {
  return err == ELOOP || err == EISDIR || err == ENOTDIR || err == ENAMETOOLONG || err == EINVAL;
}

// Applies AppleDouble metadata to the file `leaf` of `folder` as "user." extended attributes.
// Attributes the file system cannot hold (no support, too large) are skipped.
bool ApplyMetadata(int folder, const char* leaf, const std::string& shownPath, int metadataFd) {
  struct stat st {};
  if (::fstat(metadataFd, &st) != 0 || static_cast<uint64_t>(st.st_size) > kMaxAppleDoubleSize) {
    LogMessage(nullptr, kClass, kivo::LOG_ERROR, "Failed to read metadata for file %s",
               shownPath.c_str());
    return false;
  }
  std::string data(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (got < data.size()) {
    ssize_t n = ::pread(metadataFd, data.data() + got, data.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      LogMessage(nullptr, kClass, kivo::LOG_ERROR, "Failed to read metadata for file %s",
                 shownPath.c_str());
      return false;
    }
    got += static_cast<size_t>(n);
  }
  std::vector<AppleDoubleAttribute> attributes;
  if (!ParseAppleDouble(data, attributes)) {
    LogMessage(nullptr, kClass, kivo::LOG_ERROR, "Malformed metadata for file %s",
               shownPath.c_str());
    return false;
  }
  UniqueFd target(::openat(folder, leaf, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!target.valid()) {
    if (errno == ELOOP) return true;  // links carry no user attributes here
    LogMessage(nullptr, kClass, kivo::LOG_ERROR, "Failed to open %s to apply its metadata: %s",
               shownPath.c_str(), StringUtils::GetLastErrorString(-1).c_str());
    return false;
  }
  for (const auto& attribute : attributes) {
    // Access control lists of the original platform have no meaning here.
    if (attribute.name == "com.apple.acl.text") continue;
    const std::string name = "user." + attribute.name;
    if (::fsetxattr(target.get(), name.c_str(), attribute.value.data(), attribute.value.size(), 0) ==
        0) {
      continue;
    }
    const int err = errno;
    if (err == ENOTSUP || err == EOPNOTSUPP) {
      LogMessage(nullptr, kClass, kivo::LOG_DEBUG,
                 "Extended attributes are not supported for %s; metadata not applied",
                 shownPath.c_str());
      return true;
    }
    if (err == E2BIG || err == ERANGE) {
      LogMessage(nullptr, kClass, kivo::LOG_WARN, "Attribute %s too large for %s; skipped",
                 attribute.name.c_str(), shownPath.c_str());
      continue;
    }
    LogMessage(nullptr, kClass, kivo::LOG_ERROR, "Failed to set attribute %s on %s: %s",
               attribute.name.c_str(), shownPath.c_str(), StringUtils::GetLastErrorString(err).c_str());
    return false;
  }
  return true;
}

// The bytes free to this user on the volume of the open file or folder `fd`; false when they
// cannot be read.
bool FreeBytesOfVolume(int fd, uint64_t& freeBytes) {
  struct statvfs volume {};
  if (fd < 0 || ::fstatvfs(fd, &volume) != 0) return false;
  const uint64_t blocks = volume.f_bavail;
  const uint64_t blockSize = volume.f_frsize;
  freeBytes = blockSize != 0 && blocks > UINT64_MAX / blockSize ? UINT64_MAX : blocks * blockSize;
  return true;
}

// Holds `size` bytes on the volume for the file open as `fd` from its start, leaving the file's size
// as it is: 0 once held, else the error (EOPNOTSUPP where the file system cannot hold space ahead).
int HoldSpace(int fd, uint64_t size) {
  for (int attempt = 1;; ++attempt) {
    if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)) == 0) return 0;
    const int err = errno;
    if (err != EINTR || attempt >= kRetryAttempts) return err;
  }
}

// Gives back what HoldSpace held (or held in part) past what the file holds: what was written stays.
void GiveBackSpace(int fd, uint64_t held) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (held > size &&
      ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, st.st_size, static_cast<off_t>(held - size)) == 0)
    return;
  // Where no hole can be made, a truncate to the file's own size drops the blocks past its end.
  (void)::ftruncate(fd, st.st_size);
}

// Bytes in front of the ZIP data (a self-extracting stub): the position of the (Zip64) end record
// minus the end of the central directory it names, which the archive counts without the stub.
uint64_t BytesBeforeArchive(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size < 22) return 0;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  const uint64_t span = std::min<uint64_t>(size, 0xFFFF + 22);
  std::vector<unsigned char> tail(span);
  if (!ReadAt(fd, size - span, tail.data(), span)) return 0;
  for (size_t i = span - 22 + 1; i-- > 0;) {
    if (Le32(&tail[i]) != 0x06054b50) continue;
    const uint64_t eocd = size - span + i;
    uint64_t cdSize = Le32(&tail[i + 12]);
    uint64_t cdOffset = Le32(&tail[i + 16]);
    uint64_t end = eocd;
    unsigned char locator[20];
    if (eocd >= 20 && ReadAt(fd, eocd - 20, locator, 20) && Le32(locator) == 0x07064b50) {
      // Zip64: the end record usually sits right before its locator; the offset the locator
      // gives does not count a stub.
      unsigned char record[56];
      const uint64_t stored = Le64(locator + 8);
      if (eocd >= 76 && ReadAt(fd, eocd - 76, record, 56) && Le32(record) == 0x06064b50 &&
          Le64(record + 4) == 44) {
        end = eocd - 76;
      } else if (ReadAt(fd, stored, record, 56) && Le32(record) == 0x06064b50) {
        end = stored;
      } else {
        return 0;
      }
      cdSize = Le64(record + 40);
      cdOffset = Le64(record + 48);
    } else if (cdSize == 0xFFFFFFFF || cdOffset == 0xFFFFFFFF) {
      return 0;
    }
    return end >= cdOffset + cdSize ? end - (cdOffset + cdSize) : 0;
  }
  return 0;
}

bool EndsWithNoCase(const std::string& name, const char* extension) {
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  const std::string ext = name.substr(dot + 1);
  const size_t n = strlen(extension);
  if (ext.size() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (std::tolower(static_cast<unsigned char>(ext[i])) !=
        std::tolower(static_cast<unsigned char>(extension[i]))) {
      return false;
    }
  }
  return true;
}

// Leading decimal digits of the extra field text; false when there are none or they overflow.
bool ParseDecimal(const std::vector<unsigned char>& text, uint64_t& value) {
  value = 0;
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  const size_t first = i;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const uint64_t digit = text[i] - '0';
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  return i > first;
}

// The archive is read with pread through a small read-ahead window: the ZIP reader asks for many
// tiny pieces (single header bytes) and seeks a lot, which would otherwise cost system calls. The
// reader is shown the ZIP data without any stub in front (it cannot find the Zip64 end record of an
// archive with a stub), so its offsets are those the archive stores.
struct StreamSource {
  int fd = -1;
  uint64_t skip = 0;               // bytes in front of the ZIP data
  void** current = nullptr;        // where the handler keeps the stream it reads (see gotoFile)
};
struct PreadStream {
  static constexpr size_t kWindow = 65536;
  int fd = -1;
  uint64_t skip = 0;
  uint64_t pos = 0;
  bool error = false;
  std::unique_ptr<unsigned char[]> window{new unsigned char[kWindow]};
  uint64_t windowStart = 0;
  size_t windowLength = 0;
};

voidpf ZCALLBACK StreamOpen(voidpf opaque, const void*, int mode) {
  const auto* source = static_cast<const StreamSource*>(opaque);
  if (source == nullptr || source->fd < 0 ||
      (mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) != ZLIB_FILEFUNC_MODE_READ) {
    return nullptr;
  }
  const int fd = ::fcntl(source->fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  auto* s = new (std::nothrow) PreadStream;
  if (s == nullptr || !s->window) {
    delete s;
    ::close(fd);
    return nullptr;
  }
  s->fd = fd;
  s->skip = source->skip;
  if (source->current != nullptr) *source->current = s;
  return s;
}

uLong ZCALLBACK StreamRead(voidpf, voidpf stream, void* buf, uLong size) {
  auto* s = static_cast<PreadStream*>(stream);
  auto* out = static_cast<unsigned char*>(buf);
  uLong done = 0;
  while (done < size) {
    if (s->pos >= s->windowStart && s->pos < s->windowStart + s->windowLength) {
      const size_t at = static_cast<size_t>(s->pos - s->windowStart);
      const size_t n = std::min<size_t>(s->windowLength - at, size - done);
      memcpy(out + done, s->window.get() + at, n);
      done += n;
      s->pos += n;
      continue;
    }
    const bool direct = size - done >= PreadStream::kWindow;
    unsigned char* target = direct ? out + done : s->window.get();
    const size_t want = direct ? size - done : PreadStream::kWindow;
    const ssize_t n = ::pread(s->fd, target, want, static_cast<off_t>(s->pos + s->skip));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) s->error = true;
    if (n <= 0) break;
    if (direct) {
      done += static_cast<uLong>(n);
      s->pos += static_cast<uint64_t>(n);
    } else {
      s->windowStart = s->pos;
      s->windowLength = static_cast<size_t>(n);
    }
  }
  return done;
}

uLong ZCALLBACK StreamWrite(voidpf, voidpf, const void*, uLong) { return 0; }

ZPOS64_T ZCALLBACK StreamTell(voidpf, voidpf stream) {
  return static_cast<PreadStream*>(stream)->pos;
}

long ZCALLBACK StreamSeek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  auto* s = static_cast<PreadStream*>(stream);
  switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET: s->pos = offset; return 0;
    case ZLIB_FILEFUNC_SEEK_CUR: s->pos += offset; return 0;
    case ZLIB_FILEFUNC_SEEK_END: {
      struct stat st {};
      if (::fstat(s->fd, &st) != 0) return -1;
      const uint64_t size = static_cast<uint64_t>(st.st_size);
      s->pos = (size > s->skip ? size - s->skip : 0) + offset;
      return 0;
    }
    default: return -1;
  }
}

int ZCALLBACK StreamClose(voidpf, voidpf stream) {
  auto* s = static_cast<PreadStream*>(stream);
  const int rc = ::close(s->fd);
  delete s;
  return rc;
}

int ZCALLBACK StreamError(voidpf, voidpf stream) {
  return static_cast<PreadStream*>(stream)->error ? 1 : 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

UnzipHandler::UnzipHandler(const char* archivePath) : callback_(DefaultCallback) {
  centralBuffer_ = new (std::nothrow) unsigned char[kCentralBufferSize];
  if (archivePath != nullptr) openZip(archivePath);
}

void UnzipHandler::dropFolderCache() {
  if (cachedFolderFd_ >= 0) ::close(cachedFolderFd_);
  if (cachedRootFd_ >= 0) ::close(cachedRootFd_);
  cachedFolderFd_ = cachedRootFd_ = -1;
  cachedRootPath_.clear();
  cachedFolderKey_.clear();
}

UnzipHandler::~UnzipHandler() {
  dropFolderCache();
  delete[] centralBuffer_;
  centralBuffer_ = nullptr;
  closeZip();
  symlinks_.clear();
}

bool UnzipHandler::openZip(const char* path) {
  if (archive_ != nullptr) closeZip();
  if (path == nullptr) return false;
  const size_t length = strlen(path);
  if (length >= sizeof baseName_) {
    LogMessage(logger_, kClass, kivo::LOG_ERROR, "Archive path too long: %s", path);
    return false;
  }
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    LogMessage(logger_, kClass, kivo::LOG_ERROR, "Failed to open archive: %s", path);
    return false;
  }
  StreamSource source{fd.get(), BytesBeforeArchive(fd.get()), &readStream_};
  zlib_filefunc64_def io{};
  io.opaque = &source;
  io.zopen64_file = StreamOpen;
  io.zread_file = StreamRead;
  io.zwrite_file = StreamWrite;
  io.ztell64_file = StreamTell;
  io.zseek64_file = StreamSeek;
  io.zclose_file = StreamClose;
  io.zerror_file = StreamError;
  unzFile zip = unzOpen2_64(path, &io);
  if (zip == nullptr) {
    LogMessage(logger_, kClass, kivo::LOG_ERROR, "Failed to open archive: %s", path);
    return false;
  }
  archive_ = zip;
  archivePath_ = path;
  archiveFd_ = fd.release();
  bytesBefore_ = source.skip;
  memcpy(baseName_, path, length + 1);
  if (char* dot = strrchr(baseName_, '.')) *dot = '\0';
  return true;
}

bool UnzipHandler::openZip2(const char* path) { return openZip(path); }

bool UnzipHandler::closeZip() {
  if (archive_ == nullptr) return false;
  unzFile zip = static_cast<unzFile>(archive_);
  const bool ok = unzClose(zip) == UNZ_OK;
  archive_ = nullptr;
  readStream_ = nullptr;
  archivePath_.clear();
  if (archiveFd_ >= 0) ::close(archiveFd_);
  archiveFd_ = -1;
  bytesBefore_ = 0;
  return ok;
}

void UnzipHandler::setCallback(ZLibCallback callback, void* userData) {
  if (callback != nullptr) callback_ = callback;
  callbackData_.userData = userData;
}

ZLibCallbackAction UnzipHandler::notify(int32_t state, const char* name, const char* path,
                                        uint64_t bytes, bool folder) {
  callbackData_.state = state;
  callbackData_.bytes = bytes;
  callbackData_.name = name;
  callbackData_.path = path;
  callbackData_.folder = folder;
  const ZLibCallbackAction action = callback_(&callbackData_);
  callbackData_.name = nullptr;
  callbackData_.path = nullptr;
  return action;
}

bool UnzipHandler::unzip(bool junkPaths) {
  if (archive_ == nullptr) return false;
  return unzipTo(baseName_, junkPaths, kEntryMode);
}

bool UnzipHandler::unzip(const char* archivePath, const char* destination, bool junkPaths,
                         uint64_t modeOverride) {
  closeZip();
  if (!openZip(archivePath)) return false;
  const std::string target = destination != nullptr ? destination : baseName_;
  const bool ok = unzipTo(target.c_str(), junkPaths, modeOverride);
  closeZip();
  return ok;
}

bool UnzipHandler::declaredSizeFits(int folder, const char* shownPath) {
  // Every entry counts, at the size its central record declares (Zip64 sizes included); an entry
  // never writes more than that. The sum stops growing at the largest number.
  uint64_t declared = 0;
  declaredTotal_ = 0;
  for (int r = unzGoToFirstFile(static_cast<unzFile>(archive_)); r == UNZ_OK; r = nextEntry()) {
    CentralRecord record;
    if (!readCentralRecord(record)) return true;  // a damaged directory is reported by the extraction
    declared = record.uncompressedSize > UINT64_MAX - declared ? UINT64_MAX
                                                               : declared + record.uncompressedSize;
  }
  declaredTotal_ = declared;
  uint64_t freeBytes = 0;
  if (!FreeBytesOfVolume(folder, freeBytes) || declared <= freeBytes) return true;
  diskFull_ = true;
  bytesShort_ = declared - freeBytes;
  LogMessage(logger_, kClass, kivo::LOG_ERROR,
             "Refusing archive %s: its entries declare more than the volume has free for %s "
             "(%llu bytes)",
             archivePath_.c_str(), shownPath, static_cast<unsigned long long>(freeBytes));
  return false;
}

bool UnzipHandler::declaredSizeFitsIn(const char* destination) {
  if (destination == nullptr || *destination == '\0') return true;
  const UniqueFd folder = OpenFolderNoFollow(destination);
  return declaredSizeFits(folder.get(), destination);
}

bool UnzipHandler::unzipAt(const char* archivePath, int folderFd, const char* shownPath, bool junkPaths,
                           uint64_t modeOverride) {
  closeZip();
  if (folderFd < 0 || shownPath == nullptr || *shownPath == '\0') return false;
  if (!openZip(archivePath)) return false;
  givenRootFd_ = folderFd;
  givenRootPath_ = shownPath;
  const bool ok = unzipTo(shownPath, junkPaths, modeOverride);
  givenRootFd_ = -1;
  givenRootPath_.clear();
  closeZip();
  return ok;
}

bool UnzipHandler::unzipTo(const char* destination, bool junkPaths, uint64_t modeOverride) {
  diskFull_ = false;
  bytesShort_ = 0;
  declaredTotal_ = 0;
  declaredDone_ = 0;
  if (archive_ == nullptr) return false;
  unzFile zip = static_cast<unzFile>(archive_);
  // A folder handed over open is there already; only a folder named by path is made here.
  if (!(destination != nullptr && isGivenRoot(destination)) && !createFolder(destination)) {
    LogMessage(logger_, kClass, kivo::LOG_ERROR, "Folder creation failed: %s",
               destination ? destination : "(null)");
    return false;
  }
  unz_global_info64 global{};
  if (unzGetGlobalInfo64(zip, &global) != UNZ_OK || global.number_entry == 0) {
    LogMessage(logger_, kClass, kivo::LOG_ERROR, "Failed to get file count.");
    return false;
  }
  {
    UniqueFd opened;
    const int folder = isGivenRoot(destination) ? givenRootFd_ : (opened = OpenFolderNoFollow(destination)).get();
    if (!declaredSizeFits(folder, destination)) return false;
  }
  if (unzGoToFirstFile(zip) != UNZ_OK) {
    LogMessage(logger_, kClass, kivo::LOG_ERROR, "Failed to go to First File.");
    return false;
  }
  symlinks_.clear();
  dropFolderCache();
  cacheFolders_ = true;
  bool entriesOk = true;
  for (;;) {
    if (!unzipFile(destination, junkPaths, modeOverride, false)) {
      entriesOk = false;
      break;
    }
    declaredDone_ = entrySize_ > UINT64_MAX - declaredDone_ ? UINT64_MAX : declaredDone_ + entrySize_;
    const int next = nextEntry();
    if (next == UNZ_END_OF_LIST_OF_FILE) break;
    if (next != UNZ_OK) {
      LogMessage(logger_, kClass, kivo::LOG_ERROR, "Failed to go to next file.");
      entriesOk = false;
      break;
    }
  }
  cacheFolders_ = false;
  dropFolderCache();
  if (!entriesOk && diskFull_) noteShortfall(destination);
  if (!entriesOk) return false;
  const bool ok = createLinks(true);
  symlinks_.clear();
  return ok;
}

bool UnzipHandler::createLinks(bool withCallbacks) {
  bool ok = true;
  for (const auto& [linkPath, link] : symlinks_) {
    std::vector<std::string> parts;
    if (!SplitRelativePath(link.relative, parts) || parts.empty() ||
        !LinkTargetStaysInside(link.relative, link.target)) {
      LogMessage(logger_, kClass, kivo::LOG_ERROR, "Refusing link %s: it leaves the destination",
                 linkPath.c_str());
      ok = false;
      continue;
    }
    UniqueFd root = isGivenRoot(link.destination) ? UniqueFd(::fcntl(givenRootFd_, F_DUPFD_CLOEXEC, 0))
                                                  : OpenFolderNoFollow(link.destination);
    UniqueFd folder = root.valid() ? WalkFolders(root.get(), parts, parts.size() - 1, true, linkPath)
                                   : UniqueFd();
    const char* leaf = parts.back().c_str();
    bool created = false;
    if (folder.valid()) {
      struct stat st {};
      if (::fstatat(folder.get(), leaf, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode)) {
        ::unlinkat(folder.get(), leaf, 0);  // replaced, as an existing file would be
      }
      created = ::symlinkat(link.target.c_str(), folder.get(), leaf) == 0;
    }
    if (!created) {
      noteFailure(errno);
      LogMessage(logger_, kClass, kivo::LOG_ERROR, "Failed to create symbolic link %s: %s",
                 linkPath.c_str(), StringUtils::GetLastErrorString(-1).c_str());
      ok = false;
      continue;
    }
    const uint64_t mode = link.mode;
    if (mode != 0 && mode != kEntryMode) {
      // Links have no permissions of their own on this system; nothing to do when unsupported.
      ::fchmodat(folder.get(), leaf, static_cast<mode_t>(mode & 0777), AT_SYMLINK_NOFOLLOW);
    }
    if (withCallbacks &&
        notify(3, link.entryName.c_str(), linkPath.c_str(), 0, false) == ZLIB_CB_ABORT) {
      break;
    }
  }
  return ok;
}

bool UnzipHandler::handleSymlinks() { return createLinks(false); }

bool UnzipHandler::gotoMatching(bool first, const char* extension) {
  walkFailed_ = false;
  if (archive_ == nullptr) return false;
  unzFile zip = static_cast<unzFile>(archive_);
  int r = UNZ_OK;
  if (first) {
    // The archive may have grown since it was opened (extraction while it downloads): the list is
    // read afresh from the file.
    forgetReadAhead();
    unz_global_info64 global{};
    if (unzGetGlobalInfo64(zip, &global) != UNZ_OK) {
      walkFailed_ = true;
      return false;
    }
    // An archive without entries has a central directory of no bytes: its list ends at once.
    r = global.number_entry == 0 ? UNZ_END_OF_LIST_OF_FILE : unzGoToFirstFile(zip);
  } else {
    r = nextEntry();
  }
  while (r == UNZ_OK) {
    if (extension == nullptr || *extension == '\0') return true;
    char name[1025] = {};
    unz_file_info64 fi{};
    if (unzGetCurrentFileInfo64(zip, &fi, name, sizeof name, nullptr, 0, nullptr, 0) != UNZ_OK) {
      walkFailed_ = true;
      return false;
    }
    if (EndsWithNoCase(name, extension)) return true;
    r = nextEntry();
  }
  // Anything but the end of the list is a central directory that cannot be read.
  if (r != UNZ_END_OF_LIST_OF_FILE) walkFailed_ = true;
  return false;
}

bool UnzipHandler::getEntryCount(uint64_t& count) {
  count = 0;
  if (archive_ == nullptr) return false;
  unz_global_info64 global{};
  if (unzGetGlobalInfo64(static_cast<unzFile>(archive_), &global) != UNZ_OK) return false;
  count = global.number_entry;
  return true;
}

void UnzipHandler::forgetReadAhead() {
  if (readStream_ != nullptr) static_cast<PreadStream*>(readStream_)->windowLength = 0;
}

int UnzipHandler::nextEntry() {
  unzFile zip = static_cast<unzFile>(archive_);
  unz64_file_pos before{};
  const bool havePosition = unzGetFilePos64(zip, &before) == UNZ_OK;
  const int r = unzGoToNextFile(zip);
  if (r == UNZ_OK || r == UNZ_END_OF_LIST_OF_FILE || !havePosition) return r;
  // With exactly 65,535 entries the ZIP library reads on past the last one (it takes that count
  // for an overflowed 16-bit field): behind the last counted entry the list has ended.
  unz_global_info64 global{};
  if (unzGetGlobalInfo64(zip, &global) == UNZ_OK && before.num_of_file + 1 == global.number_entry) {
    unzGoToFilePos64(zip, &before);
    return UNZ_END_OF_LIST_OF_FILE;
  }
  return r;
}

bool UnzipHandler::gotoFirstFile(const char* extension) { return gotoMatching(true, extension); }
bool UnzipHandler::gotoNextFile(const char* extension) { return gotoMatching(false, extension); }

bool UnzipHandler::readCentralRecord(CentralRecord& record) {
  // Offsets are given from the start of the file, also when a stub comes before the ZIP data.
  const uint64_t at = unzGetOffset64(static_cast<unzFile>(archive_)) + bytesBefore_;
  return ReadCentralRecord(archiveFd_, at, bytesBefore_, record);
}

bool UnzipHandler::getFileInfo(UZ_FileInfo& info) {
  CentralRecord record;
  return readFileInfo(info, record);
}

bool UnzipHandler::readFileInfo(UZ_FileInfo& info, CentralRecord& record) {
  if (archive_ == nullptr) return false;
  unzFile zip = static_cast<unzFile>(archive_);
  memset(&info, 0, sizeof info);
  unz_file_info64 fi{};
  if (unzGetCurrentFileInfo64(zip, &fi, info.name, sizeof info.name, nullptr, 0, info.comment,
                              sizeof info.comment - 1) != UNZ_OK) {
    LogMessage(logger_, kClass, kivo::LOG_ERROR, "Failed to get file info.");
    return false;
  }
  if (fi.size_filename >= sizeof info.name) {
    LogMessage(logger_, kClass, kivo::LOG_ERROR, "Entry name longer than %zu bytes.",
               sizeof info.name - 1);
    return false;
  }
  info.name[fi.size_filename] = '\0';
  if (strlen(info.name) != fi.size_filename) {
    LogMessage(logger_, kClass, kivo::LOG_ERROR, "Entry name holds a NUL byte.");
    return false;
  }
  info.comment[std::min<uint64_t>(fi.size_file_comment, sizeof info.comment - 1)] = '\0';
  for (char* c = info.name; *c; ++c) {
    if (*c == '\\') *c = '/';
  }
  info.versionMadeBy = fi.version;
  info.versionNeeded = fi.version_needed;
  info.flag = fi.flag;
  info.compressionMethod = fi.compression_method;
  info.dosDate = fi.dosDate;
  info.crc = fi.crc;
  info.internalAttributes = fi.internal_fa;
  info.mode = fi.external_fa >> 16;
  info.folder = fi.size_filename > 0 && info.name[fi.size_filename - 1] == '/';
  // The ZIP library leaves the 32-bit placeholders of Zip64 entries in the sizes and the offset:
  // they come from the central record itself.
  if (!readCentralRecord(record) || record.nameLength != fi.size_filename) {
    LogMessage(logger_, kClass, kivo::LOG_ERROR, "Failed to get the local header offset.");
    return false;
  }
  info.compressedSize = record.compressedSize;
  info.uncompressedSize = record.uncompressedSize;
  info.localHeaderOffset = record.localHeaderOffset;
  return true;
}

bool UnzipHandler::getFileOffset(uint64_t& position, uint64_t& number) {
  if (archive_ == nullptr) return false;
  unz64_file_pos pos{};
  if (unzGetFilePos64(static_cast<unzFile>(archive_), &pos) != UNZ_OK) return false;
  position = pos.pos_in_zip_directory;
  number = pos.num_of_file;
  return true;
}

bool UnzipHandler::gotoFile(uint64_t position, uint64_t number) {
  if (archive_ == nullptr) return false;
  // Coming back to an entry of a file that may have grown meanwhile (extraction while it
  // downloads): bytes read ahead before are read again.
  forgetReadAhead();
  unz64_file_pos pos{position, number};
  return unzGoToFilePos64(static_cast<unzFile>(archive_), &pos) == UNZ_OK;
}

uint64_t UnzipHandler::getcentralOffset() {
  if (archive_ == nullptr) return 0;
  unzFile zip = static_cast<unzFile>(archive_);
  // The reader's position is the central directory's start right after going to the first entry.
  unz64_file_pos saved{};
  const bool haveSaved = unzGetFilePos64(zip, &saved) == UNZ_OK;
  // Asked again and again while the archive downloads: bytes read ahead before the central
  // directory was written are read again.
  forgetReadAhead();
  if (unzGoToFirstFile(zip) != UNZ_OK) return 0;
  const uint64_t offset = unzGetOffset64(zip) + bytesBefore_;
  if (haveSaved) unzGoToFilePos64(zip, &saved);
  return offset;
}

void UnzipHandler::noteShortfall(const char* destination) {
  if (bytesShort_ != 0 || declaredTotal_ <= declaredDone_) return;
  // The entry that stopped, and every one after it, still had to be written.
  const uint64_t remaining = declaredTotal_ - declaredDone_;
  UniqueFd opened;
  const int folder = isGivenRoot(destination) ? givenRootFd_ : (opened = OpenFolderNoFollow(destination)).get();
  uint64_t freeBytes = 0;
  if (!FreeBytesOfVolume(folder, freeBytes)) freeBytes = 0;
  bytesShort_ = remaining > freeBytes ? remaining - freeBytes : remaining;
}

void UnzipHandler::noteFailure(int error) {
  if (kivo::platform::IsDiskFullError(error)) diskFull_ = true;
}

bool UnzipHandler::ResolveEntryName(const std::string& name, std::string& resolved) {
  resolved.clear();
  std::vector<std::string> parts;
  if (!SplitRelativePath(name, parts)) return false;
  for (const std::string& part : parts) resolved += (resolved.empty() ? "" : "/") + part;
  return true;
}

bool UnzipHandler::createFolder(const char* path) {
  if (path == nullptr || *path == '\0') return false;
  struct stat st {};
  if (::lstat(path, &st) == 0) return S_ISDIR(st.st_mode);
  const std::string text(path);
  const size_t slash = text.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (!createFolder(text.substr(0, slash).c_str())) return false;
  }
  for (int attempt = 1;; ++attempt) {
    if (::mkdir(path, kFolderMode) == 0) return true;
    const int err = errno;
    if (err == EEXIST && ::lstat(path, &st) == 0) return S_ISDIR(st.st_mode);
    if (attempt >= kRetryAttempts) {
      LogMessage(logger_, kClass, kivo::LOG_WARN,
                 "Failed to create directory after %d retry attempts: %s with code %s",
                 kRetryAttempts, path, StringUtils::GetLastErrorString(err).c_str());
      noteFailure(err);
      return false;
    }
    LogMessage(logger_, kClass, kivo::LOG_TRACE, "Failed to create directory: %s with code %s",
               path, StringUtils::GetLastErrorString(err).c_str());
    Pause();
  }
}

bool UnzipHandler::createEntryFolders(const char* destination, const std::string& name) {
  if (destination == nullptr || !createFolder(destination)) return false;
  const bool folder = !name.empty() && name.back() == '/';
  std::vector<std::string> parts;
  if (!SplitRelativePath(name, parts) || (!folder && parts.empty())) {
    LogMessage(logger_, kClass, kivo::LOG_ERROR, "Refusing entry %s: it leaves the destination",
               name.c_str());
    return false;
  }
  const std::string shown = std::string(destination) + "/" + name;
  const UniqueFd root = OpenFolderNoFollow(destination);
  const UniqueFd last = root.valid() ? WalkFolders(root.get(), parts, folder ? parts.size() : parts.size() - 1,
                                                   true, shown)
                                     : UniqueFd();
  if (!last.valid()) {
    noteFailure(errno);
    LogMessage(logger_, kClass, kivo::LOG_ERROR, "Failed to CreateFilePath: %s. %s", shown.c_str(),
               StringUtils::GetLastErrorString(-1).c_str());
    return false;
  }
  return true;
}

bool UnzipHandler::setEntryFolderAttribute(const char* destination, const std::string& name,
                                           uint64_t mode) {
  if (destination == nullptr || (mode & 0777) == 0 || mode == kEntryMode) return false;
  std::vector<std::string> parts;
  if (!SplitRelativePath(name, parts)) return false;
  if (parts.empty()) return true;  // the destination itself is the caller's
  const UniqueFd root = OpenFolderNoFollow(destination);
  if (!root.valid()) return false;
  const UniqueFd folder = WalkFolders(root.get(), parts, parts.size(), false, std::string(destination) + "/" + name);
  return folder.valid() && ::fchmod(folder.get(), static_cast<mode_t>(mode & kArchivePermissionMask)) == 0;
}

bool UnzipHandler::createFilePath(const char* path) {
  if (path == nullptr) return false;
  const std::string text(path);
  const size_t slash = text.rfind('/');
  if (slash == std::string::npos) return false;
  return createFolder(text.substr(0, slash).c_str());
}

bool UnzipHandler::setAttribute(const char* path, uint64_t mode) {
  if (path == nullptr || (mode & 0777) == 0 || mode == kEntryMode) return false;
  const mode_t bits = static_cast<mode_t>(mode & kArchivePermissionMask);
  // The entry itself, never what a link in its place points to: on a link the call fails.
  if (::fchmodat(AT_FDCWD, path, bits, AT_SYMLINK_NOFOLLOW) == 0) return true;
  // Links carry no permissions of their own on this system.
  return (mode & kFileTypeMask) == kFileTypeLink && (errno == ENOTSUP || errno == EOPNOTSUPP);
}

bool UnzipHandler::unzipFile(const char* destinationArg, bool junkPaths, uint64_t modeOverride,
                             bool useCentralBuffer) {
  if (!cacheFolders_) {  // a call of its own, not one entry of unzipTo
    diskFull_ = false;
    bytesShort_ = 0;
  }
  if (archive_ == nullptr) return false;
  if ((useCentralBuffer || compressionMode == 1) && centralBuffer_ == nullptr) {
    LogMessage(logger_, kClass, kivo::LOG_ERROR, "Central buffer has not been allocated.");
    return false;
  }
  const std::string destination = destinationArg != nullptr ? destinationArg : baseName_;
  if (!isGivenRoot(destination) && !createFolder(destination.c_str())) {
    const std::string err = StringUtils::GetLastErrorString(-1);
    LogMessage(logger_, kClass, kivo::LOG_ERROR, "Failed to create destinationFolder '%s'.  %s",
               destination.c_str(), err.c_str());
    return false;
  }
  UZ_FileInfo info;
  CentralRecord record;
  entrySize_ = 0;
  if (!readFileInfo(info, record)) return false;
  entrySize_ = record.uncompressedSize;

  std::string name = info.name;
  if (junkPaths) {
    const size_t slash = name.rfind('/');
    if (slash != std::string::npos) name = name.substr(slash + 1);
  }
  std::string target = destination;
  if (target.empty() || target.back() != '/') target += '/';
  target += name;

  std::vector<std::string> parts;
  if (!SplitRelativePath(name, parts) && !(name.empty() && info.folder)) {
    LogMessage(logger_, kClass, kivo::LOG_ERROR, "Refusing entry %s: it leaves the destination",
               info.name);
    return false;
  }
  const uint64_t mode = modeOverride == kEntryMode ? info.mode : modeOverride;
  // Permissions of the file or folder written: the caller's override, or the entry's own; 0 keeps
  // those of a new file or folder.
  const mode_t permissions = modeOverride == kEntryMode ? ArchivePermissions(info)
                                                        : static_cast<mode_t>(modeOverride & 0777);
  UniqueFd ownedRoot;
  int rootFd = -1;
  if (isGivenRoot(destination)) {
    rootFd = givenRootFd_;
  } else if (cacheFolders_ && cachedRootFd_ >= 0 && cachedRootPath_ == destination) {
    rootFd = cachedRootFd_;
  } else {
    ownedRoot = OpenFolderNoFollow(destination);
    if (!ownedRoot.valid()) {
      LogMessage(logger_, kClass, kivo::LOG_ERROR, "Failed to create destinationFolder '%s'.  %s",
                 destination.c_str(), StringUtils::GetLastErrorString(-1).c_str());
      return false;
    }
    rootFd = ownedRoot.get();
    if (cacheFolders_) {
      dropFolderCache();
      cachedRootFd_ = ownedRoot.release();
      cachedRootPath_ = destination;
    }
  }

  // Entry data is read from the archive file itself (the ZIP library cannot read Zip64 entries).
  ZipEntryReader entry;
  auto openEntry = [&]() -> bool {
    if (!entry.open(archiveFd_, record)) {
      LogMessage(logger_, kClass, kivo::LOG_ERROR, "Failed to unzOpenCurrentFilePassword: %s",
                 target.c_str());
      return false;
    }
    return true;
  };

  // ---- Symbolic link: recorded now, created after the entries.
  if ((info.mode & kFileTypeMask) == kFileTypeLink) {
    if (parts.empty()) {
      LogMessage(logger_, kClass, kivo::LOG_ERROR, "Refusing entry %s: it leaves the destination",
                 info.name);
      return false;
    }
    UniqueFd folder = WalkFolders(rootFd, parts, parts.size() - 1, true, target);
    if (!folder.valid()) {
      LogMessage(logger_, kClass, kivo::LOG_ERROR, "Failed to CreateFilePath: %s", target.c_str());
      return false;
    }
    if (!openEntry()) return false;
    std::string linkTarget;
    char piece[kLinkReadPiece];
    int r = 0;
    uLong crc = crc32(0L, Z_NULL, 0);
    while ((r = entry.read(reinterpret_cast<unsigned char*>(piece), sizeof piece)) > 0) {
      crc = crc32(crc, reinterpret_cast<const Bytef*>(piece), static_cast<uInt>(r));
      linkTarget.append(piece, static_cast<size_t>(r));
      if (linkTarget.size() > kMaxLinkTargetSize) break;
    }
    entry.close();
    if (r < 0 || linkTarget.size() != info.uncompressedSize ||
        crc != info.crc) {
      LogMessage(logger_, kClass, kivo::LOG_ERROR, "Failed to read the link target of %s",
                 info.name);
      return false;
    }
    if (!LinkTargetStaysInside(name, linkTarget)) {
      LogMessage(logger_, kClass, kivo::LOG_ERROR, "Refusing link %s: its target %s leaves the destination",
                 info.name, linkTarget.c_str());
      return false;
    }
    std::string relative;
    for (const auto& p : parts) relative += (relative.empty() ? "" : "/") + p;
    symlinks_[target] = LinkRecord{linkTarget, info.name, mode, destination, relative};
    return true;
  }

  // ---- Metadata stored under "__MACOSX/".
  bool appleDouble = false;
  const auto logMetadataTooLarge = [&] {
    LogMessage(logger_, kClass, kivo::LOG_ERROR, "Metadata %s is larger than %llu bytes", info.name,
               static_cast<unsigned long long>(kMaxAppleDoubleSize));
  };
  bool metadataOther = false;
  std::string realRelative;
  std::vector<std::string> realParts;
  std::string tempPath;
  UniqueFd output;
  UniqueFd ownedFolder;
  int outputFolder = -1;
  std::string outputLeaf;
  if (name.rfind(kMetadataPrefix, 0) == 0) {
    const std::string rest = name.substr(strlen(kMetadataPrefix));
    const size_t slash = rest.rfind('/');
    const std::string folderPart = slash == std::string::npos ? "" : rest.substr(0, slash);
    const std::string filePart = slash == std::string::npos ? rest : rest.substr(slash + 1);
    if (filePart.size() >= 3 && filePart[0] == '.' && filePart[1] == '_') {
      appleDouble = true;
      // Metadata larger than can be applied is refused before anything is written for it (the
      // stored stream's size stands for the decoded one in the raw LZMA2 form, checked below).
      if (compressionMode != 1 && info.uncompressedSize > kMaxAppleDoubleSize) {
        logMetadataTooLarge();
        return false;
      }
      realRelative = (folderPart.empty() ? "" : folderPart + "/") + filePart.substr(2);
      const std::string realPath = destination + "/" + realRelative;
      if (realPath.size() >= kMetadataPathBufferSize) {
        LogMessage(logger_, kClass, kivo::LOG_ERROR, "Path too long for metadata of %s", info.name);
        return false;
      }
      if (!SplitRelativePath(realRelative, realParts) || realParts.empty()) {
        LogMessage(logger_, kClass, kivo::LOG_ERROR, "Refusing entry %s: it leaves the destination",
                   info.name);
        return false;
      }
      UniqueFd realFolder = WalkFolders(rootFd, realParts, realParts.size() - 1, true, realPath);
      if (!realFolder.valid()) {
        noteFailure(errno);
        LogMessage(logger_, kClass, kivo::LOG_ERROR, "Failed to CreateFilePath: %s. %s",
                   realPath.c_str(), StringUtils::GetLastErrorString(-1).c_str());
        return false;
      }
      struct stat st {};
      if (::fstatat(realFolder.get(), realParts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        UniqueFd created(::openat(realFolder.get(), realParts.back().c_str(),
                                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
      }
      char pattern[sizeof kTempPattern];
      memcpy(pattern, kTempPattern, sizeof pattern);
      output.reset(::mkostemp(pattern, O_CLOEXEC));
      if (!output.valid()) {
        noteFailure(errno);
        LogMessage(logger_, kClass, kivo::LOG_ERROR, "Failed to create temp file: %s",
                   StringUtils::GetLastErrorString(-1).c_str());
        return false;
      }
      tempPath = pattern;
    } else {
      metadataOther = true;
    }
  }

  // ---- Ordinary entry: folders, the first callback, the output file.
  if (!appleDouble) {
    const size_t folders = info.folder ? parts.size() : (parts.empty() ? 0 : parts.size() - 1);
    if (!info.folder && parts.empty()) {
      LogMessage(logger_, kClass, kivo::LOG_ERROR, "Refusing entry %s: it has no file name",
                 info.name);
      return false;
    }
    std::string key;
    for (size_t i = 0; i < folders; ++i) key += parts[i] + "/";
    if (cacheFolders_ && cachedFolderFd_ >= 0 && cachedFolderKey_ == key) {
      outputFolder = cachedFolderFd_;
    } else {
      ownedFolder = WalkFolders(rootFd, parts, folders, true, target);
      if (!ownedFolder.valid()) {
        noteFailure(errno);
        LogMessage(logger_, kClass, kivo::LOG_ERROR, "Failed to CreateFilePath: %s. %s",
                   target.c_str(), StringUtils::GetLastErrorString(-1).c_str());
        return false;
      }
      outputFolder = ownedFolder.get();
      if (cacheFolders_) {
        if (cachedFolderFd_ >= 0) ::close(cachedFolderFd_);
        cachedFolderFd_ = ownedFolder.release();
        cachedFolderKey_ = key;
      }
    }
    if (info.folder && permissions != 0 && !parts.empty()) ::fchmod(outputFolder, permissions);
    const ZLibCallbackAction action =
        notify(info.folder ? 3 : 1, name.c_str(), target.c_str(), 0, info.folder);
    if (action == ZLIB_CB_ABORT) return false;
    if (action == ZLIB_CB_SKIP || info.folder) return true;

    outputLeaf = parts.back();
    for (int attempt = 1;; ++attempt) {
      output.reset(OpenOutputAt(outputFolder, outputLeaf.c_str()));
      if (output.valid()) break;
      const int err = errno;
      if (attempt >= kRetryAttempts || PermanentOpenError(err)) {
        noteFailure(err);
        LogMessage(logger_, kClass, kivo::LOG_WARN,
                   "Cannot open file '%s' after all retries for writing: %s", target.c_str(),
                   StringUtils::GetLastErrorString(err).c_str());
        return false;
      }
      LogMessage(logger_, kClass, kivo::LOG_TRACE, "Failed to open file : %s with code %s",
                 target.c_str(), StringUtils::GetLastErrorString(err).c_str());
      Pause();
    }
  }
  const std::string writtenPath = appleDouble ? tempPath : target;

  if (!openEntry()) {
    output.reset();
    if (appleDouble) ::unlink(tempPath.c_str());
    return false;
  }

  // ---- Data.
  bool ok = true;
  callbackData_.state = 2;
  uLong crc = crc32(0L, Z_NULL, 0);
  uint64_t delivered = 0;
  if (compressionMode == 0 || compressionMode == -1) {
    unsigned char localBuffer[kLocalBufferSize];
    unsigned char* buffer = useCentralBuffer ? centralBuffer_ : localBuffer;
    const unsigned size = useCentralBuffer ? kCentralBufferSize : kLocalBufferSize;
    for (;;) {
      const int r = entry.read(buffer, size);
      if (r == 0) break;
      if (r < 0) {
        LogMessage(logger_, kClass, kivo::LOG_ERROR, "Failed to read entry %s (%d)", info.name, r);
        ok = false;
        break;
      }
      crc = crc32(crc, buffer, static_cast<uInt>(r));
      delivered += static_cast<uint64_t>(r);
      if (appleDouble && delivered > kMaxAppleDoubleSize) {
        logMetadataTooLarge();
        ok = false;
        break;
      }
      if (!WriteAll(output.get(), buffer, static_cast<size_t>(r))) {
        noteFailure(errno);
        LogMessage(logger_, kClass, kivo::LOG_ERROR, "Failed to write %s: %s", writtenPath.c_str(),
                   StringUtils::GetLastErrorString(-1).c_str());
        ok = false;
        break;
      }
      if (notify(2, name.c_str(), writtenPath.c_str(), static_cast<uint64_t>(r), false) !=
          ZLIB_CB_CONTINUE) {
        ok = false;
        break;
      }
    }
    if (ok && (delivered != info.uncompressedSize || crc != info.crc)) {
      LogMessage(logger_, kClass, kivo::LOG_ERROR, "CRC or size mismatch for file %s", info.name);
      ok = false;
    }
  } else if (compressionMode == 1) {
    const std::vector<unsigned char>& extra = entry.localExtra();
    if (extra.empty()) {
      LogMessage(logger_, kClass, kivo::LOG_ERROR, "Failed to get extra local size for file %s",
                 info.name);
      entry.close();
      output.reset();
      if (appleDouble) ::unlink(tempPath.c_str());
      return false;
    }
    uint64_t declared = 0;
    const bool parsed = ParseDecimal(extra, declared);
    if (appleDouble && parsed && declared > kMaxAppleDoubleSize) {
      logMetadataTooLarge();
      entry.close();
      output.reset();
      ::unlink(tempPath.c_str());
      return false;
    }
    // The archive's sizes count the stored stream, not what it decodes to: an entry that declares
    // more decoded bytes than its output's volume has free is refused before any is written. (No
    // more than the declared size is ever written: the output is written only once the stream
    // decoded to exactly that.)
    uint64_t freeBytes = 0;
    if (parsed && FreeBytesOfVolume(output.get(), freeBytes) && declared > freeBytes) {
      diskFull_ = true;
      LogMessage(logger_, kClass, kivo::LOG_ERROR,
                 "Refusing entry %s: it declares %llu decoded bytes, more than the volume has free "
                 "for %s (%llu bytes)",
                 info.name, static_cast<unsigned long long>(declared), writtenPath.c_str(),
                 static_cast<unsigned long long>(freeBytes));
      entry.close();
      output.reset();
      if (appleDouble) ::unlink(tempPath.c_str());
      return false;
    }
    const uint64_t outputSize = parsed && declared <= kMaxLzmaOutputSize - kLzmaOutputSlack
                                    ? declared + kLzmaOutputSlack
                                    : 0;
    std::unique_ptr<unsigned char[]> decoded;
    if (outputSize != 0) decoded.reset(new (std::nothrow) unsigned char[outputSize]);
    if (!decoded) {
      LogMessage(logger_, kClass, kivo::LOG_ERROR, "Failed to allocate buffer for file %s of size %lu",
                 info.name, static_cast<unsigned long>(parsed ? declared + kLzmaOutputSlack : 0));
      entry.close();
      output.reset();
      if (appleDouble) ::unlink(tempPath.c_str());
      return false;
    }
    unsigned char property = 0;
    int r = entry.read(&property, 1);
    LZMAHelper decoder;
    if (r != 1 || !decoder.initDecoder(property, decoded.get(), outputSize)) {
      LogMessage(logger_, kClass, kivo::LOG_ERROR, "some error for file %s", info.name);
      entry.close();
      output.reset();
      if (appleDouble) ::unlink(tempPath.c_str());
      return false;
    }
    // The check above sees the space free at this moment: entries extracted side by side all pass
    // it before any of them writes. The declared size is held on the volume before decoding, so an
    // entry that no longer fits is refused before it writes, and none fills the volume. (Where space
    // cannot be held ahead, or holding fails otherwise, the writes report what goes wrong.)
    const bool held = declared > 0;
    if (held) {
      const int err = HoldSpace(output.get(), declared);
      if (kivo::platform::IsDiskFullError(err)) {
        noteFailure(err);
        LogMessage(logger_, kClass, kivo::LOG_ERROR,
                   "Refusing entry %s: the volume cannot hold its %llu decoded bytes for %s: %s",
                   info.name, static_cast<unsigned long long>(declared), writtenPath.c_str(),
                   StringUtils::GetLastErrorString(err).c_str());
        decoder.exitDecoder();
        entry.close();
        GiveBackSpace(output.get(), declared);
        output.reset();
        if (appleDouble) ::unlink(tempPath.c_str());
        return false;
      }
    }
    crc = crc32(crc, &property, 1);
    delivered = 1;
    size_t decodedLength = 0;
    for (;;) {
      r = entry.read(centralBuffer_, kLzmaReadPiece);
      if (r == 0) break;
      size_t now = decodedLength;
      if (r < 0 || decoder.decodeLZMA2(centralBuffer_, static_cast<size_t>(r), outputSize, now) !=
                       LZMAHelper::kOk) {
        ok = false;
        break;
      }
      crc = crc32(crc, centralBuffer_, static_cast<uInt>(r));
      delivered += static_cast<uint64_t>(r);
      const uint64_t added = now - decodedLength;
      decodedLength = now;
      if (notify(2, name.c_str(), writtenPath.c_str(), added, false) != ZLIB_CB_CONTINUE) {
        ok = false;
        break;
      }
    }
    // The whole stream, up to its end mark, and exactly the declared size: a stream cut short
    // decodes cleanly up to where it stops.
    if (ok && (!decoder.finished() || decodedLength != declared)) ok = false;
    decoder.exitDecoder();
    if (!ok) {
      LogMessage(logger_, kClass, kivo::LOG_ERROR, "some error for file %s", info.name);
    } else {
      // The CRC covers either the stored stream or the decoded data.
      uLong dcrc = crc32(0L, Z_NULL, 0);
      for (size_t off = 0; off < decodedLength;) {
        const size_t n = std::min<size_t>(decodedLength - off, 1u << 30);
        dcrc = crc32(dcrc, decoded.get() + off, static_cast<uInt>(n));
        off += n;
      }
      const bool storedMatches = crc == info.crc && delivered == info.uncompressedSize;
      const bool decodedMatches = dcrc == info.crc;
      if (!storedMatches && !decodedMatches) {
        LogMessage(logger_, kClass, kivo::LOG_ERROR, "CRC mismatch for file %s", info.name);
        ok = false;
      } else if (decodedLength > 0 && !WriteAll(output.get(), decoded.get(), decodedLength)) {
        noteFailure(errno);
        LogMessage(logger_, kClass, kivo::LOG_ERROR, "Failed to write %s: %s", writtenPath.c_str(),
                   StringUtils::GetLastErrorString(-1).c_str());
        ok = false;
      }
    }
    // A failed entry gives back the space held for it.
    if (!ok && held) GiveBackSpace(output.get(), declared);
  }  // other modes copy no data

  if (ok && !appleDouble) {
    // Made 0600; an entry without permissions of its own gets those of any new file, 0666 less
    // the umask, and never more than an archive may grant (a umask of 0 would leave it writable
    // by every user). (The temporary copy of metadata stays private.)
    ::fchmod(output.get(), permissions != 0 ? permissions : 0666 & ~CurrentUmask() & kArchivePermissionMask);
  }
  const bool outputClosed = output.close();
  entry.close();
  if (ok && !outputClosed) {
    LogMessage(logger_, kClass, kivo::LOG_ERROR, "Failed to write %s: %s", writtenPath.c_str(),
               StringUtils::GetLastErrorString(-1).c_str());
    ok = false;
  }
  notify(3, name.c_str(), writtenPath.c_str(), 0, false);

  if (appleDouble) {
    if (ok) {
      UniqueFd metadata(::open(tempPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      UniqueFd realFolder = WalkFolders(rootFd, realParts, realParts.size() - 1, false, target);
      const std::string realPath = destination + "/" + realRelative;
      if (!metadata.valid() || !realFolder.valid() ||
          !ApplyMetadata(realFolder.get(), realParts.back().c_str(), realPath, metadata.get())) {
        ok = false;
      }
    }
    ::unlink(tempPath.c_str());
  } else if (metadataOther && outputFolder >= 0) {
    ::unlinkat(outputFolder, outputLeaf.c_str(), 0);
  }
  return ok;
}

}  // namespace KivoUtils
