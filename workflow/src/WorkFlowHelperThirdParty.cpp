// The helper's other-vendors workers: an installer of another maker run with the helper's rights (as
// root only a file the suite's maker signed in its media, in place when root alone can change it,
// else from a private copy of its folder) and judged by its exit code, and the installed product
// launched as the console user.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "KivoUtils/FileUtils.h"
#include "KivoUtils/MemberContent.h"
#include "KivoUtils/ProcessUtils.h"
#include "KivoUtils/StringUtils.h"
#include "KivoUtils/XMLParser1.h"
#include "bootstrap/FWBSUtils.h"
#include "bootstrap/FWProperty.h"
#include "bootstrap/FWUtils.h"
#include "bootstrap/LogSink.h"
#include "bootstrap/MessageGateway.h"
#include "bootstrap/VerificationKey.h"
#include "platform/TrustedFile.h"
#include "platform/UniqueFd.h"
#include "workflow/WorkFlowHelper.h"

using KivoUtils::ProcessUtils;
using KivoUtils::StringUtils;

namespace {

constexpr const char* kComponent = "WorkFlowHelper";
constexpr int32_t kLogLevelError = 50;
constexpr const char* kSeparator = "#@#";

template <typename... Args>
void Log(int32_t level, const char* format, Args... args) {
  gLogSinkFnPtr(level, gLogSubDomain, kComponent, "", "", format, args...);
}

std::string Value(KivoUtils::XMLParser1& parser, const char* key) {
  std::string value;
  if (!parser.stringValueForXQuery(std::string("/messageData/") + key, value)) value.clear();
  return value;
}

std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> fields;
  StringUtils::SplitStrings(fields, text, kSeparator);
  return fields;
}

// The launcher's code as the answer carries it: 1 empty path, 2 no such file, 3 the start failed
// (whatever the launcher's own reason, a refused program among them), 0 when nothing was said (no
// console user).
int32_t AnswerCode(unsigned long launcherCode) {
  switch (launcherCode) {
    case 0: return 0;
    case ProcessUtils::kLaunchEmptyPath: return 1;
    case ProcessUtils::kLaunchNoSuchPath: return 2;
    default: return 3;
  }
}

// ---- The maker's signature of another vendor's installer ----
//
// As root the helper runs another vendor's installer only when the suite's maker signed it: the
// program must be an entry of the signature list of the media it lies in ("<media>/resources/
// AppInfo.json", the entry's MemberPath being the program's path below the media folder), the
// list's own signature must verify, and so must the entry's content signature (its list's identity,
// its path, its size and the SHA-256 of every byte; KivoUtils::MemberContent), with the key of the
// installer's signed member files. The program is opened without following a link in its name. A
// file larger than WorkFlowHelper::kMaxOtherVendorInstallerBytes is refused at once; else the open
// file's bytes, no more than its size when opened, are checked.
//
// Where it runs. An installer may read its own files beside it (a launcher script its payload), so
// it runs where those are:
// - in place, when the program and every folder up to "/" are trusted files of root's
//   (platform/TrustedFile.h) and so is everything beside it (RootsAloneBeside): nobody else can
//   change the program, nor what it reads beside it;
// - otherwise from a copy of its whole folder in a new folder of root's (mode 0700). The program is
//   copied from the descriptor that was checked, no more than the bytes checked; every other file
//   from a descriptor opened without following a link, checked to be the regular file that was
//   listed, and no more than its listed size; a copied file is kept only when the media's signature
//   list names it and its bytes match their signature (others are left out, and logged). Links (wherever they lead) and special files are
//   neither followed nor copied. The folder is counted before anything of it is copied: one over
//   WorkFlowHelper::kMaxOtherVendorFolderEntries, kMaxOtherVendorFolderBytes or
//   kMaxOtherVendorFolderDepth is refused. The end of the run stops the copy between two blocks. The
//   copy of the program is checked again; the folder is removed after the run.
// Either way what starts is the checked descriptor of a trusted file (LaunchTrustedProcess), so
// nobody can change the bytes between the check and the start, nor while the program runs.

constexpr const char* kSignatureList = "/resources/AppInfo.json";
constexpr int kMaxMediaLevels = 64;  // folders above the program in which its media may lie
constexpr const char* kCopyTemplate = "/tmp/kivo-vendor-XXXXXX";

