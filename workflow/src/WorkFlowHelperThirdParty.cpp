// The helper's other-vendors workers: an installer of another maker run with the helper's rights (as
// root only a file the suite's maker signed in its media, always from a private copy of what its
// media's signature list names) and judged by its exit code, and the installed product launched as
// the console user.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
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
#include "platform/ReachWithoutAsking.h"
#include "platform/UniqueFd.h"
#include "platform/UserServedMount.h"
#include "platform/XmlText.h"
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
// installer's signed member files. A list of the current format also signs whether each file is a
// program ("MemberProgram"): the program must be signed as one. The program is opened without
// following a link in its name. A file larger than WorkFlowHelper::kMaxOtherVendorInstallerBytes is
// refused at once; else the open file's bytes, no more than its size when opened, are checked.
//
// Where it runs. An installer may read files of its media relative to itself (a launcher script:
// its payload beside it, "../common/env.sh"), so what root reads that way must be what the maker
// signed too. The owners and modes of the media cannot tell: they are whatever the maker of its
// filesystem wrote, and any user can make an image whose every entry says root's and have it
// attached read-only below a folder of root's. So as root the installer always runs from a private
// copy of its media (SignedInstallerCopy) that holds only what the signature list names:
// - the copy is a new folder of root's (mode 0700) named after the helper's process, in root's
//   folder of copies (WorkFlowHelper::kOtherVendorCopyFolder unless set), whose every folder up to
//   "/" is root's and writable by neither group nor others (so no sticky folder such as /tmp);
// - it keeps the media's layout from the folder of its signature list, so that the program's
//   relative paths into its media lead into the copy, and holds the program (mode 0755), copied
//   from the descriptor that was checked, no more than the bytes checked; every other file that the
//   list names, from a descriptor opened without following a link, checked to be the regular file
//   that was listed, of its signed size when the list gives one, no more than that size, and kept
//   only when its copied bytes match their signature; and the folders on their paths (mode 0755).
//   The files the list marks as programs (an exec bit when they were signed) get mode 0755, the
//   others 0644: nothing else, no folder the list names no file in, no mode of the media's. A list
//   of the earlier format marks no program and gives no size: its files are 0644, and each is
//   checked against its signature before any byte of it is written;
// - the media is walked once, before anything is copied (MediaWalk, the one place of the walk's
//   rules and bounds). A file the list does not name is judged by its name: nothing of it is read.
//   Links (wherever they lead) and special files are neither followed nor copied. What is left out
//   is logged once, as a summary;
// - the space the files to copy take (their listed sizes, in whole blocks) is compared with the
//   free space of the folder of copies before anything is written: a shortfall refuses the run and
//   is named;
// - the end of the run stops the copy between two blocks; the copy of the program is checked again;
//   the copy is removed after the run, and one whose helper is gone (a killed helper's) by the next
//   run that makes a copy in the same folder.
// What starts is the checked descriptor of a trusted file (LaunchTrustedProcess), so nobody can
// change the bytes between the check and the start, nor while the program runs.
//
// Root never waits on a user's process. A filesystem that a user's process serves (FUSE) answers
// every request, a name looked up as a read, when its server wants to, or never: root asks it
// nothing. Every item of the media, and every folder from "/" down to it, is reached from a folder
// that was judged, looked at without asking its filesystem (platform::LookWithoutAsking), and opened
// only once the kernel is known to serve its mount (platform::ReachWithoutAsking): a media on such a
// filesystem, or holding one, is refused before anything of it is asked.

constexpr const char* kSignatureList = "/resources/AppInfo.json";
constexpr const char* kSignatureListMember = "resources/AppInfo.json";  // the list, below its media
constexpr int kMaxMediaLevels = 64;  // folders above the program in which its media may lie
constexpr size_t kLeftOutNamesLogged = 5;  // entries the summary of what a copy left out names
// Modes of what a copy holds: root's choice, never the media's.
constexpr mode_t kCopiedFileMode = 0644;
constexpr mode_t kCopiedProgramMode = 0755;  // the program the run starts, and the files signed as programs
constexpr mode_t kCopiedFolderMode = 0755;

using kivo::platform::UniqueFd;

// ---- Reaching a media without asking a user's process ----

