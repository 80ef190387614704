/*
 * Edits path strings, answers small questions about files, and reads, copies and writes content
 * through descriptors. The path editing helpers work on text alone and first drop trailing
 * slashes, so "a/b/" and "a/b" give the same result. Writes and copies share one opener, which
 * checks the file behind the descriptor before emptying it, and one loop that completes short
 * writes. Results go into reference arguments with a bool beside them, and nothing is remembered
 * between calls.
 */
#include "signin/foundation/platform/FileSystemUtils.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/ConsoleUser.h"
#include "platform/UserFolders.h"

namespace zubro::vek::internal {

namespace {

// The loop stops at one character, so "///" comes out as "/" and the root never turns into an
// empty path.
std::string StripTrailingSlashes(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// One write may take fewer bytes than asked, so the loop advances by what was taken until nothing
// is left. On false, part of the data may already be in the file.
bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Opens a file (relative to `folder`, or AT_FDCWD) for writing without following a link and without
// waiting on a FIFO; only a regular file of this user (for root: of root or the console user) is
// accepted. Truncation waits until the file has been checked.
int OpenForWriting(int folder, const std::string& path, bool truncate) {
  // The mode applies only to a file created here; an existing file keeps its own.
  const int fd = ::openat(folder, path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  // Setting the flags to 0 drops O_NONBLOCK, which was needed only for the open; later writes
  // block as usual.
  const bool ok = FileSystemUtils::IsOwnRegularFile(fd) && ::fcntl(fd, F_SETFL, 0) == 0;
  if (!ok || (truncate && ::ftruncate(fd, 0) != 0)) {
    ::close(fd);
    return -1;
  }
  // The caller owns the descriptor and has to close it.
  return fd;
}

}  // namespace

std::string FileSystemUtils::LastPathComponent(const std::string& path) {
  const std::string p = StripTrailingSlashes(path);
  if (p == "/") return p;
  const size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// One slash joins the parts whatever they bring along: "/a/" and "/b/" give "/a/b". An empty path
// takes the component without its leading slashes, and an empty component leaves just the stripped
// path.
bool FileSystemUtils::AppendPathComponent(std::string& path, const std::string& component) {
  std::string base = StripTrailingSlashes(path);
  size_t start = 0;
  while (start < component.size() && component[start] == '/') ++start;
  std::string tail = StripTrailingSlashes(component.substr(start));
  if (tail == "/") tail.clear();
  if (base.empty()) {
    path = tail;
  } else if (tail.empty()) {
    path = base;
  } else {
    // The root already ends in the slash that would otherwise be added.
    path = base == "/" ? "/" + tail : base + "/" + tail;
  }
  return true;
}

// "/a/b" becomes "/a", "/a" becomes "/", "a" becomes empty, and "/" stays as it is.
bool FileSystemUtils::RemoveLastPathComponent(std::string& path) {
  const std::string p = StripTrailingSlashes(path);
  if (p == "/") {
    path = p;
    return true;
  }
  const size_t slash = p.rfind('/');
  if (slash == std::string::npos) {
    path.clear();
  } else if (slash == 0) {
    path = "/";
  } else {
    // Repeated slashes go as well: "a//b" is cut to "a/" and then stripped to "a".
    path = StripTrailingSlashes(p.substr(0, slash));
  }
  return true;
}

// The point is added here, so the extension comes without one. An empty path, the root or an empty
// extension is refused and leaves the path unchanged.
bool FileSystemUtils::AppendExtension(std::string& path, const std::string& extension) {
  const std::string p = StripTrailingSlashes(path);
  if (p.empty() || p == "/" || extension.empty()) return false;
  path = p + "." + extension;
  return true;
}

bool FileSystemUtils::RemoveExtension(std::string& path) {
  const std::string p = StripTrailingSlashes(path);
  const size_t slash = p.rfind('/');
  const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
  // The search covers the whole path, so the comparison with nameStart also discards a point in a
  // folder name: in "/a.b/c" the point is at 2 and the name starts at 5, so nothing is cut.
  const size_t dot = p.rfind('.');
  // A leading point names a hidden file, not an extension.
  if (dot == std::string::npos || dot <= nameStart) {
    path = p;
    return true;
  }
  path = p.substr(0, dot);
  return true;
}

// No old extension is required: "a" with "txt" becomes "a.txt". If the append refuses, path keeps
// the form with its extension removed.
bool FileSystemUtils::ReplaceExtension(std::string& path, const std::string& extension) {
  RemoveExtension(path);
  return AppendExtension(path, extension);
}

bool FileSystemUtils::GetExtension(const std::string& path, std::string& extension) {
  if (path.empty()) return false;
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos) return false;
  extension = path.substr(dot + 1);
  return true;
}

bool FileSystemUtils::GetFileName(const std::string& path, std::string& name) {
  name.clear();
  // basename may modify its argument and return a pointer into it, so it gets a copy, and name
  // takes its own text before that copy goes.
  std::string copy = path;
  name = ::basename(copy.data());
  return true;
}

bool FileSystemUtils::IsFileNameOnly(const std::string& path) { return path == LastPathComponent(path); }

// stat follows links, so a link counts by its target and a dangling one does not exist. Anything
// but a folder passes, a device or FIFO included.
bool FileSystemUtils::FileExists(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool FileSystemUtils::DirectoryExists(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool FileSystemUtils::CreateDirectoryWithIntermediates(const std::string& path) {
  if (path.empty()) return false;
  if (DirectoryExists(path)) return true;
  std::string parent = path;
  RemoveLastPathComponent(parent);
  // The recursion ends at an existing folder, at the root, whose parent is itself, or at a bare
  // relative name, whose parent is empty.
  if (!parent.empty() && parent != path && !DirectoryExists(parent) &&
      !CreateDirectoryWithIntermediates(parent)) {
    return false;
  }
  // Another process may make the folder between the check and the mkdir, so EEXIST is no failure;
  // the last check then rejects a file standing in that place.
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return false;
  return DirectoryExists(path);
}

bool FileSystemUtils::GetFileSize(const std::string& path, int64_t& size) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  size = st.st_size;
  return true;
}

bool FileSystemUtils::GetFileModificationTime(const std::string& path, int64_t& seconds) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  seconds = st.st_mtime;
  return true;
}

// Asking the descriptor instead of the path ties the answer to the very file that will be written,
// even if the name is moved meanwhile.
bool FileSystemUtils::IsOwnRegularFile(int fd) {
  struct stat st {};
  // A file with a second name is another file's too: writing it would change that one as well.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) return false;
  if (st.st_uid == ::geteuid()) return true;
  const auto console = kivo::platform::GetConsoleUser();
  return ::geteuid() == 0 && console && st.st_uid == console->uid;
}

namespace {

// Copies the open source to `destination` (relative to `folder`); closes the source.
bool CopyOpenFile(int in, int folder, const std::string& destination, bool toConsoleUser) {
  const int out = OpenForWriting(folder, destination, true);
  if (out < 0) {
    ::close(in);
    return false;
  }
  // The file changes hands before any content goes in. If that fails, the copy still runs to its
  // end but the result is false.
  bool ok = !toConsoleUser || kivo::platform::GiveToConsoleUser(out);
  char buffer[FileSystemUtils::kBlockSize];
  for (;;) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (n == 0) break;
    if (!WriteAll(out, buffer, static_cast<size_t>(n))) {
      ok = false;
      break;
    }
  }
  ::close(in);
  // close can report a write error that was held back until then, so it counts towards the result.
  if (::close(out) != 0) ok = false;
  return ok;
}

}  // namespace

bool FileSystemUtils::CopyFile(const std::string& source, const std::string& destination, bool toConsoleUser) {
  const int in = ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return false;
  return CopyOpenFile(in, AT_FDCWD, destination, toConsoleUser);
}

bool FileSystemUtils::CopyFileAt(int folder, const std::string& source, const std::string& destination,
                                 bool toConsoleUser) {
  // Not waiting on a FIFO planted under the source's name: only a regular file is copied.
  const int in = ::openat(folder, source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) return false;
  struct stat st {};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    return false;
  }
  return CopyOpenFile(in, folder, destination, toConsoleUser);
}

// A file that cannot be opened reads as empty settings with true. False means it is not a regular
// file or a read failed, and out may then hold the part read so far.
bool FileSystemUtils::ReadUserSettingsFile(const std::string& path, size_t limit, std::string& out) {
  out.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return true;
  struct stat st {};
  bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  char buffer[4096];
  while (regular && out.size() < limit) {
    // Each read asks for no more than is left of the limit: with 5000, a full first read of 4096
    // leaves 904 for the next.
    const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, limit - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      regular = n == 0;
      break;
    }
    // A 0xFF byte ends the text; it and everything after it are dropped.
    const void* end = std::memchr(buffer, 0xFF, static_cast<size_t>(n));
    out.append(buffer, end != nullptr ? static_cast<size_t>(static_cast<const char*>(end) - buffer)
                                      : static_cast<size_t>(n));
    if (end != nullptr) break;
  }
  ::close(fd);
  return regular;
}

