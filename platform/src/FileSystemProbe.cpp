/*
 * Answers questions about paths and the volumes they lie on: folder or package, file system type,
 * removable, read-only, immutable, case-sensitive, mount point. LinuxFileSystemProbe asks the
 * kernel through stat-like calls, inode flags, sysfs and the mount table, where FindMount supplies
 * the type, device and mount point. ScriptedFileSystemProbe gives the same answers from a table of
 * facts, letting folders below a scripted path inherit from it. In both, the bool result of a
 * query with an output pointer says whether the answer could be obtained, not what it is.
 */
#include "platform/FileSystemProbe.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>

namespace kivo::platform {
namespace {

// Matches whole path components: "/mnt/a" holds "/mnt/a" and "/mnt/a/b" but not "/mnt/ab". The
// root needs its own case because its slash is already the last character of the folder, so the
// character after it is normally a name's first letter and not a slash.
bool StartsWithFolder(const std::string& path, const std::string& folder) {
  if (folder == "/") return !path.empty() && path[0] == '/';
  return path.compare(0, folder.size(), folder) == 0 && (path.size() == folder.size() || path[folder.size()] == '/');
}

// "\040" and the like in mountinfo fields.
std::string Unescape(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    // The bound leaves room for three digits after the backslash: a field that is just "\040" has
    // size 4, and 0 + 3 < 4 lets it through. The digits are octal, so this one becomes character
    // 32, a space. The kernel escapes spaces because they separate the fields. A backslash without
    // three octal digits after it is copied as it stands.
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string oct = field.substr(i + 1, 3);
      if (oct.size() == 3 && oct.find_first_not_of("01234567") == std::string::npos) {
        out += static_cast<char>(std::strtol(oct.c_str(), nullptr, 8));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

struct Mount {
  std::string point;
  std::string type;
  unsigned major = 0;
  unsigned minor = 0;
};

// The mount the (resolved) path lies on: the last mountinfo entry with the longest matching point.
bool FindMount(const std::string& path, Mount* found) {
  char resolved[PATH_MAX];
  // Mount points are listed without symbolic links, so the path has to be resolved before
  // comparing. This also makes the lookup fail for a path that does not exist.
  if (::realpath(path.c_str(), resolved) == nullptr) return false;
  const std::string real = resolved;
  std::ifstream in("/proc/self/mountinfo");
  if (!in) return false;
  std::string line;
  size_t best = 0;
  bool any = false;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    if (!(fields >> id >> parent >> device >> root >> point)) continue;
    std::string field;
    // A varying number of optional fields comes before the lone "-", so the type can't be read at
    // a fixed position; it is the first field after the dash.
    while (fields >> field && field != "-") {
    }
    std::string type;
    fields >> type;
    point = Unescape(point);
    // For "/home/u/f", the point "/home" (length 5) beats "/" (length 1) in whichever order they
    // are listed. On equal lengths the later entry wins, since a newer mount on the same point
    // hides the older one.
    if (!StartsWithFolder(real, point) || point.size() < best) continue;
    best = point.size();
    any = true;
    found->point = point;
    found->type = type;
    // The device field reads "major:minor": "8:1" gives 8 and 1. strtoul stops at the colon, so
    // the major number needs no cutting out.
    const size_t colon = device.find(':');
    found->major = static_cast<unsigned>(std::strtoul(device.c_str(), nullptr, 10));
    found->minor = colon == std::string::npos ? 0 : static_cast<unsigned>(std::strtoul(device.c_str() + colon + 1, nullptr, 10));
  }
  return any;
}

// False means the file is absent or holds no number; the value is then left as it was, so a caller
// can try another file.
bool ReadFlag(const std::string& file, bool* value) {
  std::ifstream in(file);
  int v = 0;
  if (!(in >> v)) return false;
  *value = v != 0;
  return true;
}

}  // namespace

// Compares whole names, so a FUSE type counts only if listed with its "fuse." prefix; an unknown
// or empty type counts as not networked.
bool IsNetworkFileSystemType(const std::string& type) {
  static const char* const kNetwork[] = {"nfs", "nfs4", "cifs", "smb3", "smbfs", "9p", "fuse.sshfs", "sshfs",
                                         "ceph", "fuse.ceph", "afs", "ncpfs", "fuse.smbnetfs"};
  for (const char* t : kNetwork) {
    if (type == t) return true;
  }
  return false;
}

bool LinuxFileSystemProbe::isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool LinuxFileSystemProbe::isPackage(const std::string& path) {
  // Folders that the original platform shows as one file: bundles by their extension.
  static const char* const kPackageExtensions[] = {".app", ".bundle", ".framework", ".plugin", ".kext",
                                                   ".pkg", ".mpkg", ".xpc", ".appex"};
  if (!isDirectory(path)) return false;
  std::string name = path;
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  // Without a slash, rfind gives npos, and adding 1 wraps to 0, which keeps the whole name.
  // Trailing slashes had to go first, or "/x/A.app/" would leave an empty name.
  name = name.substr(name.rfind('/') + 1);
  for (const char* ext : kPackageExtensions) {
    const std::string_view e(ext);
    // The name must be longer than the extension: a folder called just ".app" is no package.
    if (name.size() > e.size() && name.compare(name.size() - e.size(), e.size(), e) == 0) return true;
  }
  return false;
}

bool LinuxFileSystemProbe::fileSystemType(const std::string& path, std::string* type) {
  // statfs comes first both to reject a path that can't be examined and to have the magic number
  // ready if the mount table gives no match.
  struct statfs fs {};
  if (::statfs(path.c_str(), &fs) != 0) return false;
  Mount m;
  if (FindMount(path, &m)) {
    *type = m.type;
    return true;
  }
  // Without mountinfo: the network types by their magic numbers.
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0x6969UL: *type = "nfs"; break;
    case 0xFF534D42UL: *type = "cifs"; break;
    case 0xFE534D42UL: *type = "smb3"; break;
    case 0x517BUL: *type = "smbfs"; break;
    case 0x01021997UL: *type = "9p"; break;
    case 0x00c36400UL: *type = "ceph"; break;
    case 0x5346414FUL: case 0x6B414653UL: *type = "afs"; break;
    // An unrecognized magic number still counts as success, with an empty type, so callers must be
    // ready for an empty string.
    default: type->clear(); break;
  }
  return true;
}

bool LinuxFileSystemProbe::volumeKind(const std::string& path, bool* removable, bool* writable, bool* unmountable) {
  struct statvfs vfs {};
  if (::statvfs(path.c_str(), &vfs) != 0) return false;
  *writable = (vfs.f_flag & ST_RDONLY) == 0;
  *removable = false;
  *unmountable = false;
  Mount m;
  // Major number 0 marks file systems without a block device of their own, such as tmpfs or NFS;
  // these have no entry under /sys/dev/block to look up.
  if (FindMount(path, &m) && m.major != 0) {
    // A partition's own folder has no "removable": its disk's folder (the parent) has.
    const std::string dev = "/sys/dev/block/" + std::to_string(m.major) + ":" + std::to_string(m.minor);
    bool value = false;
    // The entry is a symbolic link into the device tree, so the kernel resolves "/.." from the
    // link's target: for a partition that is its disk. A whole disk answers at the first read. If
    // neither file can be read, the volume counts as not removable and the call still succeeds.
    if (ReadFlag(dev + "/removable", &value) || ReadFlag(dev + "/../removable", &value)) *removable = value;
  }
  return true;
}

bool LinuxFileSystemProbe::isImmutable(const std::string& path, bool* immutable) {
  *immutable = false;
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  int flags = 0;
  const int rc = ::ioctl(fd, FS_IOC_GETFLAGS, &flags);
  // Saved before close, which may overwrite errno.
  const int err = errno;
  ::close(fd);
  if (rc == 0) {
    *immutable = (flags & FS_IMMUTABLE_FL) != 0;
    return true;
  }
  // A file system without the flags has no immutable items.
  return err == ENOTTY || err == EOPNOTSUPP || err == ENOSYS || err == EINVAL;
}

bool LinuxFileSystemProbe::isReadOnlyVolume(const std::string& path, bool* readOnly) {
  struct statvfs vfs {};
  if (::statvfs(path.c_str(), &vfs) != 0) return false;
  *readOnly = (vfs.f_flag & ST_RDONLY) != 0;
  return true;
}

bool LinuxFileSystemProbe::isCaseSensitive(const std::string& path, bool* caseSensitive) {
  struct statfs fs {};
  if (::statfs(path.c_str(), &fs) != 0) return false;
  // These types are decided by magic number alone, before looking at any folder flag.
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0x4d44UL:      // FAT
    case 0x2011BAB0UL:  // exFAT
    case 0x5346544eUL:  // NTFS (fuse)
    case 0x7366746eUL:  // NTFS (ntfs3)
    case 0xFF534D42UL:  // CIFS
    case 0xFE534D42UL:  // SMB2
    case 0x482bUL:      // HFS+
      *caseSensitive = false;
      return true;
    default:
      break;
  }
  // A folder with case folding switched on (ext4/f2fs casefold) folds case too.
  *caseSensitive = true;
  // O_DIRECTORY makes this fail for anything but a folder; then, as when the flags can't be read,
  // the answer stays case-sensitive.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    int flags = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & 0x40000000) != 0) *caseSensitive = false;
    ::close(fd);
  }
  return true;
}

