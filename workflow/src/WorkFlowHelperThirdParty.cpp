// The helper's other-vendors workers: an installer of another maker run with the helper's rights (as
// root only a file the suite's maker signed in its media, in place when root alone can change its
// media, else from a private copy of its media) and judged by its exit code, and the installed
// product launched as the console user.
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
#include "kivo/LogFileUtils.h"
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
// Where it runs. An installer may read files of its media relative to itself (a launcher script:
// its payload beside it, "../common/env.sh"), so it runs where those are:
// - in place, when nobody but root can change anything it may reach so: the program and every
//   folder up to "/" are trusted files of root's (platform/TrustedFile.h), its path leads there
//   through no link, and the media's whole tree is root's alone, with no link and no special file
//   anywhere in it (MediaRootsAlone). A link is never resolved here and followed again by the run:
//   one met anywhere sends the run to the private copy;
// - otherwise from a private copy of its media (SignedInstallerCopy) in a new folder of root's
//   (mode 0700) below WorkFlowHelper::kOtherVendorCopyFolder, whose every folder up to "/" nobody but
//   root may write (no sticky folder such as /tmp either). The copy keeps the media's layout from
//   the folder of its signature list, so that the program's relative paths into its media lead
//   into the copy, and holds nothing else: the program, copied from the descriptor that was
//   checked, no more than the bytes checked; every other file that the signature list names, from a
//   descriptor opened without following a link, checked to be the regular file that was listed, no
//   more than its listed size, and kept only when its copied bytes match their signature. A file
//   the list does not name is judged by its name first: nothing of it is read. Links (wherever they
//   lead) and special files are neither followed nor copied. What is left out is logged once, as
//   a summary. The media is counted before anything of it is copied (every entry counts, links and
//   special files among them): one over WorkFlowHelper::kMaxOtherVendorFolderEntries,
//   kMaxOtherVendorFolderBytes (of the files to copy) or kMaxOtherVendorFolderDepth is refused. The
//   end of the run stops the copy between two blocks. The copy of the program is checked again;
//   the copy is removed after the run.
// Either way what starts is the checked descriptor of a trusted file (LaunchTrustedProcess), so
// nobody can change the bytes between the check and the start, nor while the program runs.

constexpr const char* kSignatureList = "/resources/AppInfo.json";
constexpr const char* kSignatureListMember = "resources/AppInfo.json";  // the list, below its media
constexpr int kMaxMediaLevels = 64;  // folders above the program in which its media may lie
constexpr size_t kLeftOutNamesLogged = 5;  // entries the summary of what a copy left out names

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