// The content is added after whatever out already holds, so a caller that wants only the file
// passes an empty string.
bool FileSystemUtils::ReadFile(const std::string& path, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // Read straight into the output, to the end of the file; on any error the output is restored.
  const size_t original = out.size();
  struct stat st {};
  // The size is only a hint for the reservation; a file that reports 0 is still read to its end.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(original + static_cast<size_t>(st.st_size) + 1);
  }
  constexpr size_t kChunk = 1 << 20;
  for (;;) {
    const size_t at = out.size();
    const size_t want = std::max(kChunk, out.capacity() - at);
    out.resize(at + want);
    const ssize_t n = ::read(fd, out.data() + at, want);
    if (n < 0) {
      if (errno == EINTR) {
        // Cutting back to the old length makes the repeated read land in the same place.
        out.resize(at);
        continue;
      }
      ::close(fd);
      out.resize(original);
      return false;
    }
    out.resize(at + static_cast<size_t>(n));
    if (n == 0) break;
  }
  ::close(fd);
  return true;
}

// The file is emptied first and written in place, so a failure midway leaves it short.
bool FileSystemUtils::WriteFile(const std::string& path, const std::string& text) {
  const int fd = OpenForWriting(AT_FDCWD, path, true);
  if (fd < 0) return false;
  const bool ok = WriteAll(fd, text.data(), text.size());
  // close stands first in the condition so that the descriptor is released after a failed write
  // too.
  return (::close(fd) == 0) && ok;
}

bool FileSystemUtils::DeleteFile(const std::string& path) { return ::remove(path.c_str()) == 0; }

bool FileSystemUtils::ListFiles(const std::string& folder, std::vector<std::string>& names) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return true;
  while (const dirent* entry = ::readdir(dir)) {
    bool regular = entry->d_type == DT_REG;
    // Some file systems do not fill in d_type. The kind is then asked for by name, without
    // following a link, so that regular files there are still listed.
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      regular = ::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
    }
    if (regular) names.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  return true;
}

void FileSystemUtils::PlatformInitialize() {}

FileDescriptorHolder::~FileDescriptorHolder() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Forgetting the number after a successful close keeps the destructor from closing it again, when
// it may already belong to another file. With nothing held this succeeds.
bool FileDescriptorHolder::Close() {
  errno = 0;
  if (fd_ >= 0 && ::close(fd_) != 0) return false;
  fd_ = -1;
  return true;
}

}  // namespace zubro::vek::internal