bool LinuxFileSystemProbe::mountPoint(const std::string& path, std::string* mountPoint) {
  Mount m;
  if (!FindMount(path, &m)) return false;
  *mountPoint = m.point;
  return true;
}

FileSystemProbe& SystemFileSystemProbe() {
  // Built on the first call, with initialization that is thread-safe in C++11 and later, and
  // shared by all callers, who must not delete it.
  static LinuxFileSystemProbe probe;
  return probe;
}

// ---- Scripted ----

ScriptedFileSystemProbe::Facts ScriptedFileSystemProbe::factsFor(const std::string& path) const {
  // Climbs from the path to its nearest scripted ancestor. With only "/v" scripted, "/v/a/b" tries
  // "/v/a/b", "/v/a" and "/v", then takes the volume facts of "/v".
  std::string p = path;
  while (true) {
    auto it = facts_.find(p);
    if (it != facts_.end()) {
      // A copy, so the adjustments below don't change the scripted entry.
      Facts f = it->second;
      if (p != path) {  // a folder below a scripted one: a plain folder on the same volume
        f.exists = true;
        f.directory = true;
        f.package = false;
        f.immutable = false;
      }
      return f;
    }
    // Checked after the lookup, so facts scripted for "/" or for the empty path are still found
    // before the defaults are returned.
    if (p.empty() || p == "/") return Facts{};
    const size_t slash = p.rfind('/');
    // "/v" has its slash at 0 and becomes "/", not an empty string; a relative "a/b" goes to "a"
    // and then to the empty path. Each step shortens the path, so the loop ends.
    p = slash == 0 ? "/" : (slash == std::string::npos ? "" : p.substr(0, slash));
  }
}

