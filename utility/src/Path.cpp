#include "KivoUtils/Path.h"

#include <dirent.h>
#include <libgen.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <stdexcept>
#include <string_view>

namespace {

constexpr const char* kCarriageReturnToken = ":x0D";

}  // namespace

void replaceAll(std::string& text, const std::string& pattern, const std::string& replacement) {
  if (pattern.empty()) return;
  size_t pos = 0;
  while ((pos = text.find(pattern, pos)) != std::string::npos) {
    text.replace(pos, pattern.size(), replacement);
    pos += replacement.size();  // never search the inserted text again
  }
}

Path::Path(const std::string& text) : text_(text) {
  while (text_.size() >= 2 && text_.back() == '/') text_.pop_back();
  replaceAll(text_, kCarriageReturnToken, "\r");
}

Path Path::getParent() const {
  std::string copy = text_;
  // dirname may modify its argument; it never fails on glibc, but an empty result is treated as one.
  const char* parent = dirname(copy.data());
  if (parent == nullptr || *parent == '\0') throw std::runtime_error("Unable to get path parent.");
  return Path(std::string(parent));
}

Path& Path::append(const std::string& component) {
  std::string copy = component;
  replaceAll(copy, kCarriageReturnToken, "\r");
  size_t start = copy.find_first_not_of('/');
  std::string_view rest = start == std::string::npos ? std::string_view() : std::string_view(copy).substr(start);
  if (text_.empty()) text_ = currentDirectory().str();
  if (text_.empty() || text_.back() != '/') text_ += '/';
  text_.append(rest);
  return *this;
}

Path Path::currentDirectory() {
  char buf[1025];
  if (getcwd(buf, sizeof buf) == nullptr) return Path(std::string());
  return Path(std::string(buf));
}

bool Path::isDirectory(bool& isDir) const {
  struct stat st {};
  if (lstat(text_.c_str(), &st) != 0) return false;
  isDir = S_ISDIR(st.st_mode);
  return true;
}

bool Path::listDirectory(std::vector<Path>& entries) const {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(text_.c_str()), closedir);
  if (!dir) return false;
  entries.clear();
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(dir.get());
    if (entry == nullptr) return errno == 0;  // end of folder, or a failed read
    std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    Path child(*this);
    child.append(std::string(name));
    entries.push_back(std::move(child));
  }
}

bool Path::setPermissions(uint16_t mode, bool recursive) const {
  // Change the item itself, never a link's target. Linux cannot change a symbolic link's own mode
  // (links have none), so a link counts as done and is left as it is.
  struct stat st {};
  bool ok = lstat(text_.c_str(), &st) == 0;
  if (ok && !S_ISLNK(st.st_mode)) ok = fchmodat(AT_FDCWD, text_.c_str(), mode, 0) == 0;
  bool isDir = false;
  if (recursive && isDirectory(isDir) && isDir) {
    std::vector<Path> entries;
    if (!listDirectory(entries)) ok = false;
    for (const Path& entry : entries) {
      if (!entry.setPermissions(mode, true)) ok = false;
    }
  }
  return ok;
}

Path* Volume::findMountPoint(const Path& path) {
  const std::string& text = path.str();
  if (text.empty() || text[0] != '/') return nullptr;
  struct stat st {};
  if (stat(text.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR || errno == ENAMETOOLONG) {
      if (text == "/") return nullptr;
      return findMountPoint(path.getParent());
    }
    return nullptr;
  }
  // Walk up the real path until the device changes: the last folder on the same device is the
  // mount point.
  std::unique_ptr<char, void (*)(void*)> real(realpath(text.c_str(), nullptr), free);
  if (!real) return nullptr;
  std::string current = real.get();
  if (!S_ISDIR(st.st_mode)) current = Path(current).getParent().str();
  struct stat cur {};
  if (stat(current.c_str(), &cur) != 0) return nullptr;
  while (current != "/") {
    std::string parent = Path(current).getParent().str();
    struct stat up {};
    if (stat(parent.c_str(), &up) != 0) return nullptr;
    if (up.st_dev != cur.st_dev || (up.st_ino == cur.st_ino && up.st_dev == cur.st_dev)) break;
    current = parent;
    cur = up;
  }
  return new Path(current);
}

Volume::Volume(const Path& path) : mountPoint_(findMountPoint(path)) {
  if (mountPoint_ == nullptr) {
    throw std::runtime_error("Unable to locate volume for path. Please verify that path " + path.str() +
                             " is a valid path. Please ensure that if any intermediate directories "
                             "exist, they are valid directories and not files/symlinks");
  }
}

Volume::~Volume() { delete mountPoint_; }

Volume::Volume(const Volume& other) : mountPoint_(new Path(*other.mountPoint_)) {}

Volume& Volume::operator=(const Volume& other) {
  if (this != &other) *mountPoint_ = *other.mountPoint_;
  return *this;
}

bool Volume::getAvailableSpace(uint64_t& bytes) const {
  struct statvfs vfs {};
  if (statvfs(mountPoint_->str().c_str(), &vfs) != 0) return false;
  // Blocks available to unprivileged users, not all free blocks.
  bytes = static_cast<uint64_t>(vfs.f_frsize) * static_cast<uint64_t>(vfs.f_bavail);
  return true;
}

bool isVolumeCaseSensitive(bool& caseSensitive, Path path) {
  struct stat st {};
  if (stat(path.str().c_str(), &st) != 0) return false;
  struct statfs fs {};
  if (statfs(path.str().c_str(), &fs) != 0) return false;
  // File systems that fold letter case in names.
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0x4d44UL:      // FAT
    case 0x2011BAB0UL:  // exFAT
    case 0x5346544eUL:  // NTFS (fuse)
    case 0x7366746eUL:  // NTFS (ntfs3)
    case 0xFF534D42UL:  // CIFS
    case 0xFE534D42UL:  // SMB2
    case 0x482bUL:      // HFS+
      caseSensitive = false;
      return true;
    default:
      break;
  }
  // A folder with case folding switched on (ext4/f2fs casefold) folds case too.
  if (S_ISDIR(st.st_mode)) {
    int fd = open(path.str().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
      int flags = 0;
      const bool folded = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & 0x40000000) != 0;
      close(fd);
      if (folded) {
        caseSensitive = false;
        return true;
      }
    }
  }
  caseSensitive = true;
  return true;
}

bool isFilePackage(const std::string& path) {
  // Folders that the original platform shows as one file: bundles by their extension.
  static const char* const kPackageExtensions[] = {".app", ".bundle", ".framework", ".plugin", ".kext",
                                                   ".pkg", ".mpkg", ".xpc", ".appex"};
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  std::string name = Path(path).str();
  const size_t slash = name.rfind('/');
  if (slash != std::string::npos) name = name.substr(slash + 1);
  for (const char* ext : kPackageExtensions) {
    const std::string_view e(ext);
    if (name.size() > e.size() && name.compare(name.size() - e.size(), e.size(), e) == 0) return true;
  }
  return false;
}