// The entry of the program at the resolved path `program` in the signature list of the media it
// lies in: the nearest folder above it whose list verifies with `key` and names the program's path
// below that folder (with `signatureList` and `mediaFolder`, when given, that list and folder). False, with
// `why`, when there is none.
bool FindSignedEntry(const std::string& program, const KivoUtils::CryptUtils::OCEKey& key,
                     KivoUtils::SignedMember& entry, std::string& why,
                     KivoUtils::SignatureList* signatureList = nullptr, std::string* mediaFolder = nullptr) {
  std::string media = program;
  std::string listWhy;
  for (int level = 0; level < kMaxMediaLevels; ++level) {
    const size_t slash = media.rfind('/');
    if (slash == std::string::npos || slash == 0) break;
    media.erase(slash);
    const std::string list = media + kSignatureList;
    struct stat st {};
    if (::lstat(list.c_str(), &st) != 0) continue;
    KivoUtils::SignatureList signatures;
    if (!KivoUtils::MemberContent::ReadList(list, key, signatures, listWhy)) continue;
    const auto found = signatures.members.find(program.substr(media.size() + 1));
    if (found == signatures.members.end()) {
      listWhy = "the signature list " + list + " does not name it";
      continue;
    }
    entry = found->second;
    if (mediaFolder != nullptr) *mediaFolder = media;
    if (signatureList != nullptr) *signatureList = std::move(signatures);
    return true;
  }
  why = listWhy.empty() ? "it lies in no media of the suite's maker" : listWhy;
  return false;
}

// The key of the maker's signature lists, for the time of one check.
class MakerKey {
 public:
  MakerKey() {
    std::string keyText;
    FW::getMetadataPublicKey(keyText);
    makeVerificationKey(key_, keyText, false);
  }
  ~MakerKey() { clearVerificationKey(key_); }
  MakerKey(const MakerKey&) = delete;
  MakerKey& operator=(const MakerKey&) = delete;
  const KivoUtils::CryptUtils::OCEKey& get() const { return key_; }

 private:
  KivoUtils::CryptUtils::OCEKey key_{};
};

std::string SignatureFailure(int result) {
  return result == 4 ? std::string("it cannot be read")
                     : "it does not match its signature (" + std::to_string(result) + ")";
}

// Whether the program open at `fd` (`size` bytes when it was opened), at the resolved path
// `program`, is one the maker signed; `entry` receives its entry. Nothing of it is copied here: a
// file of another size or content than its entry's is refused first. False, with `why`, when not.
// With `list` and `mediaFolder`, the signature list that names it and the folder it lies in.
bool CheckSignedProgram(int fd, uint64_t size, const std::string& program, const KivoUtils::CryptUtils::OCEKey& key,
                        KivoUtils::SignedMember& entry, std::string& why, KivoUtils::SignatureList* list = nullptr,
                        std::string* mediaFolder = nullptr) {
  if (!FindSignedEntry(program, key, entry, why, list, mediaFolder)) return false;
  if (entry.contentSignature.empty()) {
    why = "its entry in the signature list has no content signature";
    return false;
  }
  if (size > WorkFlowHelper::kMaxOtherVendorInstallerBytes) {
    why = "it is larger than an installer may be (" + std::to_string(size) + " bytes)";
    return false;
  }
  const int result = KivoUtils::MemberContent::Verify(fd, entry, key, size);
  if (result != 0) {
    why = SignatureFailure(result);
    return false;
  }
  return true;
}

using kivo::platform::UniqueFd;

