/*
 * Checks paths and sets folder and file rights for the files the run puts on disk. The path
 * helpers work on text alone; the folder checks build on them and ask the disk about one level at
 * a time, from the base down. The rights functions instead open an item once and work through its
 * descriptor, so that what was checked is also what gets changed. Failures come back as false or
 * an empty string, and a false from a rights function may leave part of the tree already changed.
 */
#include "ResourceFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/UniqueFd.h"

namespace ui_internal {
namespace {

// Deeper trees are not walked: nothing the installer puts there comes near it.
constexpr int kMaxRightsDepth = 64;

using kivo::platform::UniqueFd;

// Empty parts are dropped, so "/a//b/" gives "a" and "b"; "." and ".." are kept for the callers to
// judge.
std::vector<std::string> Components(const std::string& path) {
  std::vector<std::string> parts;
  size_t at = 0;
  while (at <= path.size()) {
    size_t slash = path.find('/', at);
    if (slash == std::string::npos) slash = path.size();
    if (slash > at) parts.push_back(path.substr(at, slash - at));
    at = slash + 1;
  }
  return parts;
}

// Root counts as an owner too, since it can change anything here anyway.
bool IsOwnOwner(const struct stat& st) { return st.st_uid == geteuid() || st.st_uid == 0; }

// A folder this process may use as its own: nobody else can add, remove or swap its entries.
bool IsOwnFolder(const struct stat& st) { return S_ISDIR(st.st_mode) && IsOwnOwner(st) && (st.st_mode & 022) == 0; }

// Rights of the item open at `fd`, then of its entries. Items of another owner are left alone: what
// someone else put there is not made readable by everyone under this process's name.
bool RightsOf(int fd, bool recursive, int depth) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return true;
  if (!IsOwnOwner(st)) return false;
  // Comparing all of 07777 means a set-user-id or sticky bit also leads to the fchmod, which
  // clears it.
  if (S_ISREG(st.st_mode)) return (st.st_mode & 07777) == 0644 || fchmod(fd, 0644) == 0;
  if (!S_ISDIR(st.st_mode)) return true;
  bool ok = (st.st_mode & 07777) == 0755 || fchmod(fd, 0755) == 0;
  if (!recursive) return ok;
  // The folder at the limit has its own rights set by now, but its entries are not visited, and
  // the false tells the caller so.
  if (depth >= kMaxRightsDepth) return false;
  // closedir closes the descriptor it was given, while fd is still needed below for fstatat and
  // openat, so the listing gets a duplicate.
  const int listFd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (listFd < 0) return false;
  DIR* dir = fdopendir(listFd);
  if (dir == nullptr) {
    ::close(listFd);
    return false;
  }
  std::vector<std::string> names;
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  // A failed entry does not stop its siblings: the rest still get their rights, and ok remembers
  // the failure.
  for (const std::string& name : names) {
    struct stat entry {};
    if (fstatat(fd, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
      ok = false;
      continue;
    }
    if (!S_ISREG(entry.st_mode) && !S_ISDIR(entry.st_mode)) continue;  // links, FIFOs, devices
    // The entry may have been swapped since fstatat: O_NOFOLLOW refuses a link, O_NONBLOCK keeps a
    // FIFO from hanging the open, and RightsOf looks at the type again.
    UniqueFd child(openat(fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (child.get() < 0) {
      ok = false;
      continue;
    }
    if (!RightsOf(child.get(), true, depth + 1)) ok = false;
  }
  return ok;
}

}  // namespace

bool IsPlainName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (const char c : name) {
    if (c == '/' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// "a/./b" passes, while "a/../b" fails because IsPlainName refuses "..".
bool IsSafeRelativePath(const std::string& path) {
  if (path.empty() || path[0] == '/') return false;
  const std::vector<std::string> parts = Components(path);
  if (parts.empty()) return false;
  for (const std::string& part : parts) {
    if (part == ".") continue;
    if (!IsPlainName(part)) return false;
  }
  return true;
}

// Leading slashes of the component are stripped, so Join("/a", "//b") is "/a/b" and an absolute
// component still lands under the base. An empty argument gives an empty string.
std::string Join(const std::string& base, const std::string& component) {
  if (base.empty() || component.empty()) return std::string();
  size_t start = 0;
  while (start < component.size() && component[start] == '/') ++start;
  if (start == component.size()) return base;
  if (base.back() == '/') return base + component.substr(start);
  return base + "/" + component.substr(start);
}

// Compares text only and resolves no "..". The character after the prefix must be a slash: "/a/bc"
// is not below "/a/b", but "/a/b" itself is.
bool IsBelow(const std::string& base, const std::string& path) {
  if (base.empty() || path.size() < base.size() || path.compare(0, base.size(), base) != 0) return false;
  return path.size() == base.size() || base.back() == '/' || path[base.size()] == '/';
}

// The base itself is not looked at, only the levels under it.
bool HasNoLinkBelow(const std::string& base, const std::string& path) {
  if (!IsBelow(base, path)) return false;
  std::string current = base;
  for (const std::string& part : Components(path.substr(base.size()))) {
    if (part == "..") return false;
    current = Join(current, part);
    struct stat st {};
    // Nothing can exist under a missing level, so the first one ends the walk with true; other
    // errors leave the question open and count as false.
    if (lstat(current.c_str(), &st) != 0) return errno == ENOENT;
    if (S_ISLNK(st.st_mode)) return false;
  }
  return true;
}

bool HasOnlyOwnFoldersBelow(const std::string& base, const std::string& path) {
  if (!IsBelow(base, path)) return false;
  std::vector<std::string> levels = {base};
  for (const std::string& part : Components(path.substr(base.size()))) {
    if (part == "." || part == "..") return false;
    levels.push_back(Join(levels.back(), part));
  }
  for (size_t i = 0; i < levels.size(); ++i) {
    struct stat st {};
    if (lstat(levels[i].c_str(), &st) != 0) return errno == ENOENT;
    if (S_ISLNK(st.st_mode)) return false;
    // Only the last level may be something other than a folder, and then just its owner counts;
    // every level above it must pass IsOwnFolder.
    if (S_ISDIR(st.st_mode) ? !IsOwnFolder(st) : i + 1 != levels.size() || !IsOwnOwner(st)) return false;
  }
  return true;
}

bool MakeOwnFoldersBelow(const std::string& base, const std::string& path) {
  if (!IsBelow(base, path)) return false;
  std::string level = base;
  std::vector<std::string> parts = Components(path.substr(base.size()));
  parts.insert(parts.begin(), std::string());  // the base itself first
  for (const std::string& part : parts) {
    if (part == "." || part == "..") return false;
    if (!part.empty()) level = Join(level, part);
    // Made in a folder that passed just before (or in the base's parent), so the check below
    // looks at what was made or found there, not at something put in its place later.
    if (mkdir(level.c_str(), 0755) != 0 && errno != EEXIST) return false;
    struct stat st {};
    // mkdir also reports EEXIST for a file or a link; lstat does not follow the link, so both fail
    // here as not being folders.
    if (lstat(level.c_str(), &st) != 0 || !IsOwnFolder(st)) return false;
  }
  return true;
}

bool IsRealFolder(const std::string& path) {
  struct stat st {};
  return !path.empty() && lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool SetTreeRights(const std::string& path, bool recursive) {
  if (path.empty()) return false;
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return false;
  return RightsOf(fd.get(), recursive, 0);
}

bool SetTreeRightsBelow(const std::string& base, const std::string& name) {
  if (base.empty() || !IsPlainName(name)) return false;
  UniqueFd top(open(base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  // The base gets its own rights without its other entries being touched; only the tree under name
  // is walked.
  if (top.get() < 0 || !RightsOf(top.get(), false, 0)) return false;
  UniqueFd below(openat(top.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (below.get() < 0) return false;
  return RightsOf(below.get(), true, 0);
}

bool MakePrivateFolder(const std::string& path) {
  // An existing path fails here, so a folder someone else prepared is never taken over.
  if (path.empty() || mkdir(path.c_str(), 0700) != 0) return false;
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (fd.get() < 0 || fstat(fd.get(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return false;
  // The creation mask can only take rights away; make sure nobody else may enter.
  return (st.st_mode & 077) == 0 || fchmod(fd.get(), 0700) == 0;
}

}  // namespace ui_internal
