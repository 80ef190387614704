// FileUtils: copies of files, links and whole folders.
//
// The copy walks the source with descriptors and never follows a symbolic link below the paths it
// was given (nor one at a folder copy's source path itself): links are copied as links, and every destination item is created exclusively
// (O_EXCL, O_NOFOLLOW), so a link placed in the destination cannot redirect a write. Files keep
// their permission bits, extended attributes and times, and their owner when the process is
// privileged (as a system copy tool does), unless the caller asks for a copy of its own: then
// every item made is this process's, without set-id or sticky bits.
#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "FileUtilsInternal.h"
#include "KivoUtils/FileUtils.h"
#include "KivoUtils/LogEntry.h"
#include "platform/UniqueFd.h"

namespace KivoUtils {
namespace {

using fileutils_internal::SplitLastComponent;
using kivo::platform::UniqueFd;

class TreeCopier {
 public:
  // merge: an existing destination folder receives the source's entries, replacing files of the
  // same name; otherwise every destination item must be new. skipSpecial: FIFOs, devices and
  // sockets of the source are left out instead of being copied or failing the copy. owner: whether
  // the source's owner is handed on (where the process may) or the copy stays this process's.
  TreeCopier(bool merge, bool skipSpecial, FileUtils::CopyOwner owner)
      : merge_(merge),
        skipSpecial_(skipSpecial),
        keepOwner_(owner == FileUtils::CopyOwner::kSource && geteuid() == 0),
        modeBits_(owner == FileUtils::CopyOwner::kSource ? 07777 : 0777) {}

