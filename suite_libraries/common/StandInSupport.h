// Helpers shared by the stand-in suite libraries. Each library is a shared object of its own, so
// everything here has internal linkage: every library gets its own copy.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {
namespace standin {

// The system root (KIVO_SYSTEM_ROOT, default "/") without its trailing separator: "" for "/".
inline std::string SystemRoot() {
  const char* root = std::getenv("KIVO_SYSTEM_ROOT");
  std::string path = (root != nullptr && *root != '\0') ? root : "/";
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path == "/") path.clear();
  return path;
}

// Creates `path` and its missing parents; true when `path` is a folder (not a link to one).
inline bool MakeFolders(const std::string& path) {
  for (size_t at = 1; at <= path.size(); ++at) {
    if (at != path.size() && path[at] != '/') continue;
    if (::mkdir(path.substr(0, at).c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Opens the folder `path` (absolute), making those of its folders that are missing first, with the
// mode and owner MakeFolders gives them. The nearest folder of the path that exists is opened (and
// must be the one its path named a moment before) and, when anything is to be made, handed to
// `approve` held open: false refuses, and nothing is made. Each missing folder is then made in the
// one above it held open and opened without following a link, one level at a time: a link put on the
// path after the check sends nothing elsewhere, it fails the open. The last name of `path` is never
// a link, and the missing part does not climb back up with "..". -1 (errno set) on failure; else
// the location's descriptor, reached as made.
inline int OpenMadeFolders(const std::string& path, const std::function<bool(int)>& approve) {
  if (path.empty() || path[0] != '/') {
    errno = EINVAL;
    return -1;
  }
  std::string existing = path;
  struct stat seen {};
  while (::stat(existing.c_str(), &seen) != 0) {
    if (existing.size() <= 1) return -1;
    const size_t slash = existing.rfind('/');
    existing.resize(slash > 0 ? slash : 1);
  }
  std::vector<std::string> missing;
  for (size_t at = existing.size(); at < path.size();) {
    const size_t end = std::min(path.find('/', at), path.size());
    const std::string name = path.substr(at, end - at);
    if (name == "..") {
      errno = EINVAL;
      return -1;
    }
    if (!name.empty() && name != ".") missing.push_back(name);
    at = end + 1;
  }
  // The location itself is opened as before, its last name not followed when it is a link.
  int fd = ::open(existing.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (missing.empty() ? O_NOFOLLOW : 0));
  if (fd < 0) return -1;
  struct stat held {};
  if (::fstat(fd, &held) != 0 || held.st_dev != seen.st_dev || held.st_ino != seen.st_ino) {
    ::close(fd);
    errno = EAGAIN;  // changed between the look and the open
    return -1;
  }
  if (!missing.empty() && !approve(fd)) {
    ::close(fd);
    errno = EPERM;
    return -1;
  }
  for (const std::string& name : missing) {
    int next = -1;
    if (::mkdirat(fd, name.c_str(), 0755) == 0 || errno == EEXIST) {
      next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    const int error = errno;
    ::close(fd);
    if (next < 0) {
      errno = error;
      return -1;
    }
    fd = next;
  }
  return fd;
}

// The processor family recorded for a platform name.
inline const char* FamilyOfPlatform(std::string platform) {
  for (char& c : platform) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (platform == "osx10" || platform == "win32" || platform == "32") return "32Bit";
  if (platform == "macarm64" || platform == "winarm64") return "Arm64Bit";
  return "64Bit";
}

}  // namespace standin
}  // namespace
