#include "platform/UserFolders.h"

#include "platform/UniqueFd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace kivo::platform {
namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Splits "a/b//c/" into its names; false for "." or "..".
bool Names(const std::string& relative, std::vector<std::string>& names) {
  size_t i = 0;
  while (i < relative.size()) {
    size_t j = relative.find('/', i);
    if (j == std::string::npos) j = relative.size();
    if (j > i) {
      std::string name = relative.substr(i, j - i);
      if (name == "." || name == "..") return false;
      names.push_back(std::move(name));
    }
    i = j + 1;
  }
  return true;
}

// Opens `name` in `dir` as a folder without following a link; ELOOP/ENOTDIR when it is a link or
// not a folder (O_NOFOLLOW with O_DIRECTORY reports a link as either, depending on the kernel).
int OpenFolderAt(int dir, const std::string& name) {
  int fd = openat(dir, name.c_str(), kFolderFlags);
  if (fd >= 0) return fd;
  const int err = errno;
  if (err == ENOTDIR || err == ELOOP) {
    struct stat st {};
    if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      errno = ELOOP;
      return -1;
    }
  }
  errno = err;
  return -1;
}

}  // namespace

std::optional<ConsoleUser> ConsoleUserServedByRoot() {
  if (geteuid() != 0) return std::nullopt;
  auto console = GetConsoleUser();
  if (!console || console->uid == 0) return std::nullopt;
  return console;
}

bool RootForAnUnknownUser() { return geteuid() == 0 && !GetConsoleUser(); }

bool GiveToConsoleUser(int fd) {
  if (fd < 0) return false;
  auto user = ConsoleUserServedByRoot();
  if (!user) return true;
  return fchown(fd, user->uid, user->gid) == 0;
}

namespace {

// Whether an opened folder belongs to this process's user or to `owner`; errno EPERM when not.
bool OwnedBy(int fd, const std::optional<ConsoleUser>& owner) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  if (st.st_uid == geteuid() || (owner && st.st_uid == owner->uid)) return true;
  errno = EPERM;
  return false;
}

// The walk of OpenUserFolders; with `ownersChecked`, every level below `home` must pass OwnedBy.
int OpenChain(const std::string& home, const std::string& relative, mode_t mode, bool ownersChecked) {
  std::vector<std::string> names;
  if (home.empty() || !Names(relative, names)) {
    errno = EINVAL;
    return -1;
  }
  UniqueFd current(open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (current.get() < 0) return -1;
  const auto owner = ConsoleUserServedByRoot();
  for (const std::string& name : names) {
    int fd = OpenFolderAt(current.get(), name);
    if (fd < 0) {
      if (errno != ENOENT) return -1;
      const bool made = mkdirat(current.get(), name.c_str(), mode) == 0;
      if (!made && errno != EEXIST) return -1;
      // Whatever is there now (ours, or what another process made meanwhile) is opened the same
      // way: a link swapped in after mkdirat is refused.
      fd = OpenFolderAt(current.get(), name);
      if (fd < 0) return -1;
      // Only the folder this call made, still owned by this process, gets the mode and the owner.
      struct stat st {};
      if (made && fstat(fd, &st) == 0 && st.st_uid == geteuid()) {
        if (fchmod(fd, mode) != 0 || (owner && fchown(fd, owner->uid, owner->gid) != 0)) {
          const int err = errno;
          ::close(fd);
          errno = err;
          return -1;
        }
      }
    }
    if (ownersChecked && !OwnedBy(fd, owner)) {
      ::close(fd);
      errno = EPERM;
      return -1;
    }
    current.reset(fd);
  }
  return current.release();
}

// The part of `path` below `home`, for the walk; false (EINVAL) for a path outside `home`.
bool BelowHome(const std::string& home, const std::string& path, std::string& base, std::string& relative) {
  base = home;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  if (base.empty() || base[0] != '/' || path.compare(0, base.size(), base) != 0 ||
      (path.size() > base.size() && path[base.size()] != '/' && base != "/")) {
    errno = EINVAL;
    return false;
  }
  relative = path.substr(base.size());
  return true;
}

}  // namespace

int OpenUserFolders(const std::string& home, const std::string& relative, mode_t mode) {
  return OpenChain(home, relative, mode, false);
}

int OpenUserFolderPath(const std::string& home, const std::string& path, mode_t mode) {
  std::string base, relative;
  if (!BelowHome(home, path, base, relative)) return -1;
  return OpenChain(base, relative, mode, false);
}

int OpenOwnUserFolderPath(const std::string& home, const std::string& path, mode_t mode) {
  std::string base, relative;
  if (!BelowHome(home, path, base, relative)) return -1;
  return OpenChain(base, relative, mode, true);
}

namespace {

// Closes a folder opened by the walk; true when there was one.
bool CloseOpened(int fd) {
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace

bool MakeUserFolders(const std::string& home, const std::string& relative, mode_t mode) {
  return CloseOpened(OpenUserFolders(home, relative, mode));
}

bool MakeUserFolderPath(const std::string& home, const std::string& path, mode_t mode) {
  return CloseOpened(OpenUserFolderPath(home, path, mode));
}

}  // namespace kivo::platform
