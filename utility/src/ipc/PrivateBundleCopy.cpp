#include "KivoUtils/PrivateBundleCopy.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include "KivoUtils/CryptUtils.h"
#include "KivoUtils/FileUtils.h"
#include "platform/ProgramStart.h"
#include "platform/ReachWithoutAsking.h"
#include "platform/UniqueFd.h"
#include "platform/UserServedMount.h"

namespace KivoUtils {
namespace {

constexpr const char* kStagingTemplate = "/tmp/kivo-helper-XXXXXX";
constexpr int kMaxStagedDepth = 64;               // folder levels of a bundle
constexpr uint64_t kMaxStagedBytes = 8ull << 30;  // all files of a bundle together

using Failure = PrivateBundleCopy::Failure;

using kivo::platform::ReachedFolder;
using kivo::platform::ReachWithoutAsking;
using kivo::platform::UniqueFd;
using Opened = ReachWithoutAsking::Opened;

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void WriteAllTo(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw Failure{PrivateBundleCopy::kStagingFailed, "cannot write the private copy"};
    data += n;
    size -= static_cast<size_t>(n);
  }
}

// A refusal with the reason `why` that a step through `reach` gave: it names the item on a filesystem
// that a user's process serves when `reach` refused one.
Failure Refusal(int code, const std::string& why, const ReachWithoutAsking& reach) {
  return Failure{code, why, reach.refused()};
}

bool SignedByTheMaker(const std::string& bundle) {
  std::string chain;
  return CryptUtils::GetFileDSCANameChain(bundle, chain) == 0 && CryptUtils::VerifyZubroChainCertificate(chain);
}

// Reaches the item at the absolute `path` through `reach` as a path lookup does (realpath): links on
// the way and in its own name are followed, "." and ".." resolved, and nothing is asked of a
// filesystem that a user's process serves. `item` receives it open as a path, `st` what it is and
// `resolved` its path without a link. Missing when nothing is there (or it cannot be resolved);
// Refused, with `why`, when something on the way may not be asked.
Opened ReachItem(const std::string& path, ReachWithoutAsking& reach, UniqueFd& item, struct stat& st,
                 std::string& resolved, std::string& why) {
  std::string at = path;
  for (int links = 0;;) {
    const size_t slash = at.rfind('/');
    const std::string name = slash == std::string::npos ? std::string() : at.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return Opened::Missing;
    std::vector<ReachedFolder> chain;
    const Opened reached = kivo::platform::ReachFolder(slash == 0 ? "/" : at.substr(0, slash), reach, chain, why);
    if (reached != Opened::Yes) return reached;
    const std::string folder = chain.back().path == "/" ? "" : chain.back().path;
    resolved = folder + "/" + name;
    const Opened opened = reach.openPath(chain.back().fd.get(), name, resolved, item, st, why);
    if (opened != Opened::Yes || !S_ISLNK(st.st_mode)) return opened;
    char target[PATH_MAX];
    const ssize_t n = ::readlinkat(item.get(), "", target, sizeof target);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof target || ++links > kivo::platform::kMaxLinksFollowed)
      return Opened::Missing;
    const std::string text(target, static_cast<size_t>(n));
    at = text.front() == '/' ? text : folder + "/" + text;
  }
}

// Looks at every entry below the open folder `folder` (named `where`) as the copy and the code-signing
// tool reach them, without asking its filesystem: one that a user's process serves (or whose server
// cannot be told) refuses the bundle. Links are not followed, as neither the copy nor the tool
// follows them.
void LookOver(int folder, const std::string& where, int depth, ReachWithoutAsking& reach) {
  constexpr int kFailed = PrivateBundleCopy::kStagingFailed;
  if (depth > kMaxStagedDepth) throw Failure{kFailed, "the bundle is nested too deeply"};
  const int listFd = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
  const std::unique_ptr<DIR, int (*)(DIR*)> list(listFd < 0 ? nullptr : ::fdopendir(listFd), ::closedir);
  if (!list) {
    if (listFd >= 0) ::close(listFd);
    throw Failure{kFailed, "cannot list the bundle"};
  }
  while (const dirent* entry = ::readdir(list.get())) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string at = where + "/" + name;
    struct stat st;
    uint64_t mount = 0;
    std::string why;
    if (!kivo::platform::LookWithoutAsking(folder, name, st, mount)) {
      if (errno == ENOENT) continue;  // gone since it was listed
      throw Failure{kFailed, at + " cannot be looked at"};
    }
    if (!reach.mayAsk(mount, st, at, why)) throw Refusal(kFailed, why, reach);
    if (!S_ISDIR(st.st_mode)) continue;
    const UniqueFd sub(reach.openListed(folder, name, at, st, true, why));
    if (sub.get() < 0) throw Refusal(kFailed, why.empty() ? "the bundle changed while it was looked at" : why, reach);
    LookOver(sub.get(), at, depth + 1, reach);
  }
}

