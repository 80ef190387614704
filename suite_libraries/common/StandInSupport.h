// Helpers shared by the stand-in suite libraries. Each library is a shared object of its own, so
// everything here has internal linkage: every library gets its own copy.
#pragma once

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <string>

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

// The processor family recorded for a platform name.
inline const char* FamilyOfPlatform(std::string platform) {
  for (char& c : platform) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (platform == "osx10" || platform == "win32" || platform == "32") return "32Bit";
  if (platform == "macarm64" || platform == "winarm64") return "Arm64Bit";
  return "64Bit";
}

}  // namespace standin
}  // namespace
