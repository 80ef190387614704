// FileUtils: folder creation (with the owner of the nearest existing folder) and volume roots.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "FileUtilsInternal.h"
#include "KivoUtils/FileUtils.h"
#include "KivoUtils/LogEntry.h"
#include "platform/UniqueFd.h"

namespace KivoUtils {
namespace {

using kivo::platform::UniqueFd;

struct Owner {
  uid_t uid;
  gid_t gid;
};

std::vector<std::string> Components(const std::string& path) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    if (j > i) parts.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

// mkdir -p, one component at a time relative to the folder opened before it, so that a folder
// just created cannot be swapped for a link before its owner and mode are set. Existing folders on
// the way are entered as they are (links included). With `setPermissions` each folder this call
// creates gets `owner` (when known; best effort, as only a privileged process may give folders
// away) and the bits 0775.
bool MakeFolders(const std::string& path, bool setPermissions, const std::optional<Owner>& owner) {
  if (path.empty()) return false;
  UniqueFd current(open(path[0] == '/' ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!current.valid()) return false;
  for (const std::string& part : Components(path)) {
    int fd = openat(current.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      if (errno != ENOENT) return false;  // ENOTDIR: a file is in the way
      const bool created = mkdirat(current.get(), part.c_str(), setPermissions ? 0700 : 0777) == 0;
      if (!created && errno != EEXIST) return false;
      fd = openat(current.get(), part.c_str(),
                  O_RDONLY | O_DIRECTORY | O_CLOEXEC | (created ? O_NOFOLLOW : 0));
      if (fd < 0) return false;
      if (created && setPermissions) {
        if (owner) (void)fchown(fd, owner->uid, owner->gid);
        if (fchmod(fd, 0775) != 0) {
          ::close(fd);
          return false;
        }
      }
    }
    current.reset(fd);
  }
  return true;
}

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Mount points as the kernel lists them for this process ("\040" and friends decoded).
std::vector<std::string> MountPoints() {
  std::vector<std::string> points;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    // id parent major:minor root mount-point ...
    size_t pos = 0;
    for (int field = 0; field < 4 && pos != std::string::npos; ++field) {
      pos = line.find(' ', pos);
      if (pos != std::string::npos) ++pos;
    }
    if (pos == std::string::npos) continue;
    const size_t end = line.find(' ', pos);
    const std::string raw = line.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    std::string decoded;
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '\\' && i + 3 < raw.size() && raw[i + 1] >= '0' && raw[i + 1] <= '3') {
        decoded += static_cast<char>(((raw[i + 1] - '0') << 6) | ((raw[i + 2] - '0') << 3) |
                                     (raw[i + 3] - '0'));
        i += 3;
      } else {
        decoded += raw[i];
      }
    }
    points.push_back(decoded);
  }
  return points;
}

// Whether a canonical path is the root of a mount.
bool IsMountRoot(const std::string& canonical) {
  if (canonical == "/") return true;
  struct statx sx {};
  if (statx(AT_FDCWD, canonical.c_str(), 0, STATX_BASIC_STATS, &sx) == 0 &&
      (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) {
    return (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  }
  for (const std::string& point : MountPoints()) {
    if (point == canonical) return true;
  }
  return false;
}

}  // namespace

std::string FileUtils::GetExistentParentDirectory(std::string path) {
  while (!path.empty() && !PathExists(path)) {
    std::string parent = path;
    if (!GetParentDirectory(parent) || parent == path) break;  // "." or "/" that cannot be found
    path = parent;
  }
  return path;
}

bool FileUtils::CreateDirectoryAtPathEx(const std::string& path, void* logger,
                                        bool setPermissions) {
  std::optional<Owner> owner;
  if (setPermissions) {
    const std::string parent = GetExistentParentDirectory(path);
    LogMessage(logger, "FileUtils", kivo::LOG_INFO,
               " shouldSetPermission is true, parent folder found  =  %s ", parent.c_str());
    struct stat st {};
    if (lstat(parent.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
      LogMessage(logger, "FileUtils", kivo::LOG_INFO,
                 "shouldSetPermission is true,owner =%d,group =%d", static_cast<int>(st.st_uid),
                 static_cast<int>(st.st_gid));
      owner = Owner{st.st_uid, st.st_gid};
    }
  }
  if (!MakeFolders(path, setPermissions, owner) || !IsDirectory(path)) {
    LogMessage(logger, "FileUtils", kivo::LOG_ERROR, "Failed to create directory at path ex %s ",
               path.c_str());
    return false;
  }
  return true;
}

bool FileUtils::CreateDirectoryAtPath(const std::string& path, bool setPermissions, void* logger) {
  return CreateDirectoryAtPathEx(path, logger, setPermissions);
}

bool FileUtils::IsVolumeRoot(const std::string& path, void* /*logger*/) {
  if (path.empty() || path[0] != '/') return false;
  // The mount point of the volume that holds a path is a canonical path; it can equal the text only
  // when the text itself is canonical and names that mount point.
  char* resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return false;
  const std::string canonical(resolved);
  free(resolved);
  return canonical == path && IsMountRoot(canonical);
}

}  // namespace KivoUtils
