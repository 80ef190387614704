// FileUtils: creating the folder of a folder kind.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "FileUtilsInternal.h"
#include "KivoUtils/FileUtils.h"
#include "platform/ConsoleUser.h"

namespace KivoUtils {

bool FileUtils::CreateDirectoryAtPath(PathType kind, std::string& path, bool setPermissions) {
  if (!GetDirectoryPath(kind, path)) return false;
  if (PathExists(path)) return true;
  // The console user's own folders are not given the owner of the folder above them; they are
  // handed to the console user below.
  const bool userFolder = kind == 24 || kind == 27;
  if (!CreateDirectoryAtPathEx(path, nullptr, setPermissions && !userFolder)) return false;
  if (userFolder && setPermissions) {
    // Only the last folder changes; a link put in its place is never followed.
    fileutils_internal::UniqueFd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.valid()) {
      (void)fchmod(fd.get(), 0755);
      if (auto user = kivo::platform::GetConsoleUser()) (void)fchown(fd.get(), user->uid, user->gid);
    }
  }
  return true;
}

}  // namespace KivoUtils
