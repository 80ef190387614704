// FileUtils: the special-path guard and the deletion of folders.
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "FileUtilsInternal.h"
#include "KivoUtils/FileUtils.h"
#include "KivoUtils/LogEntry.h"
#include "platform/Settings.h"
#include "platform/UniqueFd.h"

namespace KivoUtils {
namespace {

using fileutils_internal::CanonicalizeParent;
using fileutils_internal::SplitLastComponent;
using kivo::platform::UniqueFd;

// Folders that are never deleted, as the installer's platform names them. Each is protected both
// as written and where the platform's folder mapping puts it.
const char* const kSystemPaths[] = {
    "/Applications", "/Library", "/Library/Application Support", "/Library/Preferences",
    "/System",       "/Users",   "/usr",                         "/var",
    "/bin",          "/sbin",    "/etc",                         "/private",
    "/usr/local",
};

std::string RealPath(const std::string& path) {
  char* resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::string();
  std::string out(resolved);
  free(resolved);
  return out;
}

// Whether `canonical` (a CanonicalizeParent result) names the protected folder `folder`.
bool Names(const std::string& canonical, const std::string& folder) {
  if (folder.empty()) return false;
  if (canonical == CanonicalizeParent(folder)) return true;
  const std::string real = RealPath(folder);
  return !real.empty() && canonical == real;
}

bool IsSystemPath(const std::string& canonical) {
  for (const char* path : kSystemPaths) {
    if (Names(canonical, path) || Names(canonical, kivo::platform::MapSystemPath(path))) return true;
  }
  return false;
}

}  // namespace

// A symbolic link is removed itself, never followed; a folder is opened with O_NOFOLLOW, so one
// swapped for a link meanwhile is not entered.
bool fileutils_internal::RemoveEntry(int parent, const std::string& name) {
  struct stat st {};
  if (fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (!S_ISDIR(st.st_mode)) return unlinkat(parent, name.c_str(), 0) == 0;
  {
    UniqueFd folder(openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.valid()) return false;
    std::vector<std::string> names;
    if (!fileutils_internal::ListFolderNames(folder.get(), names)) return false;
    for (const std::string& child : names) {
      if (!RemoveEntry(folder.get(), child)) return false;
    }
  }
  return unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0;
}

namespace {

using fileutils_internal::RemoveEntry;

// Without `recursive` a folder is only removed when empty (rmdir), whatever appeared in it since
// it was looked at.
bool RemoveTree(const std::string& path, bool recursive) {
  const auto [parent, name] = SplitLastComponent(CanonicalizeParent(path));
  if (name.empty()) {
    errno = EBUSY;  // the root itself
    return false;
  }
  UniqueFd folder(open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return false;
  if (!recursive) {
    struct stat st {};
    if (fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    return unlinkat(folder.get(), name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) == 0;
  }
  return RemoveEntry(folder.get(), name);
}

// True when the path is a folder that can be read and holds at least one entry.
bool HasEntries(const std::string& path) {
  DIR* d = opendir(path.c_str());
  if (d == nullptr) return false;
  bool any = false;
  while (dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
      any = true;
      break;
    }
  }
  closedir(d);
  return any;
}

}  // namespace

bool FileUtils::IsOSSpecialPath(const std::string& path, void* logger) {
  if (path.empty()) return false;
  // Compare the folder the path reaches, not its spelling: "/Library/", "/Library/." and
  // "/Users/x/.." all name a protected folder.
  const std::string canonical = CanonicalizeParent(path);
  if (IsVolumeRoot(canonical, logger) || Names(canonical, kivo::platform::UnderSystemRoot("/"))) {
    LogMessage(logger, "FileUtils", kivo::LOG_WARN, "Path %s is a special path: Volume Root",
               path.c_str());
    return true;
  }
  if (IsSystemPath(canonical)) {
    LogMessage(logger, "FileUtils", kivo::LOG_WARN, "Path %s is a special path: System path",
               path.c_str());
    return true;
  }
  std::string home;
  if (GetDirectoryPath(9, home) && Names(canonical, home)) {
    LogMessage(logger, "FileUtils", kivo::LOG_WARN, "Path %s is a special path: User home folder",
               path.c_str());
    return true;
  }
  return false;
}

bool FileUtils::DeleteDirectoryAtPath(const std::string& path,
                                      const std::vector<std::string>& /*unusedList*/,
                                      bool recursive, bool /*unused*/, void* logger,
                                      bool logSuccess, bool checkSpecial) {
  if (path.empty()) return false;
  if (checkSpecial && IsOSSpecialPath(path, nullptr)) {
    LogMessage(logger, "FileUtils", kivo::LOG_WARN,
               "Directory to delete: %s is a special path, skipping.", path.c_str());
    return false;
  }
  if (!recursive && HasEntries(path)) return false;
  if (!RemoveTree(path, recursive)) {
    const int error = errno;
    LogMessage(logger, "FileUtils", kivo::LOG_WARN, "Failed to remove file. Error: %s",
               strerror(error));
    return false;
  }
  if (logSuccess) {
    LogMessage(logger, "FileUtils", kivo::LOG_INFO,
               "Successfully deleted directory from path: %s. Recursive: %d", path.c_str(),
               recursive ? 1 : 0);
  }
  return true;
}

bool FileUtils::DeleteDirectoryAtPath(const std::string& path, bool recursive, bool unused,
                                      void* logger, bool logSuccess, bool checkSpecial) {
  return DeleteDirectoryAtPath(path, std::vector<std::string>(), recursive, unused, logger,
                               logSuccess, checkSpecial);
}

}  // namespace KivoUtils