// Whether everything in the folder at the resolved path `folder` (`depth` levels below the program's
// own) is root's alone, as the trusted-file test has it: folders and files of a trusted owner that
// neither group nor others may write, links whose end is a trusted file, nothing else. Bounded as a
// copy of the folder is; false, with `why`, at the first entry that is not, or past a bound.
bool RootsAloneBeside(const std::string& folder, int depth, uint64_t& entries, std::string& why) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  DIR* dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
  if (dir == nullptr) {
    if (fd >= 0) ::close(fd);
    why = folder + " cannot be listed";
    return false;
  }
  const std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
  while (const dirent* item = ::readdir(dir)) {
    const std::string name = item->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = folder + "/" + name;
    if (++entries > WorkFlowHelper::kMaxOtherVendorFolderEntries) {
      why = "its folder holds more than " + std::to_string(WorkFlowHelper::kMaxOtherVendorFolderEntries) +
            " files and folders";
      return false;
    }
    struct stat st {};
    if (::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      why = path + " changed while it was looked at";
      return false;
    }
    if (S_ISLNK(st.st_mode)) {
      char end[PATH_MAX];
      if (::realpath(path.c_str(), end) == nullptr || !kivo::platform::OpenTrustedFile(end).ok()) {
        why = path + " beside it leads to a file others may change";
        return false;
      }
      continue;
    }
    if ((!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) || !kivo::platform::IsTrustedOwner(st.st_uid) ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      why = path + " beside it is not root's alone";
      return false;
    }
    if (S_ISDIR(st.st_mode)) {
      if (depth + 1 > WorkFlowHelper::kMaxOtherVendorFolderDepth) {
        why = "its folder is nested deeper than " + std::to_string(WorkFlowHelper::kMaxOtherVendorFolderDepth) +
              " levels";
        return false;
      }
      if (!RootsAloneBeside(path, depth + 1, entries, why)) return false;
    }
  }
  return true;
}

// What a walk of an installer's folder has met so far.
struct FolderTally {
  uint64_t entries = 0;
  uint64_t bytes = 0;
};

// A private copy of the folder of another vendor's installer that the suite's maker signed, for
// running the installer as root where it cannot run in place.
class SignedInstallerCopy {
 public:
  SignedInstallerCopy() = default;
  ~SignedInstallerCopy() {
    if (folderFd_ >= 0) ::close(folderFd_);
    // Root's alone (0700): only the run's own programs put anything there, and links are removed,
    // never followed.
    if (!folder_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(folder_, ignored);
    }
  }
  SignedInstallerCopy(const SignedInstallerCopy&) = delete;
  SignedInstallerCopy& operator=(const SignedInstallerCopy&) = delete;