// Every item of a media, and every folder on the way to it, is reached through one
// ReachWithoutAsking (platform/ReachWithoutAsking.h): looked at without asking its filesystem, and
// opened only once the kernel is known to serve its mount.
using kivo::platform::ReachedFolder;
using kivo::platform::ReachFolder;
using kivo::platform::ReachWithoutAsking;

// The entry of the program at `program` (its folders' links resolved) in the signature list of the
// media it lies in, its folders from "/" in `chain`: the nearest folder above it whose list
// ("resources/AppInfo.json", reached through `reach`, no link followed) verifies with `key` and
// names the program's path below that folder (with `signatureList` and `mediaLevel`, when given,
// that list and the folder's place in `chain`). False, with `why`, when there is none, or when a
// folder it would look in may not be asked.
bool FindSignedEntry(const std::string& program, const std::vector<ReachedFolder>& chain, ReachWithoutAsking& reach,
                     const KivoUtils::CryptUtils::OCEKey& key, KivoUtils::SignedMember& entry, std::string& why,
                     KivoUtils::SignatureList* signatureList = nullptr, size_t* mediaLevel = nullptr) {
  using Opened = ReachWithoutAsking::Opened;
  std::string listWhy;
  // "/" itself is no media.
  for (size_t level = chain.size() - 1, looked = 0; level >= 1 && looked < kMaxMediaLevels; --level, ++looked) {
    const std::string& media = chain[level].path;
    const std::string list = media + kSignatureList;
    UniqueFd resources, listItem;
    struct stat st {};
    Opened opened = reach.openPath(chain[level].fd.get(), "resources", media + "/resources", resources, st, why);
    if (opened == Opened::Yes && S_ISDIR(st.st_mode)) {
      opened = reach.openPath(resources.get(), "AppInfo.json", list, listItem, st, why);
    } else if (opened == Opened::Yes) {
      opened = Opened::Missing;
    }
    if (opened == Opened::Refused) return false;
    if (opened == Opened::Missing) continue;
    const UniqueFd listFd(ReachWithoutAsking::openForReading(listItem, st, false));
    KivoUtils::SignatureList signatures;
    if (listFd.get() < 0) {
      listWhy = "the signature list " + list + " cannot be read";
      continue;
    }
    if (!KivoUtils::MemberContent::ReadList(listFd.get(), list, key, signatures, listWhy)) continue;
    const auto found = signatures.members.find(program.substr(media.size() + 1));
    if (found == signatures.members.end()) {
      listWhy = "the signature list " + list + " does not name it";
      continue;
    }
    entry = found->second;
    if (mediaLevel != nullptr) *mediaLevel = level;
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

// Why a file of `size` bytes is not the one its entry signs when the entry's list gives its size:
// empty when the sizes agree (or the list gives none).
std::string SizeFailure(const KivoUtils::SignedMember& entry, uint64_t size) {
  if (!entry.sizeListed || entry.size == size) return "";
  return "its size is not its signed size (" + std::to_string(size) + " bytes, signed " + std::to_string(entry.size) +
         ")";
}

// Whether the program open at `fd` (`size` bytes when it was opened) is one the maker signed, its
// entry `entry` found in its media's list: nothing of it is read when its size is not the one its
// entry signs, and nothing of it is copied here. A list of the current format signs which of its
// files are programs: only one signed as a program is started (a file signed as data is refused as a
// file the list does not name is); a list of the earlier format tells no programs. False, with
// `why`, when not.
bool CheckSignedProgram(int fd, uint64_t size, const KivoUtils::SignedMember& entry,
                        const KivoUtils::CryptUtils::OCEKey& key, std::string& why) {
  if (entry.contentSignature.empty()) {
    why = "its entry in the signature list has no content signature";
    return false;
  }
  // An entry of a list of the current format (sizeListed) signs its size and its program mark.
  if (entry.sizeListed && !entry.program) {
    why = "its signature list signs it as a data file, not as a program";
    return false;
  }
  if (size > WorkFlowHelper::kMaxOtherVendorInstallerBytes) {
    why = "it is larger than an installer may be (" + std::to_string(size) + " bytes)";
    return false;
  }
  why = SizeFailure(entry, size);
  if (!why.empty()) return false;
  const int result = KivoUtils::MemberContent::Verify(fd, entry, key, size);
  if (result != 0) {
    why = SignatureFailure(result);
    return false;
  }
  return true;
}

// Lists the folder open at `folder` (which stays open) from its start.
std::unique_ptr<DIR, int (*)(DIR*)> ListFolder(int folder) {
  const int listFd = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
  DIR* dir = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
  if (dir == nullptr && listFd >= 0) ::close(listFd);
  // The copy shares its offset with `folder`, which an earlier listing may have read to its end.
  if (dir != nullptr) ::rewinddir(dir);
  return {dir, ::closedir};
}

// ---- The walk of a media ----

// One entry of a media as its walk meets it: looked at without following a link.
struct MediaEntry {
  enum class Kind { Folder, File, Link, Special };
  Kind kind;
  const std::string& path;  // below the media folder
  const struct stat& st;
};

// Hands every entry below the media folder open at `media` to `visit` (a folder before what it
// holds), walking through descriptors. Every rule of a walk of a media is here:
// - every entry counts, whatever it is (folders, files, links, special files, and the program and
//   the signature list themselves): a media of kMaxOtherVendorFolderEntries entries is walked, one
//   of more is refused;
// - a folder more than kMaxOtherVendorFolderDepth levels below the media is refused (an entry of
//   the media folder itself lies one level below it);
// - a link is never followed and a special file never opened: each is handed over as what it is;
// - every entry is looked at without asking its filesystem, and a media that holds a filesystem
//   which a user's process serves (a mount below the media folder) is refused before anything of
//   that filesystem is asked (ReachWithoutAsking);
// - a folder is entered only when it is still the folder that was listed.
// False, with `why`, past a bound, when the media changed while it was walked, or when `visit`
// answers false (and says why).
class MediaWalk {
 public:
  using Visit = std::function<bool(const MediaEntry& entry, std::string& why)>;

  // `mediaPath` names the media folder in what is said of its entries.
  MediaWalk(ReachWithoutAsking& reach, std::string mediaPath, Visit visit)
      : reach_(reach), mediaPath_(std::move(mediaPath)), visit_(std::move(visit)) {}
  bool run(int media, std::string& why) {
    entries_ = 0;
    return walk(media, 1, "", why);
  }

 private:
  bool walk(int folder, int level, const std::string& relative, std::string& why) {
    const auto dir = ListFolder(folder);
    if (!dir) {
      why = "its media cannot be listed";
      return false;
    }
    while (const dirent* item = ::readdir(dir.get())) {
      const std::string name = item->d_name;
      if (name == "." || name == "..") continue;
      if (++entries_ > WorkFlowHelper::kMaxOtherVendorFolderEntries) {
        why = "its media holds more than " + std::to_string(WorkFlowHelper::kMaxOtherVendorFolderEntries) +
              " entries";
        return false;
      }
      const std::string path = relative + name;
      struct stat st {};
      uint64_t mount = 0;
      if (!kivo::platform::LookWithoutAsking(folder, name, st, mount)) continue;  // gone since it was listed
      if (!reach_.mayAsk(mount, st, mediaPath_ + "/" + path, why)) return false;
      using Kind = MediaEntry::Kind;
      const Kind kind = S_ISLNK(st.st_mode)   ? Kind::Link
                        : S_ISDIR(st.st_mode) ? Kind::Folder
                        : S_ISREG(st.st_mode) ? Kind::File
                                              : Kind::Special;
      if (kind == Kind::Folder && level > WorkFlowHelper::kMaxOtherVendorFolderDepth) {
        why = "its media is nested deeper than " + std::to_string(WorkFlowHelper::kMaxOtherVendorFolderDepth) +
              " levels";
        return false;
      }
      if (!visit_(MediaEntry{kind, path, st}, why)) return false;
      if (kind != Kind::Folder) continue;
      std::string refused;
      const UniqueFd sub(reach_.openListed(folder, name, mediaPath_ + "/" + path, st, true, refused));
      if (sub.get() < 0) {
        why = refused.empty() ? "its media changed while it was looked at" : refused;
        return false;
      }
      if (!walk(sub.get(), level + 1, path + "/", why)) return false;
    }
    return true;
  }

  ReachWithoutAsking& reach_;
  std::string mediaPath_;
  Visit visit_;
  uint64_t entries_ = 0;
};

// ---- Root's folder of copies ----

// Opens root's folder of private copies `base` (an absolute path), making it (mode 0700) when it
// is missing. Every folder from "/" down to it is reached without following a link and is root's,
// writable by neither group nor others (a sticky folder such as /tmp counts as one that others may
// write); the folder itself is root's with mode 0700. -1, with `why`, when not.
int OpenCopyBase(const std::string& base, std::string& why) {
  struct stat st {};
  auto rootsAloneFolder = [&st](const UniqueFd& fd) {
    return fd.get() >= 0 && ::fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0 &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  };
  if (base.empty() || base.front() != '/') {
    why = "the folder for private copies " + base + " is not an absolute path";
    return -1;
  }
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
    const bool last = base.find_first_not_of('/', end) == std::string::npos;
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

// The name of a new copy's folder: the helper's process id, then a GUID. The process id tells a
// later run whether the copy's helper is gone.
std::string CopyFolderName() {
  std::string guid;
  KivoUtils::StringUtils::GUIDString(guid);
  return std::to_string(::getpid()) + "-" + guid;
}

// The process id a copy's folder is named after (CopyFolderName), or 0 for any other name.
pid_t CopyFolderProcess(const std::string& name) {
  const size_t dash = name.find('-');
  if (dash == 0 || dash == std::string::npos || dash > 9 ||
      name.find_first_not_of("0123456789") != dash) {
    return 0;
  }
  return static_cast<pid_t>(std::stol(name.substr(0, dash)));
}

// Removes from root's folder of copies (open at `base`, at `basePath`) every copy whose helper is
// gone: a folder of root's named after a process (CopyFolderName) that no longer exists. Nothing else
// is touched (a link, a file, a folder of another name or owner), and nothing is followed.
void RemoveLeftOverCopies(int base, const std::string& basePath) {
  std::vector<std::string> leftOver;
  {
    const auto dir = ListFolder(base);
    if (!dir) return;
    while (const dirent* item = ::readdir(dir.get())) {
      const std::string name = item->d_name;
      const pid_t process = CopyFolderProcess(name);
      struct stat st {};
      if (process <= 0 || process == ::getpid() ||
          ::fstatat(base, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
          st.st_uid != ::geteuid()) {
        continue;
      }
      if (::kill(process, 0) != 0 && errno == ESRCH) leftOver.push_back(name);
    }
  }
  for (const std::string& name : leftOver) {
    const std::string folder = basePath + "/" + name;
    if (KivoUtils::FileUtils::DeleteDirectoryAtPath(folder, true, false, nullptr, false, false)) {
      Log(kivo::LOG_INFO, "Removed the copy %s that a helper which is gone left", folder.c_str());
    }
  }
}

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

// A private copy of the media of another vendor's installer that the suite's maker signed, from
// which root runs the installer.
class SignedInstallerCopy {
 public:
  SignedInstallerCopy() = default;
  ~SignedInstallerCopy() {
    if (folderFd_ >= 0) ::close(folderFd_);
    // Root's alone (0700), below folders that only root may write: only the run's own programs put
    // anything there, and links are removed, never followed.
    if (!folder_.empty()) KivoUtils::FileUtils::DeleteDirectoryAtPath(folder_, true, false, nullptr, false, false);
  }
  SignedInstallerCopy(const SignedInstallerCopy&) = delete;
  SignedInstallerCopy& operator=(const SignedInstallerCopy&) = delete;

  // Copies the media of the program at the absolute `path` into a new private folder in root's
  // folder of copies `base` and checks the copy of the program. False, with `why`, when nothing is
  // at `path` (missing() then true, and `why` empty), when the program is no file the maker signed,
  // when its media is over the bounds or lies on (or holds) a filesystem that a user's process
  // serves, when the copy does not fit in the free space of `base` (`detail` then names the
  // shortfall, as an error parameter document), when the copy cannot be made, or when `stop` (asked
  // with `context` between files and between blocks of the copy) ended the copy (stopped() then true).
  bool make(const std::string& path, const std::string& base, bool (*stop)(void*), void* context, std::string& why,
            std::string& detail) {
    using Opened = ReachWithoutAsking::Opened;
    const size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? std::string() : path.substr(slash + 1);
    if (path.empty() || path.front() != '/' || name.empty() || name == "." || name == "..") {
      why = "it is not the absolute path of a file";
      return false;
    }
    // The links of its folders are followed once, from "/"; its own name is never followed.
    std::vector<ReachedFolder> chain;
    Opened reached = ReachFolder(slash == 0 ? "/" : path.substr(0, slash), reach_, chain, why);
    UniqueFd item;
    struct stat st {};
    if (reached == Opened::Yes) {
      const std::string& folder = chain.back().path;
      program_ = (folder == "/" ? "" : folder) + "/" + name;
      reached = reach_.openPath(chain.back().fd.get(), name, program_, item, st, why);
    }
    if (reached != Opened::Yes) {
      missing_ = reached == Opened::Missing;
      return false;
    }
    const UniqueFd in(ReachWithoutAsking::openForReading(item, st, false));
    if (in.get() < 0 || ::fstat(in.get(), &st) != 0) {
      why = "it is not a regular file (a link is not followed)";
      return false;
    }
    stop_ = stop;
    stopContext_ = context;
    programSize_ = static_cast<uint64_t>(st.st_size);
    const MakerKey key;
    key_ = &key.get();
    KivoUtils::SignedMember entry;
    size_t mediaLevel = 0;
    if (!FindSignedEntry(program_, chain, reach_, key.get(), entry, why, &signatures_, &mediaLevel) ||
        !CheckSignedProgram(in.get(), programSize_, entry, key.get(), why)) {
      return false;
    }
    media_ = chain[mediaLevel].path;
    member_ = program_.substr(media_.size() + 1);
    const UniqueFd media(ReachWithoutAsking::openForReading(chain[mediaLevel].fd, chain[mediaLevel].st, true));
    if (media.get() < 0) {
      why = "its media cannot be opened without following a link";
      return false;
    }
    // Walked before anything is copied: media over the bounds are refused as they are.
    if (!plan(media.get(), why)) return false;
    const UniqueFd baseFd(OpenCopyBase(base, why));
    if (baseFd.get() < 0) return false;
    RemoveLeftOverCopies(baseFd.get(), base);
    if (!fits(baseFd.get(), base, why, detail) || !makeFolder(baseFd.get(), base, why)) return false;
    const bool copied = copyPlanned(media.get(), base, why, detail);
    if (leftOut_.total() > 0) Log(kivo::LOG_WARN, "%s", leftOut_.summary(program_).c_str());
    if (!copied || !copyProgram(in.get(), base, why, detail)) return false;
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
  bool missing() const { return missing_; }
  bool stopped() const { return stopped_; }

 private:
  // A file of the media that the copy takes: as the walk listed it.
  struct Planned {
    std::string path;  // below the media folder
    dev_t device;
    ino_t inode;
    uint64_t size;
    const KivoUtils::SignedMember* entry;  // in signatures_
  };

  bool stopAsked() {
    if (stop_ == nullptr || !stop_(stopContext_)) return false;
    stopped_ = true;
    return true;
  }

  // Walks the media once: the files its signature list names go into planned_ (the program and the
  // list itself aside: the program is copied from its checked descriptor, and the list is of no use
  // to it); what else it holds, and a file whose size is not the one its list signs, is noted as
  // left out. False, with `why`, past a bound or when the media holds a filesystem that a user's
  // process serves.
  bool plan(int media, std::string& why) {
    uint64_t bytes = programSize_;
    MediaWalk walk(reach_, media_, [&](const MediaEntry& item, std::string& refusal) {
      using Kind = MediaEntry::Kind;
      if (item.kind == Kind::Link) leftOut_.add(leftOut_.links, item.path, "a link");
      if (item.kind == Kind::Special) leftOut_.add(leftOut_.special, item.path, "a special file");
      if (item.kind != Kind::File || item.path == member_ || item.path == kSignatureListMember) return true;
      // Judged by its name before anything of it is read: a file the list does not name is not copied.
      const auto signedEntry = signatures_.members.find(item.path);
      if (signedEntry == signatures_.members.end() || signedEntry->second.contentSignature.empty()) {
        leftOut_.add(leftOut_.unnamed, item.path, "not in its signature list");
        return true;
      }
      const auto size = static_cast<uint64_t>(item.st.st_size);
      // Of another size than the one signed: left out before anything of it is read.
      if (!SizeFailure(signedEntry->second, size).empty()) {
        leftOut_.add(leftOut_.unmatched, item.path, "not its signed size");
        return true;
      }
      bytes += size;
      if (bytes > WorkFlowHelper::kMaxOtherVendorFolderBytes) {
        refusal = "its media holds more than " + std::to_string(WorkFlowHelper::kMaxOtherVendorFolderBytes) +
                  " bytes of signed files";
        return false;
      }
      planned_.push_back({item.path, item.st.st_dev, item.st.st_ino, size, &signedEntry->second});
      return true;
    });
    return walk.run(media, why);
  }

  // Whether the copy fits in the free space of the folder of copies open at `base` (at `basePath`):
  // every file to copy at its listed size and every folder of the copy, each in whole blocks. When
  // not, `why` names the shortfall and `detail` gives it as error parameters.
  bool fits(int base, const std::string& basePath, std::string& why, std::string& detail) {
    struct statvfs volume {};
    if (::fstatvfs(base, &volume) != 0) {
      why = "the free space of " + basePath + " cannot be read";
      return false;
    }
    const uint64_t block = volume.f_frsize > 0 ? volume.f_frsize : volume.f_bsize;
    auto blocks = [block](uint64_t bytes) { return block == 0 ? bytes : (bytes + block - 1) / block * block; };
    std::set<std::string> folders = {""};  // the copy's own folder
    uint64_t needed = blocks(programSize_);
    auto addFolders = [&folders](const std::string& path) {
      for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        folders.insert(path.substr(0, slash));
      }
    };
    addFolders(member_);
    for (const Planned& file : planned_) {
      needed += blocks(file.size);
      addFolders(file.path);
    }
    needed += folders.size() * blocks(1);
    const uint64_t available = static_cast<uint64_t>(volume.f_bavail) * block;
    if (needed <= available) return true;
    const uint64_t shortfall = needed - available;
    why = "its copy needs " + std::to_string(needed) + " bytes in " + basePath + ", which has " +
          std::to_string(available) + " bytes free: " + std::to_string(shortfall) + " bytes more are needed";
    detail = "<errorParam><driveName>" + kivo::platform::XmlEscaped(basePath) + "</driveName><bytesShort>" +
             std::to_string(shortfall) + "</bytesShort></errorParam>";
    return false;
  }

  // A new folder of root's (mode 0700) in root's folder of copies open at `base` (at `basePath`).
  bool makeFolder(int base, const std::string& basePath, std::string& why) {
    const std::string name = CopyFolderName();
    folderFd_ = ::mkdirat(base, name.c_str(), 0700) == 0
                    ? ::openat(base, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                    : -1;
    if (folderFd_ >= 0) folder_ = basePath + "/" + name;
    struct stat st {};
    if (folderFd_ < 0 || ::fstat(folderFd_, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
      why = "no private folder can be made for its copy";
      return false;
    }
    return true;
  }

  // Why a copy into the folder of copies `basePath` failed, `error` being the failed call's errno.
  static std::string CopyFailure(int error, const std::string& what, const std::string& basePath,
                                 std::string& detail) {
    if (error != ENOSPC && error != EDQUOT) return what + " cannot be copied";
    detail = "<errorParam><driveName>" + kivo::platform::XmlEscaped(basePath) + "</driveName></errorParam>";
    return what + " cannot be copied: no space is left in " + basePath;
  }

  // Opens the folder of `path` (below the media) in the copy, making the folders on the way (mode
  // 0755) without following a link. -1 when it cannot.
  int copyFolderOf(const std::string& path) {
    UniqueFd at(::fcntl(folderFd_, F_DUPFD_CLOEXEC, 0));
    size_t start = 0;
    for (size_t slash = path.find('/'); at.get() >= 0 && slash != std::string::npos;
         start = slash + 1, slash = path.find('/', start)) {
      const std::string part = path.substr(start, slash - start);
      const bool made = ::mkdirat(at.get(), part.c_str(), 0700) == 0;
      if (!made && errno != EEXIST) return -1;
      at.reset(::openat(at.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (made && at.get() >= 0 && ::fchmod(at.get(), kCopiedFolderMode) != 0) return -1;
    }
    return at.release();
  }

  // Opens the file `file.path` below the media folder open at `media` through reach_ (no link
  // followed), when it is still the regular file it was listed as. -1 when not (`why` then set when
  // a user's process serves what it would open).
  int openPlanned(int media, const Planned& file, std::string& why) {
    UniqueFd at(::fcntl(media, F_DUPFD_CLOEXEC, 0));
    struct stat st {};
    size_t start = 0;
    for (size_t slash = file.path.find('/'); at.get() >= 0 && slash != std::string::npos;
         start = slash + 1, slash = file.path.find('/', start)) {
      UniqueFd next;
      if (reach_.openPath(at.get(), file.path.substr(start, slash - start), media_ + "/" + file.path.substr(0, slash),
                          next, st, why) != ReachWithoutAsking::Opened::Yes ||
          !S_ISDIR(st.st_mode)) {
        return -1;
      }
      at = std::move(next);
    }
    if (at.get() < 0) return -1;
    struct stat listed {};
    listed.st_dev = file.device;
    listed.st_ino = file.inode;
    return reach_.openListed(at.get(), file.path.substr(start), media_ + "/" + file.path, listed, false, why);
  }

  // Writes `size` bytes at most of the open file `in` to a new file `name` in the copy's folder
  // open at `to`, with `mode`. False, with `why`, when it cannot (or the end of the run stopped it).
  bool copyBytes(int in, uint64_t size, int to, const std::string& name, mode_t mode, const char* what,
                 const std::string& basePath, std::string& why, std::string& detail) {
    UniqueFd out(::openat(to, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0) {
      why = CopyFailure(errno, what, basePath, detail);
      return false;
    }
    bool copied = KivoUtils::FileUtils::CopyOpenFile(in, out.get(), size, stop_, stopContext_) &&
                  ::fchmod(out.get(), mode) == 0;
    int error = copied ? 0 : errno;
    if (!out.close() && copied) {
      copied = false;
      error = errno;
    }
    if (!copied) {
      why = stopAsked() ? "its copy was stopped at the end of the run" : CopyFailure(error, what, basePath, detail);
    }
    return copied;
  }

  // Copies every planned file into the copy at its place in the media, with the mode its entry
  // gives: 0755 for a file signed as a program, else 0644. A file whose size is no longer the planned
  // one is left out before anything of it is read; one whose list gives no size (a list of the
  // earlier format) is checked against its signature before anything of it is written. A copy is
  // kept only when its bytes match their signature; else it is left out.
  bool copyPlanned(int media, const std::string& basePath, std::string& why, std::string& detail) {
    for (const Planned& file : planned_) {
      if (stopAsked()) {
        why = "its copy was stopped at the end of the run";
        return false;
      }
      std::string refused;
      const UniqueFd in(openPlanned(media, file, refused));
      if (in.get() < 0) {
        why = refused.empty() ? "its media changed while it was copied" : refused;
        return false;
      }
      struct stat opened {};
      if (::fstat(in.get(), &opened) != 0 || static_cast<uint64_t>(opened.st_size) != file.size) {
        leftOut_.add(leftOut_.unmatched, file.path, "not its signed size");
        continue;
      }
      if (!file.entry->sizeListed && KivoUtils::MemberContent::Verify(in.get(), *file.entry, *key_, file.size) != 0) {
        leftOut_.add(leftOut_.unmatched, file.path, "does not match its signature");
        continue;
      }
      const UniqueFd to(copyFolderOf(file.path));
      const std::string name = file.path.substr(file.path.rfind('/') + 1);
      if (to.get() < 0) {
        why = CopyFailure(errno, "a folder of its media", basePath, detail);
        return false;
      }
      const mode_t mode = file.entry->program ? kCopiedProgramMode : kCopiedFileMode;
      if (!copyBytes(in.get(), file.size, to.get(), name, mode, "a file of its media", basePath, why, detail)) {
        return false;
      }
      const UniqueFd copy(::openat(to.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      if (copy.get() >= 0 && KivoUtils::MemberContent::Verify(copy.get(), *file.entry, *key_) == 0) continue;
      if (::unlinkat(to.get(), name.c_str(), 0) != 0) {
        why = "a file of its media cannot be left out of its copy";
        return false;
      }
      leftOut_.add(leftOut_.unmatched, file.path, "does not match its signature");
    }
    return true;
  }

  // The program, from the descriptor that was checked: no more than the bytes checked, at its place
  // in the media. Closed before its check: a program still open for writing cannot start.
  bool copyProgram(int in, const std::string& basePath, std::string& why, std::string& detail) {
    const UniqueFd to(copyFolderOf(member_));
    if (to.get() < 0) {
      why = CopyFailure(errno, "it", basePath, detail);
      return false;
    }
    return copyBytes(in, programSize_, to.get(), member_.substr(member_.rfind('/') + 1), kCopiedProgramMode, "it",
                     basePath, why, detail);
  }

  ReachWithoutAsking reach_;  // every item of the media, and every folder on the way to it, is reached through it
  std::string folder_, copy_, program_;
  std::string media_;   // the media the program lies in, links resolved
  std::string member_;  // the program's path below it, as its signature list names it
  KivoUtils::SignatureList signatures_;  // the media's signature list
  std::vector<Planned> planned_;         // the files the copy takes, the program aside
  const KivoUtils::CryptUtils::OCEKey* key_ = nullptr;  // its key, while make() runs
  LeftOut leftOut_;
  uint64_t programSize_ = 0;
  int folderFd_ = -1;
  bool (*stop_)(void*) = nullptr;
  void* stopContext_ = nullptr;
  bool missing_ = false;
  bool stopped_ = false;
};

// Starts the other vendor's installer and waits for it. It runs with this process's rights: as root
// nothing but a file the suite's maker signed, from a private copy of its media in `copyBase`
// (SignedInstallerCopy); a path where nothing is found is answered as the launcher answers it, and
// nothing starts. A refused program counts as one that did not start, and is logged with its path
// and the reason (`detail`, when not empty, the error parameters of the refusal). `stop` (with
// `context`) tells when the end of the run stops the copy; `copyStopped` is then true.
bool LaunchOtherVendorInstaller(const std::string& path, const std::vector<std::string>& arguments,
                                const std::string& copyBase, unsigned long& launcherCode, unsigned long& exitCode,
                                int& reserved, bool& endedBySignal, KivoUtils::ProcessWatch& watch,
                                bool (*stop)(void*), void* context, bool& copyStopped, std::string& detail) {
  endedBySignal = false;
  copyStopped = false;
  if (::geteuid() != 0) {
    return ProcessUtils::LaunchProcess(path, arguments, launcherCode, true, exitCode, false, reserved, nullptr,
                                       &endedBySignal, &watch);
  }
  if (path.empty()) {
    launcherCode = ProcessUtils::kLaunchEmptyPath;
    return false;
  }
  std::string why;
  SignedInstallerCopy copy;
  if (!copy.make(path, copyBase, stop, context, why, detail)) {
    // A program put at the path after this look would be one nobody checked: nothing starts.
    if (copy.missing()) {
      launcherCode = ProcessUtils::kLaunchNoSuchPath;
      return false;
    }
    Log(kLogLevelError, "Third party installer %s is refused: %s", path.c_str(), why.c_str());
    launcherCode = ProcessUtils::kLaunchUntrusted;
    copyStopped = copy.stopped();
    return false;
  }
  Log(kivo::LOG_INFO, "Third party installer %s runs from a private copy of its media: %s", path.c_str(),
      copy.path().c_str());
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
  std::string detail;
  const bool launched = LaunchOtherVendorInstaller(path, arguments, otherVendorCopyFolder(), launcherCode, exitCode,
                                                   reserved, endedBySignal, run.watch, stopped, &stop, copyStopped,
                                                   detail);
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
    failThirdParty("thirdPartyInstallError", AnswerCode(launcherCode), detail);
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

void WorkFlowHelper::setOtherVendorCopyFolder(const std::string& folder) { otherVendorCopyFolderSetting = folder; }

std::string WorkFlowHelper::otherVendorCopyFolder() const {
  return otherVendorCopyFolderSetting.empty() ? std::string(kOtherVendorCopyFolder) : otherVendorCopyFolderSetting;
}

void WorkFlowHelper::setOtherVendorStopped(bool stopped) {
  std::lock_guard<std::mutex> lock(stateMutex);
  otherVendorStopped = stopped;
}

bool WorkFlowHelper::isOtherVendorStopped() {
  std::lock_guard<std::mutex> lock(stateMutex);
  return otherVendorStopped;
}

void WorkFlowHelper::failThirdParty(const std::string& answerName, int32_t code, const std::string& detail) {
  setOtherVendorStopped(true);
  std::string data;
  FWBSUtils::createErrorMessageData(data, code, false, "", detail);
  postMessage(MessageGateway::kTargetPeer, answerName, data);
}