bool ScriptedFileSystemProbe::isDirectory(const std::string& path) {
  const Facts f = factsFor(path);
  return f.exists && f.directory;
}
// True only for a path scripted itself, as inherited facts have the package mark cleared.
bool ScriptedFileSystemProbe::isPackage(const std::string& path) { return factsFor(path).package; }
bool ScriptedFileSystemProbe::fileSystemType(const std::string& path, std::string* type) {
  const Facts f = factsFor(path);
  *type = f.type;
  // The output is filled in even when the result is false, so a scripted failure can still carry a
  // value; the queries below do the same.
  return f.statable;
}
bool ScriptedFileSystemProbe::volumeKind(const std::string& path, bool* removable, bool* writable,
                                         bool* unmountable) {
  const Facts f = factsFor(path);
  *removable = f.removable;
  *writable = f.writable;
  *unmountable = f.unmountable;
  return f.kindReadable;
}
bool ScriptedFileSystemProbe::isImmutable(const std::string& path, bool* immutable) {
  const Facts f = factsFor(path);
  *immutable = f.immutable;
  return f.attributesReadable;
}
bool ScriptedFileSystemProbe::isReadOnlyVolume(const std::string& path, bool* readOnly) {
  const Facts f = factsFor(path);
  *readOnly = f.readOnly;
  return f.readOnlyReadable;
}
bool ScriptedFileSystemProbe::isCaseSensitive(const std::string& path, bool* caseSensitive) {
  const Facts f = factsFor(path);
  *caseSensitive = f.caseSensitive;
  return f.caseKnown;
}
bool ScriptedFileSystemProbe::mountPoint(const std::string& path, std::string* mountPoint) {
  const Facts f = factsFor(path);
  *mountPoint = f.mountPoint;
  // There is no separate flag for failure here: an empty mount point is the failure.
  return !f.mountPoint.empty();
}

}  // namespace kivo::platform
