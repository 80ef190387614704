#pragma once
// Files whose bytes a process loads or runs as code: a library it loads, a program it starts.
//
// A file counts as trusted when nobody but a trusted owner can have placed or changed it:
// - it is a regular file, reached without following a link in its own name;
// - it belongs to a trusted owner and neither its group nor others may write it;
// - every folder from "/" down to it passes the same test, except that root's sticky folders (such
//   as /tmp) may be writable by everyone: there nobody can rename or replace a file of another user.
// Trusted owners: root; in a process that does not run as root also the process's own user (its
// files are its own to run anyway); and the one further owner a caller names (the console user,
// where the user's own copy of a file is used).
//
// Links in the folders of the path are resolved once; the folders of the result are then opened one
// by one from "/" without following links, so that what was checked is what is used. The check ends
// with an open descriptor of the file: callers load that descriptor ("/proc/self/fd/N") or run it
// (ExecDescriptor, platform/ProgramStart.h), never the path again.
#include <sys/types.h>

#include <optional>
#include <string>

namespace kivo::platform {

struct TrustOptions {
  std::optional<uid_t> alsoOwner;  // a further trusted owner (the console user), if any
};

// An open, read-only descriptor of a file that passed the test, or the reason it did not.
class TrustedFile {
 public:
  TrustedFile() = default;
  ~TrustedFile();
  TrustedFile(TrustedFile&& other) noexcept;
  TrustedFile& operator=(TrustedFile&& other) noexcept;
  TrustedFile(const TrustedFile&) = delete;
  TrustedFile& operator=(const TrustedFile&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // The file's path with the links of its folders resolved (empty when refused).
  const std::string& path() const { return path_; }
  // Why the file was refused (empty when it passed).
  const std::string& reason() const { return reason_; }
  // "/proc/self/fd/N": a name of the checked file itself. A child process reaches it under the same
  // name only when it inherits the descriptor (the descriptor is close-on-exec).
  std::string descriptorPath() const;
  // Gives up the descriptor to the caller.
  int release();

 private:
  friend TrustedFile OpenTrustedFile(const std::string& path, const TrustOptions& options);
  int fd_ = -1;
  std::string path_;
  std::string reason_;
};

// Checks the file at the absolute `path` as described above and opens it.
TrustedFile OpenTrustedFile(const std::string& path, const TrustOptions& options = {});

// The owner test alone, for a file or folder's status: root, the process's own user when it is not
// root, or the further owner of `options`.
bool IsTrustedOwner(uid_t owner, const TrustOptions& options = {});

}  // namespace kivo::platform
