#include "kivo/LogFileUtils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "LogPlatform.h"
#include "platform/Profile.h"
#include "platform/UserFolders.h"

namespace kivo {
namespace {

std::atomic<LogClockFn> gClock{nullptr};

bool FormatLocal(time_t seconds, const char* format, std::string& text) {
  struct tm local {};
  if (localtime_r(&seconds, &local) == nullptr) return false;
  char buffer[64];
  size_t n = strftime(buffer, sizeof buffer, format, &local);
  if (n == 0) return false;
  text.assign(buffer, n);
  return true;
}

// Index of the last component's first character.
size_t LastComponentStart(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? 0 : slash + 1;
}

// Position of the extension's full stop in the last component, or npos. A leading full stop (a
// hidden file's name) starts no extension.
size_t ExtensionDot(const std::string& path) {
  size_t start = LastComponentStart(path);
  size_t dot = path.rfind('.');
  if (dot == std::string::npos || dot <= start) return std::string::npos;
  return dot;
}

bool SplitFolderAndName(const std::string& path, std::string& folder, std::string& name) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    folder = ".";
    name = path;
  } else {
    folder = slash == 0 ? "/" : path.substr(0, slash);
    name = path.substr(slash + 1);
  }
  return !name.empty() && name != "." && name != "..";
}

}  // namespace

// The log folder under a home folder and `subfolders` below it, walked from the home folder without
// following links; folders made get mode 0700 and, when root makes them, the console user.
bool makeLogFolderUnder(const std::string& home, const std::string& subfolders, std::string& folder) {
  if (home.empty() || home[0] != '/') return false;
  const std::string relative = subfolders.empty() ? "Library/Logs" : "Library/Logs/" + subfolders;
  if (!platform::MakeUserFolders(home, relative, 0700)) return false;
  folder = (home == "/" ? std::string() : home) + "/" + relative;
  return true;
}

// ---- Time ----

void SetLogClock(LogClockFn clock) { gClock.store(clock); }

bool getCurrentTime(struct timeval& now) {
  if (LogClockFn clock = gClock.load()) {
    clock(&now);
    return true;
  }
  gettimeofday(&now, nullptr);
  return true;
}

bool getOffSetDate(std::string& text, int32_t days) {
  struct timeval now {};
  getCurrentTime(now);
  time_t when = now.tv_sec + static_cast<time_t>(days) * 86400;
  return FormatLocal(when, "%Y-%m-%d", text);
}

bool getDatetime(std::string& text) {
  struct timeval now {};
  getCurrentTime(now);
  return FormatLocal(now.tv_sec, "%Y-%m-%d %H-%M-%S", text);
}

// ---- Texts ----

int getLogMessage(char* buffer, size_t size, const char* format, va_list* args) {
  if (args == nullptr || buffer == nullptr || size == 0 || format == nullptr) return 0;
  va_list copy;
  va_copy(copy, *args);
  int n = vsnprintf(buffer, size - 1, format, copy);
  va_end(copy);
  return n;
}

std::string getStringFromInt(int32_t value) {
  char buffer[16];
  snprintf(buffer, sizeof buffer, "%d", value);
  return buffer;
}

// ---- Folders ----

bool getUserFolder(std::string& folder) {
  std::string home = logplatform::ConsoleUserHome();
  if (home.empty()) return false;
  folder = home;
  return true;
}

bool getTempPath(std::string& folder) {
  std::string home;
  if (!getUserFolder(home)) return false;
  return makeLogFolderUnder(home, "", folder);
}

bool getMarkerLogsPath(std::string& folder) {
  return makeLogFolderUnder(logplatform::ConsoleUserHomeByName(), "", folder);
}

