#include "PageFolders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/UniqueFd.h"
#include "platform/UserServedMount.h"

namespace ui_internal {
namespace {

using kivo::platform::UniqueFd;

// 8-4-4-4-12 upper-case hexadecimal digits, as StringUtils::GUIDString writes them.
bool IsGuidName(const std::string& name) {
  if (name.size() != 36) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

bool IsOwnPrivateFolder(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 07777) == 0700;
}

// The names in the open folder `folder` (not "." or ".."), read through a description of its own.
bool ListNames(int folder, std::vector<std::string>& names) {
  const int own = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return false;
  DIR* dir = ::fdopendir(own);
  if (dir == nullptr) {
    ::close(own);
    return false;
  }
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  return true;
}

// Where an open item lies: its device, and the mount that holds it where the kernel tells it (0 where
// it does not). A mount point's name leads to the root of the mounted filesystem, which lies elsewhere.
struct Place {
  dev_t device = 0;
  uint64_t mount = 0;
};

bool PlaceOf(int fd, Place& place) {
  struct stat st {};
  uint64_t mount = 0;
  if (kivo::platform::LookWithoutAsking(fd, "", st, mount)) {
    place = {st.st_dev, mount};
    return true;
  }
  if (errno != ENOTSUP || ::fstat(fd, &st) != 0) return false;
  place = {st.st_dev, 0};
  return true;
}

// Two places on one mount: the same device, and the same mount where both are known (a bind mount of
// a folder of the same filesystem shares its device).
bool SamePlace(const Place& a, const Place& b) {
  return a.device == b.device && (a.mount == 0 || b.mount == 0 || a.mount == b.mount);
}

// Removes everything inside the open folder `folder`, which lies `depth` levels below the page
// folder, but the page folder's marker (which goes last, so that a folder not emptied stays marked
// for a later run). A link or any other item is removed itself, never followed; a folder is entered
// through its descriptor, opened without following a link. Nothing leaves `top`, the page folder's
// place: an item on another device is left, and a folder that is a mount point (its descriptor on
// another device or mount) is neither entered nor removed, so a tree mounted inside a dead run's
// folder stays whole, and so does its mount point (the folder is then not emptied).
bool EmptyFolder(int folder, int depth, const Place& top) {
  if (depth > kMaxPageFolderDepth) return false;
  std::vector<std::string> names;
  if (!ListNames(folder, names)) return false;
  bool emptied = true;
  for (const std::string& name : names) {
    if (depth == 1 && name == kPageFolderMarker) continue;
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      emptied = emptied && errno == ENOENT;
      continue;
    }
    if (st.st_dev != top.device) {
      emptied = false;
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      // The folder entered is the one looked at, on the page folder's mount: a mount placed over it
      // meanwhile gives its descriptor another place.
      const UniqueFd below(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      struct stat opened {};
      Place place;
      if (!below.valid() || ::fstat(below.get(), &opened) != 0 || opened.st_ino != st.st_ino ||
          !PlaceOf(below.get(), place) || !SamePlace(place, top) || !EmptyFolder(below.get(), depth + 1, top)) {
        emptied = false;
        continue;
      }
    }
    if (::unlinkat(folder, name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT) {
      emptied = false;
    }
  }
  return emptied;
}

// Whether the open marker is one a run wrote: a regular file of this user with one name, holding a
// process id and a line feed.
bool IsRunMarker(int marker) {
  struct stat st {};
  if (::fstat(marker, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1 ||
      st.st_size <= 0 || static_cast<size_t>(st.st_size) > kMaxPageFolderMarkerBytes) {
    return false;
  }
  char text[kMaxPageFolderMarkerBytes + 1];
  const ssize_t n = ::pread(marker, text, sizeof text, 0);
  if (n < 2 || n != st.st_size || text[n - 1] != '\n') return false;
  for (ssize_t i = 0; i + 1 < n; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

}  // namespace

int MarkPageFolder(const std::string& folder) {
  const UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!dir.valid() || ::fstat(dir.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return -1;
  // Only a folder of exactly this mode is ever taken for a page folder by a later run.
  if ((st.st_mode & 07777) != 0700 && ::fchmod(dir.get(), 0700) != 0) return -1;
  UniqueFd marker(
      ::openat(dir.get(), kPageFolderMarker, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!marker.valid()) return -1;
  // Locked before it names the run: a marker with content is always one whose run held the lock.
  if (::flock(marker.get(), LOCK_EX | LOCK_NB) != 0) return -1;
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::write(marker.get(), pid.data(), pid.size()) != static_cast<ssize_t>(pid.size())) return -1;
  return marker.release();
}

size_t RemoveEndedPageFolders(const std::string& temporaryFolder) {
  const UniqueFd temporary(::open(temporaryFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::vector<std::string> names;
  if (!temporary.valid() || !ListNames(temporary.get(), names)) return 0;
  size_t removed = 0;
  for (const std::string& name : names) {
    if (!IsGuidName(name)) continue;
    struct stat seen {};
    if (::fstatat(temporary.get(), name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0 || !IsOwnPrivateFolder(seen)) {
      continue;
    }
    const UniqueFd folder(::openat(temporary.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!folder.valid() || ::fstat(folder.get(), &st) != 0 || !IsOwnPrivateFolder(st) || st.st_dev != seen.st_dev ||
        st.st_ino != seen.st_ino) {
      continue;
    }
    const UniqueFd marker(::openat(folder.get(), kPageFolderMarker, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!marker.valid() || !IsRunMarker(marker.get())) continue;
    // A run that lives holds the lock; held from here on, it keeps any other run off this folder.
    if (::flock(marker.get(), LOCK_EX | LOCK_NB) != 0) continue;
    // A page folder that is itself a mount point lies on another place than the temporary folder:
    // everything in it is below a mount point, and it is left as it is.
    Place top, above;
    if (!PlaceOf(folder.get(), top) || !PlaceOf(temporary.get(), above) || !SamePlace(top, above)) continue;
    if (!EmptyFolder(folder.get(), 1, top) || ::unlinkat(folder.get(), kPageFolderMarker, 0) != 0) continue;
    // The name is still the folder that was emptied.
    struct stat now {};
    if (::fstatat(temporary.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_dev != st.st_dev ||
        now.st_ino != st.st_ino) {
      continue;
    }
    if (::unlinkat(temporary.get(), name.c_str(), AT_REMOVEDIR) == 0) ++removed;
  }
  return removed;
}

}  // namespace ui_internal
