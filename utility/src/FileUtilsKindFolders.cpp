// FileUtils: creating the folder of a folder kind, and folders in the console user's home folder.
#include <string>

#include "KivoUtils/FileUtils.h"
#include "platform/UserFolders.h"

namespace KivoUtils {
namespace {

// Whether `path` is `home` or lies below it.
bool IsAtOrBelow(const std::string& path, std::string home) {
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  if (home.empty() || path.compare(0, home.size(), home) != 0) return false;
  return path.size() == home.size() || path[home.size()] == '/' || home == "/";
}

}  // namespace

bool FileUtils::CreateUserDirectoryAtPath(const std::string& path, uint32_t mode) {
  std::string home;
  if (!GetDirectoryPath(9, home) || home.empty() || home[0] != '/') return false;
  return kivo::platform::MakeUserFolderPath(home, path, static_cast<mode_t>(mode));
}

bool FileUtils::CreateDirectoryAtPath(PathType kind, std::string& path, bool setPermissions) {
  if (!GetDirectoryPath(kind, path)) return false;
  std::string home;
  if (GetDirectoryPath(9, home) && home != "/" && IsAtOrBelow(path, home)) {
    // The console user's own folders (kinds 11, 13, 24, 27, 31, 40 and the like) belong to that
    // user, whoever creates them.
    return CreateUserDirectoryAtPath(path, 0755);
  }
  if (PathExists(path)) return true;
  return CreateDirectoryAtPathEx(path, nullptr, setPermissions);
}

}  // namespace KivoUtils