// A folder or file that nobody but a trusted owner (root) can change: its owner's, and writable by
// neither group nor others (a sticky folder that others may write is not).
bool RootsAlone(const struct stat& st) {
  return kivo::platform::IsTrustedOwner(st.st_uid) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::string TooManyEntries() {
  return "its media holds more than " + std::to_string(WorkFlowHelper::kMaxOtherVendorFolderEntries) + " entries";
}

std::string TooDeep() {
  return "its media is nested deeper than " + std::to_string(WorkFlowHelper::kMaxOtherVendorFolderDepth) + " levels";
}

// Lists the folder open at `folder` (which stays open) from its start.
std::unique_ptr<DIR, int (*)(DIR*)> ListFolder(int folder) {
  const int listFd = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
  DIR* dir = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
  if (dir == nullptr && listFd >= 0) ::close(listFd);
  // The copy shares its offset with `folder`, which an earlier walk may have read to its end.
  if (dir != nullptr) ::rewinddir(dir);
  return {dir, ::closedir};
}

// Opens the folder `name` in the folder open at `from` without following a link, when it is still
// the folder `listed` was looked at as. -1 when not.
int OpenListedFolder(int from, const std::string& name, const struct stat& listed) {
  UniqueFd sub(::openat(from, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat opened {};
  if (sub.get() < 0 || ::fstat(sub.get(), &opened) != 0 || opened.st_dev != listed.st_dev ||
      opened.st_ino != listed.st_ino) {
    return -1;
  }
  return sub.release();
}

// Whether everything in the media folder open at `folder` (`depth` levels below the media's own,
// `relative` its path from there: "" or ending in "/") is root's alone: folders and regular files
// that RootsAlone, nothing else. A link (wherever it leads) or a special file anywhere means no: a
// link is not looked through. Walked through descriptors, bounded as a copy of the media is; false,
// with `why`, at the first entry that is not, or past a bound.
bool MediaRootsAlone(int folder, int depth, const std::string& relative, uint64_t& entries, std::string& why) {
  const auto dir = ListFolder(folder);
  if (!dir) {
    why = "its media cannot be listed";
    return false;
  }
  while (const dirent* item = ::readdir(dir.get())) {
    const std::string name = item->d_name;
    if (name == "." || name == "..") continue;
    if (++entries > WorkFlowHelper::kMaxOtherVendorFolderEntries) {
      why = TooManyEntries();
      return false;
    }
    const std::string path = relative + name;
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      why = path + " in its media changed while it was looked at";
      return false;
    }
    if (S_ISLNK(st.st_mode)) {
      why = path + " in its media is a link";
      return false;
    }
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
      why = path + " in its media is no regular file";
      return false;
    }
    if (!RootsAlone(st)) {
      why = path + " in its media is not root's alone";
      return false;
    }
    if (!S_ISDIR(st.st_mode)) continue;
    if (depth + 1 > WorkFlowHelper::kMaxOtherVendorFolderDepth) {
      why = TooDeep();
      return false;
    }
    const UniqueFd sub(OpenListedFolder(folder, name, st));
    if (sub.get() < 0) {
      why = path + " in its media changed while it was looked at";
      return false;
    }
    if (!MediaRootsAlone(sub.get(), depth + 1, path + "/", entries, why)) return false;
  }
  return true;
}

// Whether the signed program `program` (the resolved path of a trusted file, asked for at `path`) in
// the media at `media` may run in place: its path met no link, every folder above the media up to
// "/" is root's alone (a sticky folder that others may write, such as /tmp, is not: a program that
// reaches above its media through ".." would find there what another user put), and the media's
// whole tree and the media folder itself are root's alone. False, with `why`, when not.
bool RunsInPlace(const std::string& path, const std::string& program, const std::string& media, std::string& why) {
  if (path != program) {
    why = "its path " + path + " leads to " + program + " through a link";
    return false;
  }
  for (std::string above = media; above != "/";) {
    const size_t slash = above.rfind('/');
    above = slash == 0 || slash == std::string::npos ? "/" : above.substr(0, slash);
    struct stat st {};
    if (::lstat(above.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !RootsAlone(st)) {
      why = "the folder " + above + " above its media is not root's alone";
      return false;
    }
  }
  const UniqueFd folder(kivo::openFolderNoFollow(media));
  struct stat st {};
  if (folder.get() < 0 || ::fstat(folder.get(), &st) != 0) {
    why = "its media " + media + " cannot be opened without following a link";
    return false;
  }
  if (!RootsAlone(st)) {
    why = "its media " + media + " is not root's alone";
    return false;
  }
  uint64_t entries = 0;
  return MediaRootsAlone(folder.get(), 0, "", entries, why);
}

// Opens root's folder of private copies, WorkFlowHelper::kOtherVendorCopyFolder, making it (mode
// 0700) when it is missing. Every folder from "/" down to it is reached without following a link
// and is root's, writable by neither group nor others (a sticky folder such as /tmp counts as one
// that others may write); the folder itself is root's with mode 0700. -1, with `why`, when not.
int OpenCopyBase(std::string& why) {
  const std::string base = WorkFlowHelper::kOtherVendorCopyFolder;
  struct stat st {};
  auto rootsAloneFolder = [&st](const UniqueFd& fd) {
    return fd.get() >= 0 && ::fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0 &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  };
  UniqueFd dir(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!rootsAloneFolder(dir)) {
    why = "the folder / is not root's alone";
    return -1;
  }
  std::string at;
  size_t start = 1;
  while (start < base.size()) {
    size_t end = base.find('/', start);
    if (end == std::string::npos) end = base.size();
    const std::string part = base.substr(start, end - start);
    start = end + 1;
    if (part.empty()) continue;
    at += "/" + part;
    const bool last = end == base.size();
    if (last && ::mkdirat(dir.get(), part.c_str(), 0700) != 0 && errno != EEXIST) {
      why = "the folder " + at + " for private copies cannot be made";
      return -1;
    }
    UniqueFd next(::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!rootsAloneFolder(next) || (last && (st.st_mode & 077) != 0)) {
      why = "the folder " + at + " is not root's alone";
      return -1;
    }
    dir = std::move(next);
  }
  return dir.release();
}

// What a walk of the media has met so far.
struct MediaTally {
  uint64_t entries = 0;
  uint64_t bytes = 0;
};

// What a copy of the media leaves out: how many of each kind, and the first few by name.
struct LeftOut {
  uint64_t links = 0;
  uint64_t special = 0;
  uint64_t unnamed = 0;
  uint64_t unmatched = 0;
  std::vector<std::string> first;

  void add(uint64_t& count, const std::string& item, const char* kind) {
    ++count;
    if (first.size() < kLeftOutNamesLogged) first.push_back(item + " (" + kind + ")");
  }
  uint64_t total() const { return links + special + unnamed + unmatched; }
  // The one line that says what was left out, after `program`.
  std::string summary(const std::string& program) const {
    std::string names;
    for (const std::string& name : first) names += (names.empty() ? "" : ", ") + name;
    if (total() > first.size()) names += ", ...";
    return "Third party installer " + program + ": " + std::to_string(total()) +
           " entries of its media are left out of its copy (links, not followed: " + std::to_string(links) +
           "; special files: " + std::to_string(special) +
           "; files its signature list does not name: " + std::to_string(unnamed) +
           "; files that do not match their signature: " + std::to_string(unmatched) + "), among them " + names;
  }
};

// A private copy of the media of another vendor's installer that the suite's maker signed, for
// running the installer as root where it cannot run in place.
class SignedInstallerCopy {
 public:
  SignedInstallerCopy() = default;
  ~SignedInstallerCopy() {
    if (folderFd_ >= 0) ::close(folderFd_);
    // Root's alone (0700), below folders that only root may write: only the run's own programs put
    // anything there, and links are removed, never followed.
    if (!folder_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(folder_, ignored);
    }
  }
  SignedInstallerCopy(const SignedInstallerCopy&) = delete;
  SignedInstallerCopy& operator=(const SignedInstallerCopy&) = delete;

  // Copies the media of the program at the absolute `path` into a new private folder and checks the
  // copy of the program. False, with `why`, when the program is no file the maker signed, when its
  // media is over the bounds (or the copy cannot be made), or when `stop` (asked with `context`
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
    programSize_ = static_cast<uint64_t>(st.st_size);
    const MakerKey key;
    key_ = &key.get();
    KivoUtils::SignedMember entry;
    if (!CheckSignedProgram(in.get(), programSize_, program_, key.get(), entry, why, &signatures_, &media_))
      return false;
    member_ = program_.substr(media_.size() + 1);
    const UniqueFd media(kivo::openFolderNoFollow(media_));
    if (media.get() < 0) {
      why = "its media cannot be opened without following a link";
      return false;
    }
    // Counted before anything is copied: media over the bounds are refused as they are.
    MediaTally counted{1, programSize_};
    if (!walk(media.get(), -1, 0, "", counted, why)) return false;
    if (!makeFolder(why)) return false;
    MediaTally copied{1, programSize_};
    const bool walked = walk(media.get(), folderFd_, 0, "", copied, why);
    if (leftOut_.total() > 0) Log(kivo::LOG_WARN, "%s", leftOut_.summary(program_).c_str());
    if (!walked || !copyProgram(in.get(), why)) return false;
    const UniqueFd copy(::openat(folderFd_, member_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    const int result = copy.get() >= 0 ? KivoUtils::MemberContent::Verify(copy.get(), entry, key.get()) : 4;
    if (result != 0) {
      why = SignatureFailure(result);
      return false;
    }
    copy_ = folder_ + "/" + member_;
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

  // A new folder of root's (mode 0700) in root's folder of private copies.
  bool makeFolder(std::string& why) {
    const UniqueFd base(OpenCopyBase(why));
    if (base.get() < 0) return false;
    const std::string folder = WorkFlowHelper::createPrivateFolder(WorkFlowHelper::kOtherVendorCopyFolder);
    if (folder.empty()) {
      why = "no private folder can be made for its copy";
      return false;
    }
    folder_ = folder;
    folderFd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (folderFd_ < 0 || ::fstat(folderFd_, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
      why = "no private folder can be made for its copy";
      return false;
    }
    return true;
  }

  // The program, from the descriptor that was checked: no more than the bytes checked, at its place
  // in the media (its folders made when the walk did not make them). Closed before its check: a
  // program still open for writing cannot start.
  bool copyProgram(int in, std::string& why) {
    UniqueFd at(::fcntl(folderFd_, F_DUPFD_CLOEXEC, 0));
    size_t start = 0;
    for (size_t slash = member_.find('/'); at.get() >= 0 && slash != std::string::npos;
         start = slash + 1, slash = member_.find('/', start)) {
      const std::string part = member_.substr(start, slash - start);
      if (::mkdirat(at.get(), part.c_str(), 0700) != 0 && errno != EEXIST) at.reset();
      if (at.get() >= 0) at.reset(::openat(at.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    UniqueFd out(at.get() < 0 ? -1
                              : ::openat(at.get(), member_.substr(start).c_str(),
                                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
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

  // Walks the media folder open at `from`, `depth` levels below the media's own (`relative` its path
  // from there, "" or ending in "/"): adds what it holds to `tally` and refuses it over the bounds;
  // with `to` (not -1) copies what the signature list names there and notes what it leaves out. The
  // program itself and the signature list are not walked. False, with `why`, when a bound is
  // passed, the media changed since it was listed, a copy fails or the end of the run stopped it.
  bool walk(int from, int to, int depth, const std::string& relative, MediaTally& tally, std::string& why) {
    const auto dir = ListFolder(from);
    if (!dir) {
      why = "its media cannot be listed";
      return false;
    }
    while (const dirent* item = ::readdir(dir.get())) {
      const std::string name = item->d_name;
      if (name == "." || name == "..") continue;
      const std::string path = relative + name;
      if (path == member_) continue;  // counted already; copied from its checked descriptor
      if (to >= 0 && stopAsked()) {
        why = "its copy was stopped at the end of the run";
        return false;
      }
      // Every entry counts, whatever it is and whether it is copied or not.
      if (++tally.entries > WorkFlowHelper::kMaxOtherVendorFolderEntries) {
        why = TooManyEntries();
        return false;
      }
      struct stat st {};
      if (::fstatat(from, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone since it was listed
      if (S_ISLNK(st.st_mode)) {
        if (to >= 0) leftOut_.add(leftOut_.links, path, "a link");
        continue;
      }
      if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
        if (to >= 0) leftOut_.add(leftOut_.special, path, "a special file");
        continue;
      }
      if (S_ISDIR(st.st_mode)) {
        if (depth + 1 > WorkFlowHelper::kMaxOtherVendorFolderDepth) {
          why = TooDeep();
          return false;
        }
        if (!walkFolder(from, to, depth, path, name, st, tally, why)) return false;
        continue;
      }
      if (path == kSignatureListMember) continue;  // read and checked already; the program has no use for it
      // Judged by its name before anything of it is read: a file the list does not name is not copied.
      const auto signedEntry = signatures_.members.find(path);
      if (signedEntry == signatures_.members.end() || signedEntry->second.contentSignature.empty()) {
        if (to >= 0) leftOut_.add(leftOut_.unnamed, path, "not in its signature list");
        continue;
      }
      tally.bytes += static_cast<uint64_t>(st.st_size);
      if (tally.bytes > WorkFlowHelper::kMaxOtherVendorFolderBytes) {
        why = "its media holds more than " + std::to_string(WorkFlowHelper::kMaxOtherVendorFolderBytes) +
              " bytes of signed files";
        return false;
      }
      if (to >= 0 && !copyFile(from, to, path, name, st, signedEntry->second, why)) return false;
    }
    return true;
  }

  bool walkFolder(int from, int to, int depth, const std::string& path, const std::string& name,
                  const struct stat& listed, MediaTally& tally, std::string& why) {
    const UniqueFd sub(OpenListedFolder(from, name, listed));
    if (sub.get() < 0) {
      why = "its media changed while it was copied";
      return false;
    }
    if (to < 0) return walk(sub.get(), -1, depth + 1, path + "/", tally, why);
    if (::mkdirat(to, name.c_str(), 0700) != 0) {
      why = "a folder of its copy cannot be made";
      return false;
    }
    const UniqueFd copy(::openat(to, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (copy.get() < 0) {
      why = "a folder of its copy cannot be made";
      return false;
    }
    if (!walk(sub.get(), copy.get(), depth + 1, path + "/", tally, why)) return false;
    if (::fchmod(copy.get(), listed.st_mode & 0755) != 0) {
      why = "a folder of its copy cannot be made";
      return false;
    }
    return true;
  }

  // One file of the media that its signature list names (`signedEntry`): the regular file that was
  // listed, no more than its listed size. Its copy is kept only when its bytes match their
  // signature; else it is left out.
  bool copyFile(int from, int to, const std::string& path, const std::string& name, const struct stat& listed,
                const KivoUtils::SignedMember& signedEntry, std::string& why) {
    const UniqueFd in(::openat(from, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat opened {};
    if (in.get() < 0 || ::fstat(in.get(), &opened) != 0 || !S_ISREG(opened.st_mode) ||
        opened.st_dev != listed.st_dev || opened.st_ino != listed.st_ino) {
      why = "its media changed while it was copied";
      return false;
    }
    UniqueFd out(::openat(to, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0) {
      why = "a file of its media cannot be copied";
      return false;
    }
    const bool copied = KivoUtils::FileUtils::CopyOpenFile(in.get(), out.get(), static_cast<uint64_t>(listed.st_size),
                                                           stop_, stopContext_) &&
                        ::fchmod(out.get(), opened.st_mode & 0755) == 0;
    if (!out.close() || !copied) {
      why = !copied && stopAsked() ? "its copy was stopped at the end of the run"
                                   : "a file of its media cannot be copied";
      return false;
    }
    const UniqueFd copy(::openat(to, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (copy.get() >= 0 && KivoUtils::MemberContent::Verify(copy.get(), signedEntry, *key_) == 0) return true;
    if (::unlinkat(to, name.c_str(), 0) != 0) {
      why = "a file of its media cannot be left out of its copy";
      return false;
    }
    leftOut_.add(leftOut_.unmatched, path, "does not match its signature");
    return true;
  }

  std::string folder_, copy_, program_;
  std::string media_;   // the media the program lies in, links resolved
  std::string member_;  // the program's path below it, as its signature list names it
  KivoUtils::SignatureList signatures_;  // the media's signature list
  const KivoUtils::CryptUtils::OCEKey* key_ = nullptr;  // its key, while make() runs
  LeftOut leftOut_;
  uint64_t programSize_ = 0;
  int folderFd_ = -1;
  bool (*stop_)(void*) = nullptr;
  void* stopContext_ = nullptr;
  bool stopped_ = false;
};

// Starts the other vendor's installer and waits for it. It runs with this process's rights: as root
// nothing but a file the suite's maker signed, in place when nobody but root can change anything
// of its media (RunsInPlace), else from a private copy of its media (SignedInstallerCopy); a path
// where nothing is found is answered as the launcher answers it, and nothing starts. A refused
// program counts as one that did not start, and is logged with its path and the reason. `stop`
// (with `context`) tells when the end of the run stops the copy; `copyStopped` is then true.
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
      std::string media;
      struct stat opened {};
      if (::fstat(trusted.fd(), &opened) != 0 ||
          !CheckSignedProgram(trusted.fd(), static_cast<uint64_t>(opened.st_size), trusted.path(), key.get(), entry,
                              why, nullptr, &media)) {
        if (why.empty()) why = "it cannot be read";
        Log(kLogLevelError, "Third party installer %s is refused: %s", path.c_str(), why.c_str());
        launcherCode = ProcessUtils::kLaunchUntrusted;
        return false;
      }
      if (RunsInPlace(path, trusted.path(), media, untrusted)) inPlace = trusted.path();
    } else {
      untrusted = trusted.reason();
    }
  }
  if (!inPlace.empty()) {
    Log(kivo::LOG_INFO,
        "Third party installer %s runs in place: it, its media and every folder above them are root's alone",
        path.c_str());
    return ProcessUtils::LaunchTrustedProcess(inPlace, arguments, launcherCode, true, exitCode, nullptr, {},
                                              &endedBySignal, &watch);
  }
  Log(kivo::LOG_INFO, "Third party installer %s runs from a private copy of its media: %s", path.c_str(),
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