  // Copies the folder of the program at the absolute `path` into a new private folder and checks the
  // copy of the program. False, with `why`, when the program is no file the maker signed, when its
  // folder is over the bounds (or the copy cannot be made), or when `stop` (asked with `context`
  // between files and between blocks of the copy) ended the copy (stopped() then true).
  bool make(const std::string& path, bool (*stop)(void*), void* context, std::string& why) {
    const size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? std::string() : path.substr(slash + 1);
    if (path.empty() || path.front() != '/' || name.empty() || name == "." || name == "..") {
      why = "it is not the absolute path of a file";
      return false;
    }
    // The links of its folders are resolved once; its own name is never followed.
    char resolved[PATH_MAX];
    if (::realpath(slash == 0 ? "/" : path.substr(0, slash).c_str(), resolved) == nullptr) {
      why = "its folder cannot be resolved";
      return false;
    }
    const std::string folder = resolved;
    const UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    const UniqueFd in(dir.get() >= 0
                          ? ::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)
                          : -1);
    struct stat st {};
    if (in.get() < 0 || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
      why = "it is not a regular file (a link is not followed)";
      return false;
    }
    stop_ = stop;
    stopContext_ = context;
    program_ = (folder == "/" ? "" : folder) + "/" + name;
    programName_ = name;
    programSize_ = static_cast<uint64_t>(st.st_size);
    const MakerKey key;
    key_ = &key.get();
    KivoUtils::SignedMember entry;
    if (!CheckSignedProgram(in.get(), programSize_, program_, key.get(), entry, why, &signatures_, &media_))
      return false;
    source_ = folder == "/" ? "" : folder;
    // Counted before anything is copied: a folder over the bounds is refused as it is.
    FolderTally counted{1, programSize_};
    if (!walk(dir.get(), -1, 0, "", counted, why)) return false;
    if (!makeFolder(why) || !copyProgram(in.get(), why)) return false;
    FolderTally copied{1, programSize_};
    if (!walk(dir.get(), folderFd_, 0, "", copied, why)) return false;
    const UniqueFd copy(::openat(folderFd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    const int result = copy.get() >= 0 ? KivoUtils::MemberContent::Verify(copy.get(), entry, key.get()) : 4;
    if (result != 0) {
      why = SignatureFailure(result);
      return false;
    }
    copy_ = folder_ + "/" + name;
    return true;
  }

  const std::string& path() const { return copy_; }
  bool stopped() const { return stopped_; }

 private:
  bool stopAsked() {
    if (stop_ == nullptr || !stop_(stopContext_)) return false;
    stopped_ = true;
    return true;
  }

  bool makeFolder(std::string& why) {
    std::string folder = kCopyTemplate;
    if (::mkdtemp(folder.data()) == nullptr) {
      why = "no private folder can be made for its copy";
      return false;
    }
    folder_ = folder;
    folderFd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (folderFd_ < 0 || ::fstat(folderFd_, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
      if (folderFd_ < 0) {
        ::rmdir(folder.c_str());
        folder_.clear();
      }
      why = "no private folder can be made for its copy";
      return false;
    }
    return true;
  }

  // The program, from the descriptor that was checked: no more than the bytes checked. Closed before
  // its check: a program still open for writing cannot start.
  bool copyProgram(int in, std::string& why) {
    UniqueFd out(::openat(folderFd_, programName_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
    if (out.get() < 0) {
      why = "it cannot be copied";
      return false;
    }
    const bool copied = KivoUtils::FileUtils::CopyOpenFile(in, out.get(), programSize_, stop_, stopContext_) &&
                        ::fchmod(out.get(), 0700) == 0;
    if (!out.close() || !copied) {
      why = !copied && stopAsked() ? "its copy was stopped at the end of the run" : "it cannot be copied";
      return false;
    }
    return true;
  }

  // Walks the folder open at `from`, `depth` levels below the installer's folder (`relative` its path
  // from there, "" or ending in "/"): adds what it holds to `tally` and refuses it over the bounds;
  // with `to` (not -1) copies it there. The program itself is not walked. False, with `why`, when a
  // bound is passed, the folder changed since it was listed, a copy fails or the end of the run
  // stopped it.
  bool walk(int from, int to, int depth, const std::string& relative, FolderTally& tally, std::string& why) {
    const int listFd = ::fcntl(from, F_DUPFD_CLOEXEC, 0);
    DIR* dir = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (dir == nullptr) {
      if (listFd >= 0) ::close(listFd);
      why = "its folder cannot be listed";
      return false;
    }
    const std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
    // The copy shares its offset with `from`, which an earlier walk may have read to its end.
    ::rewinddir(dir);
    while (const dirent* item = ::readdir(dir)) {
      const std::string name = item->d_name;
      if (name == "." || name == ".." || (depth == 0 && name == programName_)) continue;
      if (to >= 0 && stopAsked()) {
        why = "its copy was stopped at the end of the run";
        return false;
      }
      struct stat st {};
      if (::fstatat(from, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone since it was listed
      if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
        if (to >= 0) {
          Log(kivo::LOG_WARN, "Third party installer %s: %s%s beside it is %s; it is not copied", program_.c_str(),
              relative.c_str(), name.c_str(), S_ISLNK(st.st_mode) ? "a link (not followed)" : "no regular file");
        }
        continue;
      }
      if (++tally.entries > WorkFlowHelper::kMaxOtherVendorFolderEntries) {
        why = "its folder holds more than " + std::to_string(WorkFlowHelper::kMaxOtherVendorFolderEntries) +
              " files and folders";
        return false;
      }
      if (S_ISDIR(st.st_mode)) {
        if (depth + 1 > WorkFlowHelper::kMaxOtherVendorFolderDepth) {
          why = "its folder is nested deeper than " + std::to_string(WorkFlowHelper::kMaxOtherVendorFolderDepth) +
                " levels";
          return false;
        }
        if (!walkFolder(from, to, depth, relative, name, st, tally, why)) return false;
        continue;
      }
      tally.bytes += static_cast<uint64_t>(st.st_size);
      if (tally.bytes > WorkFlowHelper::kMaxOtherVendorFolderBytes) {
        why = "its folder holds more than " + std::to_string(WorkFlowHelper::kMaxOtherVendorFolderBytes) + " bytes";
        return false;
      }
      if (to >= 0 && !copyFile(from, to, relative, name, st, why)) return false;
    }
    return true;
  }

  bool walkFolder(int from, int to, int depth, const std::string& relative, const std::string& name,
                  const struct stat& listed, FolderTally& tally, std::string& why) {
    const UniqueFd sub(::openat(from, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat opened {};
    if (sub.get() < 0 || ::fstat(sub.get(), &opened) != 0 || opened.st_dev != listed.st_dev ||
        opened.st_ino != listed.st_ino) {
      why = "its folder changed while it was copied";
      return false;
    }
    if (to < 0) return walk(sub.get(), -1, depth + 1, relative + name + "/", tally, why);
    if (::mkdirat(to, name.c_str(), 0700) != 0) {
      why = "a folder of its copy cannot be made";
      return false;
    }
    const UniqueFd copy(::openat(to, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (copy.get() < 0) {
      why = "a folder of its copy cannot be made";
      return false;
    }
    if (!walk(sub.get(), copy.get(), depth + 1, relative + name + "/", tally, why)) return false;
    if (::fchmod(copy.get(), opened.st_mode & 0755) != 0) {
      why = "a folder of its copy cannot be made";
      return false;
    }
    return true;
  }

  // One file beside the program: the regular file that was listed, no more than its listed size. Its
  // copy is kept only when the signature list that names the program names it too and its bytes
  // match their signature; else it is left out (logged).
  bool copyFile(int from, int to, const std::string& relative, const std::string& name, const struct stat& listed,
                std::string& why) {
    const UniqueFd in(::openat(from, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat opened {};
    if (in.get() < 0 || ::fstat(in.get(), &opened) != 0 || !S_ISREG(opened.st_mode) ||
        opened.st_dev != listed.st_dev || opened.st_ino != listed.st_ino) {
      why = "its folder changed while it was copied";
      return false;
    }
    UniqueFd out(::openat(to, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0) {
      why = "a file of its folder cannot be copied";
      return false;
    }
    const bool copied = KivoUtils::FileUtils::CopyOpenFile(in.get(), out.get(), static_cast<uint64_t>(listed.st_size),
                                                           stop_, stopContext_) &&
                        ::fchmod(out.get(), opened.st_mode & 0755) == 0;
    if (!out.close() || !copied) {
      why = !copied && stopAsked() ? "its copy was stopped at the end of the run"
                                   : "a file of its folder cannot be copied";
      return false;
    }
    const std::string member = (source_ + "/" + relative + name).substr(media_.size() + 1);
    const auto signedEntry = signatures_.members.find(member);
    std::string unsignedWhy;
    if (signedEntry == signatures_.members.end() || signedEntry->second.contentSignature.empty()) {
      unsignedWhy = "is not in the maker's signature list";
    } else {
      const UniqueFd copy(::openat(to, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      const int result = copy.get() >= 0 ? KivoUtils::MemberContent::Verify(copy.get(), signedEntry->second, *key_) : 4;
      if (result == 4) unsignedWhy = "cannot be read";
      else if (result != 0) unsignedWhy = "does not match its signature (" + std::to_string(result) + ")";
    }
    if (!unsignedWhy.empty()) {
      if (::unlinkat(to, name.c_str(), 0) != 0) {
        why = "a file of its folder cannot be left out of its copy";
        return false;
      }
      Log(kivo::LOG_WARN, "Third party installer %s: %s%s beside it %s; it is not copied", program_.c_str(),
          relative.c_str(), name.c_str(), unsignedWhy.c_str());
    }
    return true;
  }

  std::string folder_, copy_, program_, programName_;
  std::string source_, media_;  // the program's folder and the media it lies in, links resolved
  KivoUtils::SignatureList signatures_;  // the media's signature list
  const KivoUtils::CryptUtils::OCEKey* key_ = nullptr;  // its key, while make() runs
  uint64_t programSize_ = 0;
  int folderFd_ = -1;
  bool (*stop_)(void*) = nullptr;
  void* stopContext_ = nullptr;
  bool stopped_ = false;
};

// Starts the other vendor's installer and waits for it. It runs with this process's rights: as root
// nothing but a file the suite's maker signed, in place when it is a trusted file of root's, else
// from a private copy of its folder (SignedInstallerCopy); a path where nothing is found is answered
// as the launcher answers it, and nothing starts. A refused program counts as one that did not
// start, and is logged with its path and the reason. `stop` (with `context`) tells when the end of
// the run stops the copy; `copyStopped` is then true.
bool LaunchOtherVendorInstaller(const std::string& path, const std::vector<std::string>& arguments,
                                unsigned long& launcherCode, unsigned long& exitCode, int& reserved,
                                bool& endedBySignal, KivoUtils::ProcessWatch& watch, bool (*stop)(void*),
                                void* context, bool& copyStopped) {
  endedBySignal = false;
  copyStopped = false;
  if (::geteuid() != 0) {
    return ProcessUtils::LaunchProcess(path, arguments, launcherCode, true, exitCode, false, reserved, nullptr,
                                       &endedBySignal, &watch);
  }
  // A program put at the path after this look would be one nobody checked: nothing starts.
  struct stat st {};
  if (path.empty()) {
    launcherCode = ProcessUtils::kLaunchEmptyPath;
    return false;
  }
  if (::lstat(path.c_str(), &st) != 0) {
    launcherCode = ProcessUtils::kLaunchNoSuchPath;
    return false;
  }
  std::string why;
  std::string inPlace;  // the resolved path of a program that runs where it is
  std::string untrusted;
  {
    const kivo::platform::TrustedFile trusted = kivo::platform::OpenTrustedFile(path);
    if (trusted.ok()) {
      const MakerKey key;
      KivoUtils::SignedMember entry;
      struct stat opened {};
      if (::fstat(trusted.fd(), &opened) != 0 ||
          !CheckSignedProgram(trusted.fd(), static_cast<uint64_t>(opened.st_size), trusted.path(), key.get(), entry,
                              why)) {
        if (why.empty()) why = "it cannot be read";
        Log(kLogLevelError, "Third party installer %s is refused: %s", path.c_str(), why.c_str());
        launcherCode = ProcessUtils::kLaunchUntrusted;
        return false;
      }
      const std::string& resolved = trusted.path();
      uint64_t entries = 0;
      if (RootsAloneBeside(resolved.substr(0, resolved.rfind('/')), 0, entries, untrusted)) inPlace = resolved;
    } else {
      untrusted = trusted.reason();
    }
  }
  if (!inPlace.empty()) {
    Log(kivo::LOG_INFO, "Third party installer %s runs in place: it and every folder above it are root's alone",
        path.c_str());
    return ProcessUtils::LaunchTrustedProcess(inPlace, arguments, launcherCode, true, exitCode, nullptr, {},
                                              &endedBySignal, &watch);
  }
  Log(kivo::LOG_INFO, "Third party installer %s runs from a private copy of its folder: %s", path.c_str(),
      untrusted.c_str());
  SignedInstallerCopy copy;
  if (!copy.make(path, stop, context, why)) {
    Log(kLogLevelError, "Third party installer %s is refused: %s", path.c_str(), why.c_str());
    launcherCode = ProcessUtils::kLaunchUntrusted;
    copyStopped = copy.stopped();
    return false;
  }
  return ProcessUtils::LaunchTrustedProcess(copy.path(), arguments, launcherCode, true, exitCode, nullptr, {},
                                            &endedBySignal, &watch);
}

}  // namespace

bool WorkFlowHelper::isThirdPartyInstallSuccess(unsigned long exitCode, bool endedBySignal,
                                                const std::vector<std::string>& successExitCodes) {
  // A program that a signal ended did not finish: the number it is reported with is not an exit code.
  if (endedBySignal) return false;
  if (successExitCodes.empty()) return true;
  // A process reports the low eight bits of the code it exits with: a listed 3010 is what a program
  // that calls exit(3010) ends with here (194).
  for (const std::string& entry : successExitCodes) {
    const uint64_t code = static_cast<uint64_t>(StringUtils::NativeStringToLong(entry));
    if ((code & 0xFF) == exitCode) return true;
  }
  return false;
}

void WorkFlowHelper::installThirdPartyProductThread(const std::string& data) {
  setOtherVendorStopped(false);
  KivoUtils::XMLParser1 parser;
  if (data.empty() || !parser.initWithXMLString(data)) {
    failThirdParty("thirdPartyInstallError", 1);
    return;
  }
  const std::string path = Value(parser, "path");
  std::vector<std::string> arguments = Split(Value(parser, "arguments"));
  const std::vector<std::string> successExitCodes = Split(Value(parser, "successExitCodes"));
  std::string installLocation = Value(parser, "installLocation");

  FWProperty tokens;
  tokens.setCaseInsensitive(true);
  tokens.set("installLanguage", Value(parser, "installLanguage"));
  if (installLocation.empty()) {
    const std::string platform = Value(parser, "platform");
    FW::initializeFolderTokens(tokens, platform.find("64") == std::string::npos);
    std::string folder = Value(parser, "defaultInstallDir");
    if (folder.empty()) folder = "[ZubroProgramFiles]";
    tokens.expandTokens(folder);  // a failed expansion still gives the folder
    installLocation = folder;
  }
  tokens.set("installDir", installLocation);
  for (std::string& argument : arguments) tokens.expandTokens(argument);

  unsigned long launcherCode = 0, exitCode = 0;
  bool endedBySignal = false;
  int reserved = 0;
  OtherVendorRun run;
  run.install = true;
  if (!beginOtherVendorRun(run)) return;  // the run has ended: nothing starts, nobody waits
  struct Stop {
    WorkFlowHelper* helper;
    OtherVendorRun* run;
  } stop{this, &run};
  auto stopped = [](void* context) {
    const Stop* s = static_cast<const Stop*>(context);
    return s->helper->isOtherVendorRunEnded(*s->run);
  };
  bool copyStopped = false;
  const bool launched = LaunchOtherVendorInstaller(path, arguments, launcherCode, exitCode, reserved, endedBySignal,
                                                  run.watch, stopped, &stop, copyStopped);
  // A copy that the end of the run stopped counts as a stopped installer.
  if (endOtherVendorRun(run) && (launched || copyStopped)) {
    // Stopped by the end of the run: no answer of its own.
    setOtherVendorStopped(true);
    Log(kivo::LOG_WARN, "Third party installer %s was stopped at the end of the run", path.c_str());
    return;
  }
  if (!launched) {
    Log(kLogLevelError, "Failed to execute third party installer %s with return code %lu", path.c_str(),
        launcherCode);
    failThirdParty("thirdPartyInstallError", AnswerCode(launcherCode));
    return;
  }
  if (!isThirdPartyInstallSuccess(exitCode, endedBySignal, successExitCodes)) {
    Log(kLogLevelError, "Third party installer %s failed with exit code %lu", path.c_str(), exitCode);
    failThirdParty("thirdPartyInstallError", static_cast<int32_t>(exitCode));
    return;
  }
  postMessage(MessageGateway::kTargetPeer, "thirdPartyInstallComplete", "");
}

void WorkFlowHelper::launchThirdPartyProductThread(const std::string& data) {
  setOtherVendorStopped(false);
  KivoUtils::XMLParser1 parser;
  if (data.empty() || !parser.initWithXMLString(data)) {
    failThirdParty("thirdPartyLaunchError", 1);
    return;
  }
  const std::string path = Value(parser, "path");
  const std::vector<std::string> arguments = Split(Value(parser, "arguments"));  // tokens stay as they are
  unsigned long launcherCode = 0, exitCode = 0;
  OtherVendorRun run;
  if (!beginOtherVendorRun(run)) return;  // the run has ended: nothing starts, nobody waits
  // The product runs with every id of the console user, so that it cannot take the helper's rights back.
  const bool launched = ProcessUtils::LaunchProcessDeElevated(path, arguments, launcherCode, true, exitCode, false,
                                                              nullptr, nullptr, &run.watch);
  // The run ended: the product runs on and nobody waits for its end. One that did not start is
  // answered as always.
  if (endOtherVendorRun(run) && launched) return;
  if (!launched) {
    Log(kLogLevelError, "Failed to launch third party product %s with return code %lu", path.c_str(),
        launcherCode);
    failThirdParty("thirdPartyLaunchError", AnswerCode(launcherCode));
    return;
  }
  postMessage(MessageGateway::kTargetPeer, "thirdPartyLaunchComplete", "");
}

void WorkFlowHelper::setOtherVendorStopped(bool stopped) {
  std::lock_guard<std::mutex> lock(stateMutex);
  otherVendorStopped = stopped;
}

bool WorkFlowHelper::isOtherVendorStopped() {
  std::lock_guard<std::mutex> lock(stateMutex);
  return otherVendorStopped;
}

void WorkFlowHelper::failThirdParty(const std::string& answerName, int32_t code) {
  setOtherVendorStopped(true);
  std::string data;
  FWBSUtils::createErrorMessageData(data, code, false, "", "");
  postMessage(MessageGateway::kTargetPeer, answerName, data);
}
