/*
 * Opens a file for reading after checking that its owner and the owners and modes of the folders
 * above it keep other users from replacing or changing it. The parent folder is resolved once,
 * then walked from "/" one name at a time, each step opened relative to the folder just checked.
 * Checks use fstat on open descriptors, so they concern the very objects used. The result owns the
 * descriptor and the resolved path, or holds the reason for refusal.
 */
#include "platform/TrustedFile.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/UniqueFd.h"

namespace kivo::platform {
namespace {

// Group or others may write it: allowed only for root's sticky folders.
bool WritableByOthers(const struct stat& st) { return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

bool FolderPasses(const struct stat& st, const TrustOptions& options) {
  if (!S_ISDIR(st.st_mode) || !IsTrustedOwner(st.st_uid, options)) return false;
  if (!WritableByOthers(st)) return true;
  // In a sticky folder such as /tmp (mode 1777) users cannot rename or remove entries owned by
  // others, so shared write access is tolerable there.
  return (st.st_mode & S_ISVTX) != 0 && st.st_uid == 0;
}

// Expects an absolute path and skips empty names: "/usr//lib" gives "usr" and "lib". "/" gives
// none, so the walk ends at the root.
std::vector<std::string> Components(const std::string& folder) {
  std::vector<std::string> parts;
  size_t start = 1;
  while (start < folder.size()) {
    size_t end = folder.find('/', start);
    if (end == std::string::npos) end = folder.size();
    if (end > start) parts.push_back(folder.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

}  // namespace

// Accepts root, the effective user and, if set, the one additional owner from the options.
bool IsTrustedOwner(uid_t owner, const TrustOptions& options) {
  if (owner == 0) return true;
  const uid_t self = ::geteuid();
  if (self != 0 && owner == self) return true;
  return options.alsoOwner && owner == *options.alsoOwner;
}

TrustedFile::~TrustedFile() {
  if (fd_ >= 0) ::close(fd_);
}

TrustedFile::TrustedFile(TrustedFile&& other) noexcept
    : fd_(other.fd_), path_(std::move(other.path_)), reason_(std::move(other.reason_)) {
  // The source gives up the descriptor, otherwise both destructors would close it.
  other.fd_ = -1;
}

TrustedFile& TrustedFile::operator=(TrustedFile&& other) noexcept {
  // Without this test a self-move would close the descriptor it is meant to keep.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    reason_ = std::move(other.reason_);
    other.fd_ = -1;
  }
  return *this;
}

std::string TrustedFile::descriptorPath() const {
  // Names the open file itself, for example "/proc/self/fd/7". It holds only while the descriptor
  // is open, and "self" means whichever process looks it up.
  return fd_ < 0 ? std::string() : "/proc/self/fd/" + std::to_string(fd_);
}

// The caller must close the returned descriptor; the destructor no longer will.
int TrustedFile::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

TrustedFile OpenTrustedFile(const std::string& path, const TrustOptions& options) {
  TrustedFile result;
  auto refuse = [&result](std::string why) {
    result.reason_ = std::move(why);
    return std::move(result);
  };
  if (path.empty() || path[0] != '/') return refuse("'" + path + "' is not an absolute path");
  const size_t slash = path.rfind('/');
  const std::string name = path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return refuse("'" + path + "' does not name a file");
  const std::string given = slash == 0 ? "/" : path.substr(0, slash);

  // The folders' links resolved once; the walk below follows none.
  std::unique_ptr<char, decltype(&::free)> real(::realpath(given.c_str(), nullptr), &::free);
  if (!real) return refuse("the folder '" + given + "' cannot be resolved: " + std::strerror(errno));
  const std::string folder = real.get();

  // O_PATH needs no read permission on the folder and is enough for fstat and openat.
  UniqueFd dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat st {};
  if (dir.get() < 0 || ::fstat(dir.get(), &st) != 0) return refuse("the folder '/' cannot be opened");
  if (!FolderPasses(st, options)) return refuse("the folder '/' may be changed by other users");
  std::string at;
  for (const std::string& part : Components(folder)) {
    at += "/" + part;
    UniqueFd next(::openat(dir.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0 || ::fstat(next.get(), &st) != 0) {
      return refuse("the folder '" + at + "' cannot be opened without following a link");
    }
    if (!FolderPasses(st, options)) return refuse("the folder '" + at + "' may be changed by other users");
    dir.reset(next.release());
  }

  const std::string file = (folder == "/" ? "" : folder) + "/" + name;
  // O_NOFOLLOW makes a link in the last place fail with ELOOP, reported separately below.
  UniqueFd fd(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ELOOP) return refuse("'" + file + "' is a link");
    return refuse("'" + file + "' cannot be opened: " + std::strerror(errno));
  }
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return refuse("'" + file + "' is not a regular file");
  if (!IsTrustedOwner(st.st_uid, options)) return refuse("'" + file + "' belongs to another user");
  if (WritableByOthers(st)) return refuse("'" + file + "' may be changed by other users");
  // Reads of a regular file never block; the flag only kept the open from waiting on a FIFO.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  result.fd_ = fd.release();
  result.path_ = file;
  return result;
}

}  // namespace kivo::platform