  bool CopyEntry(int srcDir, const std::string& srcName, int dstDir, const std::string& dstName) {
    struct stat st {};
    if (fstatat(srcDir, srcName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (created_.count({st.st_dev, st.st_ino}) != 0) return true;  // our own copy inside the source
    if (skipSpecial_ && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) {
      return true;  // left out, and what the destination has under that name stays
    }

    bool mergeIntoExisting = false;
    if (merge_) {
      struct stat existing {};
      if (fstatat(dstDir, dstName.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
        if (existing.st_dev == st.st_dev && existing.st_ino == st.st_ino) return true;  // same item
        if (S_ISDIR(st.st_mode) && S_ISDIR(existing.st_mode)) {
          mergeIntoExisting = true;
        } else if (S_ISDIR(existing.st_mode)) {
          errno = EISDIR;  // a file never replaces a folder with its contents
          return false;
        } else if (unlinkat(dstDir, dstName.c_str(), 0) != 0) {
          return false;
        }
      }
    }

    if (S_ISREG(st.st_mode)) return CopyRegular(srcDir, srcName, dstDir, dstName);
    if (S_ISDIR(st.st_mode)) return CopyFolder(srcDir, srcName, dstDir, dstName, mergeIntoExisting);
    if (S_ISLNK(st.st_mode)) return CopyLink(srcDir, srcName, st, dstDir, dstName);
    if (S_ISFIFO(st.st_mode)) {
      if (mkfifoat(dstDir, dstName.c_str(), 0600) != 0) return false;
      UniqueFd fd(openat(dstDir, dstName.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
      if (!fd.valid()) return false;
      RememberCreated(fd.get());
      return ApplyAttributes(-1, fd.get(), st);
    }
    errno = ENOTSUP;  // devices and sockets are not copied
    return false;
  }

  // Copies the entries of one open folder into another.
  bool CopyContents(int srcFolder, int dstFolder) {
    std::vector<std::string> names;
    if (!fileutils_internal::ListFolderNames(srcFolder, names)) return false;
    for (const std::string& name : names) {
      if (!CopyEntry(srcFolder, name, dstFolder, name)) return false;
    }
    return true;
  }

  void RememberCreated(int fd) {
    struct stat st {};
    if (fstat(fd, &st) == 0) created_.insert({st.st_dev, st.st_ino});
  }

  // Removes what is at `name` in the open folder, with everything below it, when this copy made it;
  // anything else there is left as it is.
  void RemoveIfCreated(int folder, const std::string& name) {
    struct stat st {};
    if (fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (created_.count({st.st_dev, st.st_ino}) == 0) return;
    (void)fileutils_internal::RemoveEntry(folder, name);
  }

  // Owner (when handed on), permission bits, extended attributes and times of `src` onto `dst`.
  bool ApplyAttributes(int srcFd, int dstFd, const struct stat& st) {
    if (keepOwner_) (void)fchown(dstFd, st.st_uid, st.st_gid);
    if (fchmod(dstFd, st.st_mode & modeBits_) != 0) return false;
    if (srcFd >= 0) CopyExtendedAttributes(srcFd, dstFd);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    (void)futimens(dstFd, times);
    return true;
  }

 private:
  // Extended attributes are copied where the destination accepts them (best effort, as some
  // namespaces need privileges and some file systems have none).
  static void CopyExtendedAttributes(int srcFd, int dstFd) {
    ssize_t size = flistxattr(srcFd, nullptr, 0);
    if (size <= 0) return;
    std::vector<char> names(static_cast<size_t>(size));
    size = flistxattr(srcFd, names.data(), names.size());
    if (size <= 0) return;
    std::vector<char> value;
    for (size_t i = 0; i < static_cast<size_t>(size);) {
      const char* name = names.data() + i;
      i += std::strlen(name) + 1;
      const ssize_t len = fgetxattr(srcFd, name, nullptr, 0);
      if (len < 0) continue;
      value.resize(static_cast<size_t>(len));
      const ssize_t got = fgetxattr(srcFd, name, value.data(), value.size());
      if (got < 0) continue;
      (void)fsetxattr(dstFd, name, value.data(), static_cast<size_t>(got), 0);
    }
  }

  bool CopyRegular(int srcDir, const std::string& srcName, int dstDir, const std::string& dstName) {
    // Without waiting: a FIFO put in the file's place since it was looked at never holds the copy,
    // and is refused below as anything else but a regular file is.
    UniqueFd in(openat(srcDir, srcName.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!in.valid()) return false;
    struct stat st {};
    if (fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    UniqueFd out(openat(dstDir, dstName.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.valid()) return false;
    RememberCreated(out.get());
    if (!CopyData(in.get(), out.get())) return false;
    if (!ApplyAttributes(in.get(), out.get(), st)) return false;
    return ::close(out.release()) == 0;
  }

 public:
  // The bytes of `in` from its offset to its end, at most `maxBytes` of them, written to `out`; `stop`
  // (when given) is asked before each block and ends the copy, false (FileUtils::CopyOpenFile).
  static bool CopyData(int in, int out, uint64_t maxBytes = UINT64_MAX, bool (*stop)(void*) = nullptr,
                       void* context = nullptr) {
    constexpr uint64_t kRangeBlock = 1 << 20;
    bool fallback = false;
    for (uint64_t left = maxBytes; left > 0;) {
      if (stop != nullptr && stop(context)) return false;
      if (!fallback) {
        const ssize_t n =
            copy_file_range(in, nullptr, out, nullptr, static_cast<size_t>(std::min(left, kRangeBlock)), 0);
        if (n > 0) {
          left -= static_cast<uint64_t>(n);
          continue;
        }
        if (n == 0) return true;
        if (errno == EINTR) continue;
        if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP &&
            errno != EPERM) {
          return false;
        }
        fallback = true;  // continue from the current offsets with plain reads and writes
      }
      char buf[65536];
      const ssize_t n = read(in, buf, static_cast<size_t>(std::min<uint64_t>(left, sizeof buf)));
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (n == 0) return true;
      for (ssize_t done = 0; done < n;) {
        const ssize_t w = write(out, buf + done, static_cast<size_t>(n - done));
        if (w < 0) {
          if (errno == EINTR) continue;
          return false;
        }
        done += w;
      }
      left -= static_cast<uint64_t>(n);
    }
    return true;
  }

 private:
  bool CopyFolder(int srcDir, const std::string& srcName, int dstDir, const std::string& dstName,
                  bool mergeIntoExisting) {
    UniqueFd in(openat(srcDir, srcName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!in.valid()) return false;
    struct stat st {};
    if (fstat(in.get(), &st) != 0) return false;
    if (!mergeIntoExisting && mkdirat(dstDir, dstName.c_str(), 0700) != 0) return false;
    UniqueFd out(openat(dstDir, dstName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!out.valid()) return false;
    RememberCreated(out.get());
    if (!CopyContents(in.get(), out.get())) return false;
    return ApplyAttributes(in.get(), out.get(), st);
  }

  bool CopyLink(int srcDir, const std::string& srcName, const struct stat& st, int dstDir,
                const std::string& dstName) {
    std::vector<char> target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
    for (;;) {
      const ssize_t n = readlinkat(srcDir, srcName.c_str(), target.data(), target.size());
      if (n < 0) return false;
      if (static_cast<size_t>(n) < target.size()) {
        target[static_cast<size_t>(n)] = '\0';
        break;
      }
      target.resize(target.size() * 2);
    }
    if (symlinkat(target.data(), dstDir, dstName.c_str()) != 0) return false;
    struct stat made {};
    if (fstatat(dstDir, dstName.c_str(), &made, AT_SYMLINK_NOFOLLOW) == 0) created_.insert({made.st_dev, made.st_ino});
    if (keepOwner_) (void)fchownat(dstDir, dstName.c_str(), st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    (void)utimensat(dstDir, dstName.c_str(), times, AT_SYMLINK_NOFOLLOW);
    return true;
  }

  bool merge_;
  bool skipSpecial_;
  bool keepOwner_;
  mode_t modeBits_;
  std::set<std::pair<dev_t, ino_t>> created_;
};

// Opens the folder that holds a path's last component and returns that component. A last
// component of "." or ".." is resolved first, so that the item it names is the one copied.
bool OpenParent(const std::string& path, UniqueFd& folder, std::string& name) {
  auto split = SplitLastComponent(path);
  if (split.second.empty() || split.second == "." || split.second == "..") {
    char* resolved = realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return false;
    split = SplitLastComponent(resolved);
    free(resolved);
    if (split.second.empty()) return false;  // the root itself
  }
  folder.reset(open(split.first.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  name = split.second;
  return folder.valid();
}

bool CopyItem(const std::string& source, const std::string& destination, FileUtils::CopyOwner owner) {
  UniqueFd srcParent, dstParent;
  std::string srcName, dstName;
  if (!OpenParent(source, srcParent, srcName)) return false;
  const auto dstSplit = SplitLastComponent(destination);
  if (dstSplit.second.empty() || dstSplit.second == "." || dstSplit.second == "..") return false;
  if (!OpenParent(destination, dstParent, dstName)) return false;
  TreeCopier copier(false, false, owner);
  if (copier.CopyEntry(srcParent.get(), srcName, dstParent.get(), dstName)) return true;
  // A copy that stopped part-way (a full volume, an unreadable file) takes back what it made, so
  // that no partial item keeps the name from a later copy; a destination that was there before is
  // not touched.
  const int error = errno;
  copier.RemoveIfCreated(dstParent.get(), dstName);
  errno = error;
  return false;
}

}  // namespace

bool FileUtils::CopyFileFromSourceToDestination(const std::string& source,
                                                const std::string& destination, bool overwrite,
                                                bool /*unused1*/, bool /*unused2*/, void* logger) {
  return CopyFileFromSourceToDestination(source, destination, overwrite, CopyOwner::kSource, logger);
}

bool FileUtils::CopyFileFromSourceToDestination(const std::string& source,
                                                const std::string& destination, bool overwrite,
                                                CopyOwner owner, void* logger) {
  bool sourceIsFolder = false;
  if (overwrite && PathExists(source, sourceIsFolder) && !sourceIsFolder &&
      !DeleteFileAtPath(destination)) {
    LogMessage(logger, "FileUtils", kivo::LOG_ERROR, "Unable to delete destination file '%s'.",
               destination.c_str());
    return false;
  }
  std::string parent = destination;
  if (GetParentDirectory(parent)) (void)CreateDirectoryAtPathEx(parent, nullptr, false);
  if (!CopyItem(source, destination, owner)) {
    LogMessage(logger, "FileUtils", kivo::LOG_ERROR,
               "Error Failed to copy src file '%s' to dst file '%s'.", source.c_str(),
               destination.c_str());
    return false;
  }
  return true;
}

bool FileUtils::CopyOpenFile(int in, int out) { return TreeCopier::CopyData(in, out); }

bool FileUtils::CopyOpenFile(int in, int out, uint64_t maxBytes, bool (*stop)(void*), void* context) {
  return TreeCopier::CopyData(in, out, maxBytes, stop, context);
}

bool FileUtils::CopyFileToDirectory(const std::string& source, const std::string& folder,
                                    bool overwrite, bool unused1, bool unused2, void* logger) {
  std::string name;
  GetFileNameFromPath(source, name);
  std::string destination = folder;
  if (!AppendPath(destination, name)) return false;
  return CopyFileFromSourceToDestination(source, destination, overwrite, unused1, unused2, logger);
}

bool FileUtils::utilCopySrcFolderToDstFolder(const std::string& sourceFolder,
                                             const std::string& destinationFolder,
                                             bool /*unused1*/, bool /*unused2*/) {
  return utilCopySrcFolderToDstFolder(sourceFolder, destinationFolder, CopyOwner::kSource);
}

bool FileUtils::utilCopySrcFolderToDstFolder(const std::string& sourceFolder,
                                             const std::string& destinationFolder, CopyOwner owner) {
  bool isFolder = false;
  if (!PathExists(sourceFolder, isFolder) || !isFolder || destinationFolder.empty()) return false;
  // The source folder itself is not a link either: one put in its place after the caller looked at
  // it is not followed. (A trailing '/' would make the kernel follow it, so it is dropped.)
  std::string source = sourceFolder;
  while (source.size() > 1 && source.back() == '/') source.pop_back();
  UniqueFd src(open(source.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!src.valid()) return false;
  struct stat srcStat {};
  if (fstat(src.get(), &srcStat) != 0) return false;

  // Folders copied this way hold pages and their resources, which are served from the copy: a FIFO
  // there would only hold up whoever opens it.
  TreeCopier copier(true, true, owner);
  bool created = false;
  if (!PathExists(destinationFolder)) {
    std::string parent = destinationFolder;
    if (GetParentDirectory(parent)) (void)CreateDirectoryAtPathEx(parent, nullptr, false);
    created = mkdir(destinationFolder.c_str(), 0700) == 0;
    if (!created) return false;
  }
  UniqueFd dst(open(destinationFolder.c_str(),
                    O_RDONLY | O_DIRECTORY | O_CLOEXEC | (created ? O_NOFOLLOW : 0)));
  if (!dst.valid()) return false;
  copier.RememberCreated(dst.get());
  if (!copier.CopyContents(src.get(), dst.get())) return false;
  // A folder made here takes the source folder's attributes; an existing one keeps its own.
  return !created || copier.ApplyAttributes(src.get(), dst.get(), srcStat);
}

}  // namespace KivoUtils
