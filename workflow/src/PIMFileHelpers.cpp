/*
 * Implements the path, folder and delete helpers on POSIX stat, mkdir and remove. No state is kept
 * between calls, and failure is reported by the return value alone.
 */
#include "PIMFileHelpers.h"

#include <cerrno>
#include <cstdio>
#include <sys/stat.h>

namespace PIMWrapper::files {

bool PathExists(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

bool AppendPath(std::string& path, const std::string& component) {
  if (path.empty() || component.empty()) return false;
  // Root is the one path that keeps its slash: "/a//" with "/b" gives "/a/b", and "/" with "b"
  // gives "/b".
  std::string joined = path;
  while (joined.size() > 1 && joined.back() == '/') joined.pop_back();
  size_t start = 0;
  while (start < component.size() && component[start] == '/') ++start;
  if (joined != "/") joined += '/';
  joined += component.substr(start);
  path = joined;
  return true;
}

bool CreateDirectoryAtPath(const std::string& path) {
  if (path.empty()) return false;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  const size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0 && !CreateDirectoryAtPath(path.substr(0, slash))) {
    return false;
  }
  // EEXIST passes because another process may make the folder after the stat above; the last stat
  // still rejects a non-folder.
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return false;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool DeleteFileAtPath(const std::string& path) {
  if (!PathExists(path)) return true;
  return std::remove(path.c_str()) == 0;
}

bool FlushFileBuffers(const std::string& /*path*/) { return true; }

}  // namespace PIMWrapper::files
