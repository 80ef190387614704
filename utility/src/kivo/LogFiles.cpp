// The file side of the log targets: placing and opening the file, registration, rollover, pruning
// and the header block.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "LogPlatform.h"
#include "kivo/BinaryLock.h"
#include "kivo/LogFileUtils.h"
#include "kivo/LogTarget.h"

namespace kivo {
namespace {

// The same file name has two uses: here it is looked for beside the log and its content counts,
// while setLogLevel looks for it in the marker folder and only its presence counts.
const char kKeepLogsMarker[] = "zav.trace";
const char kKeepLogsContent[] = "keeplogs";

bool IsDigits(const std::string& text, size_t from, size_t count) {
  if (from + count > text.size()) return false;
  for (size_t i = from; i < from + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

// "<stem> YYYY-MM-DD HH-MM-SS[.<extension>]": the name of a rotated copy of the log and nothing else.
bool IsRotatedName(const std::string& name, const std::string& stem, const std::string& extension) {
  // The dot belongs to the tail, so the length check covers it: stem "Kivo" and extension "log"
  // need 4 + 1 + 19 + 4 = 28 characters, as in "Kivo 2024-05-01 10-20-30.log".
  const std::string tail = extension.empty() ? std::string() : "." + extension;
  const size_t stampSize = 19;  // YYYY-MM-DD HH-MM-SS
  // The exact length comes first because it keeps every index used below inside the name.
  if (name.size() != stem.size() + 1 + stampSize + tail.size()) return false;
  if (name.compare(0, stem.size(), stem) != 0 || name[stem.size()] != ' ') return false;
  if (name.compare(name.size() - tail.size(), tail.size(), tail) != 0) return false;
  const size_t s = stem.size() + 1;
  // Only the shape is checked, not the ranges: a month of 99 passes.
  return IsDigits(name, s, 4) && name[s + 4] == '-' && IsDigits(name, s + 5, 2) && name[s + 7] == '-' &&
         IsDigits(name, s + 8, 2) && name[s + 10] == ' ' && IsDigits(name, s + 11, 2) &&
         name[s + 13] == '-' && IsDigits(name, s + 14, 2) && name[s + 16] == '-' &&
         IsDigits(name, s + 17, 2);
}

// "/var/log/a.log" gives "/var/log", "/a.log" gives "/", and a bare "a.log" gives ".", so the
// result is never empty for these forms and can be opened as a folder.
std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

// ---- LogStream ----

void LogStream::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Text and newline go out in one writev, so a line normally reaches the file as a single append
// and lines of other writers do not split it. False can also mean that part of the line was
// written.
bool LogStream::writeLine(const char* data, size_t size) {
  if (fd_ < 0) return false;
  char newline = '\n';
  struct iovec parts[2] = {{const_cast<char*>(data), size}, {&newline, 1}};
  size_t total = size + 1;
  size_t done = 0;
  int index = 0;
  while (done < total) {
    ssize_t n = ::writev(fd_, parts + index, 2 - index);
    if (n < 0 && errno == EINTR) continue;
    // Zero counts as failure too: without progress the loop would never end.
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
    // A short write (a full disk) continues with what is left.
    size_t left = static_cast<size_t>(n);
    // Skips the parts already written, then moves into the one cut short. For a 10-byte text, a
    // write of 4 leaves 6 bytes of text and the newline; a write of 10 leaves index at 1 with only
    // the newline to send.
    while (index < 2 && left >= parts[index].iov_len) {
      left -= parts[index].iov_len;
      ++index;
    }
    if (index < 2) {
      parts[index].iov_base = static_cast<char*>(parts[index].iov_base) + left;
      parts[index].iov_len -= left;
    }
  }
  return true;
}

// ---- LogTargetBase ----

LogTargetBase::LogTargetBase() {
  // The defaults must come first: setLogLevel builds its marker names from fileName_.
  setDefaultValues();
  setLogLevel(LOG_INFO);
}

LogTargetBase::~LogTargetBase() = default;

void LogTargetBase::setDefaultValues() {
  separator_ = " | ";
  fileName_ = "Kivo.log";
  filePath_.clear();
  enabled_ = true;
  registered_ = false;
  refCount_ = 0;
}

// Marker files can make the log more verbose than the caller asks. Markers named after the log
// file win over the general "zav" ones, so a debug marker of its own ends the search before
// "zav.trace" is looked at. The markers are read only here, so adding one later has no effect
// until the next call.
void LogTargetBase::setLogLevel(int32_t level) {
  level_ = level;
  std::string folder;
  // With no folder to search, the requested level stands.
  if (!getMarkerLogsPath(folder) && !getTempPath(folder)) return;
  auto marker = [&folder](const std::string& name) {
    std::string path = folder;
    appendPath(path, name);
    return fileExistsAtPath(path);
  };
  std::string name = fileName_;
  changeFileExtension(name, "trace");
  if (marker(name)) {
    level_ = LOG_TRACE;
    return;
  }
  changeFileExtension(name, "debug");
  if (marker(name)) {
    // A debug marker only lowers the threshold; a caller who asked for trace keeps trace.
    if (level > LOG_DEBUG) level_ = LOG_DEBUG;
    return;
  }
  if (marker("zav.trace")) {
    level_ = LOG_TRACE;
  } else if (marker("zav.debug") && level > LOG_DEBUG) {
    level_ = LOG_DEBUG;
  }
}

bool LogTargetBase::setIdentifier(const char* identifier) {
  if (identifier == nullptr) return false;
  identifier_ = identifier;
  return true;
}

// Sets the path and opens nothing; onRegisterTarget uses it when no path was chosen before.
bool LogTargetBase::SetStreamPath(const char* fileName) {
  std::string folder;
  if (fileName == nullptr || !getTempPath(folder)) return false;
  appendPath(folder, fileName);
  filePath_ = folder;
  return true;
}

// A null or empty name keeps the current fileName_, and a null or empty folder selects the default
// one. Each failure disables the target, and onRegisterTarget then refuses it until a later call
// succeeds.
bool LogTargetBase::setLogFile(const char* fileName, const char* folder) {
  const bool haveName = fileName != nullptr && *fileName != '\0';
  const std::string name = haveName ? std::string(fileName) : fileName_;
  std::string path;
  if (folder != nullptr && *folder != '\0') {
    path = folder;
  } else {
    std::string home;
    if (!getUserFolder(home) || !getTempPath(path)) {
      enabled_ = false;
      return false;
    }
    // "Nimbrel" and "ZNB" belong to the console user, readable by that user only. A folder that
    // cannot be made shows when the file is opened below.
    std::string own;
    // When the folder under the home cannot be made, the same sub-folders under the temp folder
    // are used.
    if (!makeLogFolderUnder(home, "Nimbrel/ZNB", own)) own = path + "/Nimbrel/ZNB";
    path = own;
  }
  if (haveName && !isFileName(name)) {
    enabled_ = false;
    return false;
  }
  if (!appendPath(path, name)) {
    enabled_ = false;
    return false;
  }
  std::string baseName;
  getFilePathBaseName(path, baseName);
  // Must be compared before filePath_ is overwritten, or a move would never be noticed.
  const bool moved = path != filePath_;
  filePath_ = path;
  fileName_ = baseName;

  if (registered_) {
    // A registered target switches its live stream at once. The lock is created from the path, so
    // it has to follow a move; otherwise this process and others writing to the new file would not
    // exclude each other.
    enabled_ = SetStreamHandle(stream_);
    if (moved) {
      if (auto* target = dynamic_cast<LogTargetDefault*>(this)) target->replaceLockForNewPath();
    }
  } else {
    // Before registration this open only tests the path; the stream used for writing is opened in
    // onRegisterTarget.
    LogStream once;
    enabled_ = SetStreamHandle(once);
  }
  return enabled_;
}

void LogTargetBase::incrementRefCount() {
  std::lock_guard<std::mutex> lock(refMutex_);
  ++refCount_;
}

void LogTargetBase::decrementRefCount() {
  std::lock_guard<std::mutex> lock(refMutex_);
  --refCount_;
}

int32_t LogTargetBase::getRefCount() const {
  std::lock_guard<std::mutex> lock(refMutex_);
  return refCount_;
}

// ---- LogTargetDefault: file side ----

LogTargetDefault::~LogTargetDefault() {
  if (lock_ != nullptr) {
    lock_->finalize();
    delete lock_;
    lock_ = nullptr;
  }
  stream_.close();
}

bool LogTargetDefault::SetStreamHandle(LogStream& stream) {
  // The old file is closed before the new one is tried, so after a failure the stream stays closed
  // and writeLine returns false.
  stream.close();
  if (filePath_.empty()) return false;
  bool created = false;
  int fd = openLogFileForAppend(filePath_, &created);
  if (fd < 0) return false;
  stream.adopt(fd);
  return true;
}

void LogTargetDefault::replaceLockForNewPath() {
  if (lock_ == nullptr) return;
  lock_->finalize();
  lock_->create(filePath_.c_str(), kProjectId);
  // Lets the next takeWriteLock wait its full limit again; after an earlier failure it would only
  // try with a wait of 0.
  lockUnavailable_ = false;
}

bool LogTargetDefault::onRegisterTarget() {
  if (!enabled_) return false;
  if (filePath_.empty() && !SetStreamPath(fileName_.c_str())) return false;
  if (!SetStreamHandle(stream_)) return false;
  if (lock_ == nullptr) {
    // Kept even when create fails (no key, or a set at the key that is not to be trusted): the lines
    // are then written without the lock, each in one append, with one warning.
    lock_ = new BinaryLock();
    lock_->create(filePath_.c_str(), kProjectId);
    lockUnavailable_ = false;
    lockWarningWritten_ = false;
  }
  struct timeval now {};
  getCurrentTime(now);
  // Both times start equal, so writeLog makes its first rollover check only after
  // kRolloverIntervalSeconds of logged time.
  lastRolloverCheck_ = lastLineTime_ = static_cast<int64_t>(now.tv_sec);
  // The rollover copies and truncates, so it runs only under the lock. If the lock is not
  // obtained, registration still succeeds and the check is left to writeLog.
  if (takeWriteLock()) {
    SegmentLogFile();
    lock_->release();
  }
  registered_ = true;
  return true;
}

bool LogTargetDefault::onUnregisterTarget() {
  stream_.close();
  if (lock_ != nullptr) {
    lock_->finalize();
    delete lock_;
    // writeLog takes a null lock_ as "not registered" and drops the line; a later registration
    // makes a new lock.
    lock_ = nullptr;
  }
  registered_ = false;
  return true;
}

// Truncates in place instead of replacing the file, so descriptors held by other processes still
// point at the live log. stream_ is left closed, and the caller has to reopen it.
bool LogTargetDefault::cleanFile() {
  stream_.close();
  int fd = openLogFileForAppend(filePath_, nullptr);
  if (fd < 0) return false;
  bool ok = ftruncate(fd, 0) == 0;
  ::close(fd);
  return ok;
}

bool LogTargetDefault::SegmentLogFile() {
  // Keep-logs marker beside the log. O_NONBLOCK: a FIFO planted there must not hang the logger.
  char marker[10] = {};
  {
    std::string markerPath = FolderOf(filePath_) + "//" + kKeepLogsMarker;
    int fd = open(markerPath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      struct stat st {};
      if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        ssize_t n = read(fd, marker, 9);
        if (n < 0) marker[0] = '\0';
      }
      ::close(fd);
    }
  }
  const int64_t threshold = level_ == LOG_TRACE   ? kThresholdTrace
                            : level_ == LOG_DEBUG ? kThresholdDebug
                                                  : kThresholdOther;
  int64_t size = 0;
  if (!getFileSize(filePath_, size)) return false;
  // True means the check is done and writeLog starts a new interval; after false it checks again
  // at the next line.
  if (size < threshold) return true;

  // Makes writeLog print the header block before the next line, so the emptied log starts with it.
  headerPending_ = true;
  stream_.close();
  std::string rotated = filePath_;
  // The new name must have the form that IsRotatedName accepts, or pruning would never find the
  // copy.
  appendTimeStampToFile(rotated);
  // A copy that failed (a full disk) leaves the live log as it is and removes its partial output;
  // the rollover is tried again later. Pruning waits for a whole new copy: the good older copies stay.
  const bool copied = copyContentOfFileToFile(filePath_, rotated, false);
  if (copied) cleanFile();
  const bool reopened = SetStreamHandle(stream_);
  if (copied && std::strcmp(marker, kKeepLogsContent) != 0) removeLogFilesExceptLastN(2);
  // Reports the reopened stream, not the copy: after a failed copy writeLog still waits a whole
  // interval before the next attempt.
  return reopened;
}

// The number n limits both dates and files: a copy stays only if it carries one of n dates and is
// among the n newest of those. With n = 2, three copies of the current date and one much older
// lose the old one and the earliest of the three.
void LogTargetDefault::removeLogFilesExceptLastN(int32_t n) {
  if (n <= 0 || filePath_.empty()) return;
  std::string name, stem, extension;
  getFilePathBaseName(filePath_, name);
  stem = name;
  removeFileExtension(stem);
  getFileExtension(name, extension);
  std::vector<std::string> keepPrefixes;
  for (int32_t t = 0; t < n; ++t) {
    std::string date;
    if (getOffSetDate(date, -t)) keepPrefixes.push_back(stem + " " + date);
  }

  // Only this one folder, and only names of rotated copies of this log: nothing else in the folder
  // (other files, sub-folders, links) is ever touched.
  int dirFd = openFolderNoFollow(FolderOf(filePath_));
  if (dirFd < 0) return;
  // closedir also closes the descriptor given to fdopendir, so the listing gets a duplicate and
  // dirFd stays open for fstatat and unlinkat.
  int listFd = fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  DIR* dir = listFd >= 0 ? fdopendir(listFd) : nullptr;
  if (dir == nullptr) {
    if (listFd >= 0) ::close(listFd);
    ::close(dirFd);
    return;
  }
  std::vector<std::string> candidates;
  std::vector<std::string> expired;
  while (struct dirent* entry = readdir(dir)) {
    const std::string entryName = entry->d_name;
    if (!IsRotatedName(entryName, stem, extension)) continue;
    struct stat st {};
    if (fstatat(dirFd, entryName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    const bool recent = std::any_of(keepPrefixes.begin(), keepPrefixes.end(), [&](const std::string& p) {
      return entryName.compare(0, p.size(), p) == 0;
    });
    (recent ? candidates : expired).push_back(entryName);
  }
  closedir(dir);
  // Stem and stamp width are the same in all names, so sorting by name sorts by time, oldest
  // first.
  std::sort(candidates.begin(), candidates.end());
  if (candidates.size() > static_cast<size_t>(n)) {
    expired.insert(expired.end(), candidates.begin(), candidates.end() - n);
  }
  // Deleting through dirFd keeps to the folder that was listed, even if its path is renamed
  // meanwhile.
  for (const std::string& old : expired) unlinkat(dirFd, old.c_str(), 0);
  ::close(dirFd);
}

void LogTargetDefault::initializeHeader() {
  header_ = stLogHeader{};
  header_.firstLine.assign(78, '*');
  header_.lastLine.assign(78, '*');
  header_.entries["OS Name: "] = logplatform::OSName();
  header_.entries["OS Version: "] = logplatform::OSVersionText();
  header_.entries["OS Locale: "] = logplatform::OSLocale();
  header_.entries["Bit: "] = getStringFromInt(logplatform::OSBitness());
  std::string znbVersion;
  // Without a version the entry is left out, not printed empty.
  if (logplatform::DesktopManagerVersion(znbVersion)) header_.entries["ZNB Version: "] = znbVersion;
  header_.merge = false;
}

void LogTargetDefault::logHeader(int32_t level, const char* sessionId, const char* domain,
                                 const char* subDomain, const char* component, const stLogHeader* header,
                                 bool lock) {
  // Cleared before any line is written: each line goes through writeLog, which calls back here
  // while the flag is set, and the recursion would not end.
  headerPending_ = false;
  const stLogHeader* print = &header_;
  if (header != nullptr && !header->merge) {
    print = header;
  } else if (header != nullptr) {
    // Merging changes header_ itself, so the added entries also appear in the header after later
    // rollovers; a header without merge is printed for this call only.
    if (!header->firstLine.empty()) header_.firstLine = header->firstLine;
    for (const auto& [key, value] : header->entries) header_.entries[key] = value;
    if (!header->lastLine.empty()) header_.lastLine = header->lastLine;
  }
  auto line = [&](const std::string& text) {
    // No argument list is passed, so a percent sign in a value is written as it is. With lock
    // false the caller must already have its turn at the file; with lock true each line takes its
    // own, and other lines may fall between.
    writeLog(level, sessionId, domain, subDomain, component, nullptr, nullptr, text.c_str(), nullptr, 0, lock);
  };
  if (!print->firstLine.empty()) line(print->firstLine);
  for (const auto& [key, value] : print->entries) line(key + value);
  if (!print->lastLine.empty()) line(print->lastLine);
}

}  // namespace kivo