// Copies the folder `from` (named `where`) into the new, empty folder `to`: folders, regular files
// (at most the size they had when opened) and links as links; anything else refuses the request.
// Nothing is followed, and every entry is reached through `reach`: nothing of a filesystem that a
// user's process serves is asked, and an entry on one refuses the request.
void CopyTree(int from, int to, int depth, uint64_t& bytes, ReachWithoutAsking& reach, const std::string& where) {
  constexpr int kFailed = PrivateBundleCopy::kStagingFailed;
  if (depth > kMaxStagedDepth) throw Failure{kFailed, "the bundle is nested too deeply"};
  const int listFd = ::fcntl(from, F_DUPFD_CLOEXEC, 0);
  DIR* list = listFd < 0 ? nullptr : ::fdopendir(listFd);
  if (list == nullptr) {
    if (listFd >= 0) ::close(listFd);
    throw Failure{kFailed, "cannot list the bundle"};
  }
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(list)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(list);
  for (const std::string& name : names) {
    const std::string at = where + "/" + name;
    struct stat st;
    uint64_t mount = 0;
    std::string why;
    if (!kivo::platform::LookWithoutAsking(from, name, st, mount))
      throw Failure{kFailed, "the bundle changed while it was copied"};
    if (!reach.mayAsk(mount, st, at, why)) throw Refusal(kFailed, why, reach);
    if (S_ISDIR(st.st_mode)) {
      if (::mkdirat(to, name.c_str(), 0700) != 0) throw Failure{kFailed, "cannot create a folder of the copy"};
      UniqueFd sub(reach.openListed(from, name, at, st, true, why));
      UniqueFd copy(::openat(to, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub.get() < 0 || copy.get() < 0)
        throw Refusal(kFailed, why.empty() ? "the bundle changed while it was copied" : why, reach);
      CopyTree(sub.get(), copy.get(), depth + 1, bytes, reach, at);
      if (::fchmod(copy.get(), st.st_mode & 0755) != 0) throw Failure{kFailed, "cannot set a folder's mode"};
    } else if (S_ISREG(st.st_mode)) {
      // Opened without waiting (a FIFO put in its place) and never as a terminal: a regular file only.
      UniqueFd in(reach.openListed(from, name, at, st, false, why));
      struct stat opened;
      if (in.get() < 0 || ::fstat(in.get(), &opened) != 0 || !S_ISREG(opened.st_mode))
        throw Refusal(kFailed, why.empty() ? "the bundle changed while it was copied" : why, reach);
      UniqueFd out(::openat(to, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (out.get() < 0) throw Failure{kFailed, "cannot create a file of the copy"};
      uint64_t left = static_cast<uint64_t>(opened.st_size);
      bytes += left;
      if (bytes > kMaxStagedBytes) throw Failure{kFailed, "the bundle is too large"};
      char buf[65536];
      while (left > 0) {
        const ssize_t n = ::read(in.get(), buf, static_cast<size_t>(std::min<uint64_t>(left, sizeof buf)));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // shorter than it was: the signature check of the copy refuses it
        WriteAllTo(out.get(), buf, static_cast<size_t>(n));
        left -= static_cast<uint64_t>(n);
      }
      if (::fchmod(out.get(), opened.st_mode & 0755) != 0) throw Failure{kFailed, "cannot set a file's mode"};
    } else if (S_ISLNK(st.st_mode)) {
      std::vector<char> target(static_cast<size_t>(PATH_MAX) + 1);
      const ssize_t n = ::readlinkat(from, name.c_str(), target.data(), target.size() - 1);
      if (n < 0 || static_cast<size_t>(n) >= target.size() - 1)
        throw Failure{kFailed, "the bundle changed while it was copied"};
      target[static_cast<size_t>(n)] = '\0';
      if (::symlinkat(target.data(), to, name.c_str()) != 0) throw Failure{kFailed, "cannot create a link of the copy"};
    } else {
      throw Failure{kFailed, "the bundle holds a file that is neither a folder, a file nor a link"};
    }
  }
}

}  // namespace

PrivateBundleCopy::~PrivateBundleCopy() {
  CloseFd(original_);
  CloseFd(installer_);
  CloseFd(bundleFolder_);
  remove();
}

void PrivateBundleCopy::copyTree(int from, int to, const std::string& where) {
  ReachWithoutAsking reach;
  struct stat st;
  uint64_t mount = 0;
  std::string why;
  if (!kivo::platform::LookWithoutAsking(from, "", st, mount)) throw Failure{kStagingFailed, "cannot list the bundle"};
  if (!reach.mayAsk(mount, st, where, why)) throw Refusal(kStagingFailed, why, reach);
  uint64_t bytes = 0;
  CopyTree(from, to, 0, bytes, reach, where);
}

void PrivateBundleCopy::openInstaller(const std::string& requested) {
  if (requested.empty() || requested[0] != '/') throw Failure{kNotAnInstaller, "processPath is not absolute"};
  ReachWithoutAsking reach;
  UniqueFd item;
  struct stat st;
  std::string resolved, why;
  const Opened reached = ReachItem(requested, reach, item, st, resolved, why);
  if (reached == Opened::Refused) throw Refusal(kNotAnInstaller, why, reach);
  if (reached != Opened::Yes) throw Failure{kNotAnInstaller, "processPath does not exist"};
  path_ = resolved;
  const std::string tail = kInstallerTail;
  if (path_.size() <= tail.size() + 1 || path_.compare(path_.size() - tail.size(), tail.size(), tail) != 0)
    throw Failure{kNotAnInstaller, "processPath is not a bundle's installer"};
  bundle_ = path_.substr(0, path_.size() - tail.size());
  CloseFd(original_);
  // Only a regular file is opened, through the descriptor that was looked at: never a FIFO (whose
  // open would wait for a writer), never a terminal.
  original_ = ReachWithoutAsking::openForReading(item, st, false);
  struct stat opened;
  if (original_ < 0 || ::fstat(original_, &opened) != 0 || !S_ISREG(opened.st_mode) || (opened.st_mode & 0111) == 0)
    throw Failure{kNotAnInstaller, "processPath is not an executable file"};
}

void PrivateBundleCopy::checkOriginal() const {
  // The code-signing tool reads the bundle by its path, as root: what it reaches is looked at first.
  {
    ReachWithoutAsking reach;
    std::vector<ReachedFolder> chain;
    std::string why;
    const Opened reached = kivo::platform::ReachFolder(bundle_, reach, chain, why);
    if (reached == Opened::Refused) throw Refusal(kNotAnInstaller, why, reach);
    const UniqueFd bundle(reached == Opened::Yes ? ReachWithoutAsking::openForReading(chain.back().fd,
                                                                                      chain.back().st, true)
                                                 : -1);
    if (bundle.get() < 0) throw Failure{kNotAnInstaller, "the bundle is not a folder"};
    LookOver(bundle.get(), bundle_, 0, reach);
  }
  if (!SignedByTheMaker(bundle_)) throw Failure{kSignatureRefused, "the installer's code signature is not valid"};
  ReachWithoutAsking reach;
  UniqueFd item;
  struct stat opened, now;
  std::string resolved, why;
  const Opened reached = ReachItem(path_, reach, item, now, resolved, why);
  if (reached == Opened::Refused) throw Refusal(kNotAnInstaller, why, reach);
  if (reached != Opened::Yes || ::fstat(original_, &opened) != 0 || opened.st_dev != now.st_dev ||
      opened.st_ino != now.st_ino)
    throw Failure{kSignatureRefused, "the installer changed during the check"};
}

void PrivateBundleCopy::stage() {
  std::string folder = kStagingTemplate;
  if (::mkdtemp(folder.data()) == nullptr) throw Failure{kStagingFailed, "cannot create a private folder"};
  folder_ = folder;
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat made;
  if (dir.get() < 0 || ::fstat(dir.get(), &made) != 0 || made.st_uid != ::geteuid() || (made.st_mode & 077) != 0)
    throw Failure{kStagingFailed, "the private folder is not private"};

  const size_t slash = bundle_.rfind('/');
  const std::string name = bundle_.substr(slash + 1);
  CloseFd(bundleFolder_);
  ReachWithoutAsking reach;
  std::vector<ReachedFolder> chain;
  std::string why;
  const Opened reached = kivo::platform::ReachFolder(slash == 0 ? "/" : bundle_.substr(0, slash), reach, chain, why,
                                                     /*followLinks=*/false);
  if (reached == Opened::Refused) throw Refusal(kNotAnInstaller, why, reach);
  if (reached == Opened::Yes) {
    bundleFolder_ = ReachWithoutAsking::openForReading(chain.back().fd, chain.back().st, true);
  }
  if (bundleFolder_ < 0) throw Failure{kNotAnInstaller, "the bundle's folder is not reached without a link"};
  UniqueFd item;
  struct stat st;
  const Opened opened = reach.openPath(bundleFolder_, name, bundle_, item, st, why);
  if (opened == Opened::Refused) throw Refusal(kNotAnInstaller, why, reach);
  UniqueFd source(opened == Opened::Yes ? ReachWithoutAsking::openForReading(item, st, true) : -1);
  if (source.get() < 0) throw Failure{kNotAnInstaller, "the bundle is not a folder"};
  if (::mkdirat(dir.get(), name.c_str(), 0700) != 0) throw Failure{kStagingFailed, "cannot create the copy"};
  UniqueFd copy(::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (copy.get() < 0) throw Failure{kStagingFailed, "cannot open the copy"};
  uint64_t bytes = 0;
  CopyTree(source.get(), copy.get(), 0, bytes, reach, bundle_);
  if (::fchmod(copy.get(), 0755) != 0) throw Failure{kStagingFailed, "cannot set the copy's mode"};

  UniqueFd record(::openat(dir.get(), FileUtils::kTranslocationRecordName,
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (record.get() < 0) throw Failure{kStagingFailed, "cannot record the bundle's location"};
  WriteAllTo(record.get(), bundle_.data(), bundle_.size());

  copy_ = folder + "/" + name;
  executable_ = copy_ + kInstallerTail;
}

void PrivateBundleCopy::checkCopy() {
  if (!SignedByTheMaker(copy_)) throw Failure{kSignatureRefused, "the copy of the bundle does not verify"};
  CloseFd(installer_);
  installer_ = ::open(executable_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st;
  if (installer_ < 0 || ::fstat(installer_, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0 ||
      st.st_uid != ::geteuid())
    throw Failure{kNotAnInstaller, "the copy's installer is not an executable file"};
}

pid_t PrivateBundleCopy::launch(const std::vector<std::string>& args, const std::vector<std::string>& env,
                                const std::vector<std::string>& command) {
  if (installer_ < 0) throw Failure{kLaunchFailed, "the copy was not checked"};
  std::vector<std::string> storage = command;
  storage.push_back(executable_);
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStorage = env;
  std::vector<char*> envp;
  for (auto& e : envStorage) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The installer gets its standard error and nothing else of this process's: its standard input
  // and output on /dev/null. Run from the checked descriptor, it is named after the file.
  kivo::platform::ProgramLaunch start;
  if (command.empty()) {
    start.programFd = installer_;
  } else {
    start.path = command[0].c_str();
  }
  start.argv = argv.data();
  start.envp = envp.data();
  start.streams[STDIN_FILENO] = start.streams[STDOUT_FILENO] = kivo::platform::ProgramLaunch::kNullStream;
  int error = 0;
  const pid_t pid = kivo::platform::StartProgram(start, error);
  if (pid < 0) throw Failure{kLaunchFailed, std::string("cannot start the installer: ") + std::strerror(error)};
  return pid;
}

int PrivateBundleCopy::waitFor(pid_t pid) {
  int status = 0;
  pid_t rc;
  do {
    rc = ::waitpid(pid, &status, 0);
  } while (rc < 0 && errno == EINTR);
  if (rc != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void PrivateBundleCopy::launchKept(const std::vector<std::string>& args, const std::vector<std::string>& env,
                                   const std::vector<std::string>& command) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) throw Failure{kLaunchFailed, "pipe failed"};
  // The keeper is a grandchild: its parent ends at once and is collected here, so that the keeper
  // never waits to be collected by a caller that does not know it.
  const pid_t middle = ::fork();
  if (middle < 0) {
    ::close(report[0]);
    ::close(report[1]);
    throw Failure{kLaunchFailed, "fork failed"};
  }
  if (middle == 0) {
    ::close(report[0]);
    ::setsid();
    if (::fork() != 0) ::_exit(0);  // the keeper runs on, or nothing does: the parent reads no report
    // The keeper holds nothing of the process it was forked from while the installer runs (a page
    // server's connection, another program's pipe): only its report pipe and the installer.
    kivo::platform::CloseFromExcept(STDERR_FILENO + 1, {report[1], installer_});
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
      ::dup2(null, STDIN_FILENO);
      ::dup2(null, STDOUT_FILENO);
      if (null > STDERR_FILENO) ::close(null);
    }
    int code = 0;
    pid_t pid = -1;
    try {
      pid = launch(args, env, command);
    } catch (const Failure& failure) {
      code = failure.code;
    }
    ssize_t ignored = ::write(report[1], &code, sizeof code);
    (void)ignored;
    ::close(report[1]);
    CloseFd(installer_);
    if (pid > 0) waitFor(pid);
    remove();
    ::_exit(0);
  }
  ::close(report[1]);
  waitFor(middle);
  int code = kLaunchFailed;
  ssize_t n;
  do {
    n = ::read(report[0], &code, sizeof code);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n != static_cast<ssize_t>(sizeof code)) {
    code = kLaunchFailed;
  } else {
    // From here on the keeper owns the copy, also when the start failed (it removes it at once).
    folder_.clear();
  }
  if (code != 0) throw Failure{code, "cannot start the installer"};
}

void PrivateBundleCopy::remove() {
  if (folder_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);  // links are removed, never followed
  folder_.clear();
}

}  // namespace KivoUtils