bool createDirectoryPath(const std::string& path) {
  if (path.empty()) return false;
  std::string partial;
  size_t pos = path[0] == '/' ? 1 : 0;
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    partial = path.substr(0, next);
    pos = next + 1;
    if (partial.empty() || partial.back() == '/') continue;
    if (mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// ---- Path texts ----

bool changeFileExtension(std::string& path, const std::string& extension) {
  if (path.empty()) return false;
  removeFileExtension(path);
  return addFileExtension(path, extension);
}

bool appendPath(std::string& path, const std::string& component) {
  if (component.empty()) return !path.empty();
  if (path.empty()) {
    path = component;
    return true;
  }
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  size_t skip = 0;
  while (skip < component.size() && component[skip] == '/') ++skip;
  if (path != "/") path += '/';
  path.append(component, skip, std::string::npos);
  return true;
}

bool removeLastPathComponent(std::string& path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    path.clear();
  } else {
    path.erase(slash == 0 ? 1 : slash);
  }
  return true;
}

bool fileExistsAtPath(const std::string& path) {
  struct stat st {};
  return !path.empty() && stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool folderExitsAtPath(const std::string& path) {
  struct stat st {};
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isFileName(const std::string& text) {
  return !text.empty() && text.find('/') == std::string::npos && text != "." && text != "..";
}

bool getFileSize(const std::string& path, int64_t& size) {
  const int fd = openRegularForReading(path);
  if (fd < 0) return false;
  struct stat st {};
  const bool ok = fstat(fd, &st) == 0;
  ::close(fd);
  if (ok) size = static_cast<int64_t>(st.st_size);
  return ok;
}

bool addFileExtension(std::string& path, const std::string& extension) {
  if (path.empty()) return false;
  if (extension.empty()) return true;
  path += '.';
  path += extension;
  return true;
}

bool getFileExtension(const std::string& path, std::string& extension) {
  size_t dot = ExtensionDot(path);
  if (dot == std::string::npos || dot + 1 >= path.size()) return false;
  extension = path.substr(dot + 1);
  return true;
}

bool removeFileExtension(std::string& path) {
  size_t dot = ExtensionDot(path);
  if (dot != std::string::npos) path.erase(dot);
  return true;
}

bool getFilePathBaseName(const std::string& path, std::string& name) {
  name.clear();
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  name = trimmed.substr(LastComponentStart(trimmed));
  return !name.empty();
}

bool utilGetCurrentOSVersion(int32_t& major, int32_t& minor, int32_t& patch) {
  long parts[3] = {0, 0, 0};
  logplatform::CurrentOSVersion(parts[0], parts[1], parts[2]);
  major = static_cast<int32_t>(parts[0]);
  minor = static_cast<int32_t>(parts[1]);
  patch = static_cast<int32_t>(parts[2]);
  return true;
}

// ---- Log files ----

int openFolderNoFollow(const std::string& folder) {
  if (folder.empty()) return -1;
  int fd = open(folder[0] == '/' ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  size_t pos = 0;
  while (pos < folder.size()) {
    size_t next = folder.find('/', pos);
    if (next == std::string::npos) next = folder.size();
    std::string part = folder.substr(pos, next - pos);
    pos = next + 1;
    if (part.empty() || part == ".") continue;
    int child = openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(fd);
    if (child < 0) return -1;
    fd = child;
  }
  return fd;
}

namespace {

// Opens name in dirFd for reading: never through a link, never waiting on a FIFO, only a regular file.
int OpenRegularForReadingAt(int dirFd, const std::string& name) {
  const int fd = openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int openRegularForReading(const std::string& path) {
  std::string folder, name;
  if (!SplitFolderAndName(path, folder, name)) return -1;
  const int dirFd = openFolderNoFollow(folder);
  if (dirFd < 0) return -1;
  const int fd = OpenRegularForReadingAt(dirFd, name);
  ::close(dirFd);
  return fd;
}

namespace {

// Opens name in dirFd for writing without following a link. A link in its place is removed first.
// The result must be a regular file with one hard link. `created` tells whether it is new.
int OpenRegularNoFollow(int dirFd, const std::string& name, int extraFlags, bool* created) {
  struct stat st {};
  if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) {
      if (unlinkat(dirFd, name.c_str(), 0) != 0) return -1;
    } else if (!S_ISREG(st.st_mode) || st.st_nlink > 1) {
      return -1;
    }
  }
  const int base = O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | extraFlags;
  bool isNew = false;
  int fd = openat(dirFd, name.c_str(), base | O_CREAT | O_EXCL, 0600);
  if (fd >= 0) {
    isNew = true;
  } else if (errno == EEXIST) {
    fd = openat(dirFd, name.c_str(), base);
  }
  if (fd < 0) return -1;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
    ::close(fd);
    return -1;
  }
  // Back to blocking writes; O_NONBLOCK only kept a FIFO planted at the path from hanging the open.
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  if (isNew) {
    fchmod(fd, 0600);  // exactly 0600, whatever the process's creation mask
    logplatform::GiveToConsoleUser(fd);
  }
  if (created) *created = isNew;
  return fd;
}

}  // namespace

int openLogFileForAppend(const std::string& path, bool* created) {
  std::string folder, name;
  if (!SplitFolderAndName(path, folder, name)) return -1;
  int dirFd = openFolderNoFollow(folder);
  if (dirFd < 0) return -1;
  int fd = OpenRegularNoFollow(dirFd, name, O_APPEND, created);
  ::close(dirFd);
  return fd;
}

bool copyContentOfFileToFile(const std::string& source, const std::string& destination, bool skipCheck) {
  std::string folder, name;
  if (!SplitFolderAndName(destination, folder, name)) return false;
  int out = -1;
  int in = -1;
  int dirFd = -1;  // the destination's folder, kept open to remove a partial copy in it
  if (skipCheck) {
    out = open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out >= 0) in = open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  } else {
    dirFd = openFolderNoFollow(folder);
    if (dirFd < 0) return false;
    // The source is opened as the destination is: a copy beside its source (the rollover's) takes
    // both from the one folder opened, so a folder swapped for a link meanwhile changes neither.
    std::string sourceFolder, sourceName;
    if (SplitFolderAndName(source, sourceFolder, sourceName)) {
      if (sourceFolder == folder) {
        in = OpenRegularForReadingAt(dirFd, sourceName);
      } else {
        in = openRegularForReading(source);
      }
    }
    if (in >= 0) out = OpenRegularNoFollow(dirFd, name, O_TRUNC, nullptr);
  }
  if (in < 0 || out < 0) {
    if (in >= 0) ::close(in);
    if (out >= 0) ::close(out);
    if (dirFd >= 0) ::close(dirFd);
    return false;
  }
  bool ok = true;
  char block[4096];
  for (;;) {
    ssize_t n = read(in, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    ssize_t done = 0;
    while (done < n) {
      ssize_t w = write(out, block + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        ok = false;
        break;
      }
      done += w;
    }
    if (!ok) break;
  }
  ::close(in);
  if (::close(out) != 0) ok = false;
  if (!ok) {
    // A copy cut short (a full disk) is no copy: what it wrote goes, so it is never kept in place
    // of a whole one. Removed from the folder it was made in.
    if (dirFd >= 0) {
      unlinkat(dirFd, name.c_str(), 0);
    } else {
      unlink(destination.c_str());
    }
  }
  if (dirFd >= 0) ::close(dirFd);
  return ok;
}

bool appendTimeStampToFile(std::string& path) {
  std::string extension;
  bool hasExtension = getFileExtension(path, extension);
  removeFileExtension(path);
  std::string stamp;
  getDatetime(stamp);
  path += ' ';
  path += stamp;
  if (hasExtension) addFileExtension(path, extension);
  return true;
}

}  // namespace kivo
