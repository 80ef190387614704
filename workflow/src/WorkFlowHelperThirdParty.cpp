// The helper's other-vendors workers: an installer of another maker run with the helper's rights (as
// root only a private copy of a file the suite's maker signed in its media) and judged by its exit
// code, and the installed product launched as the console user.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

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
// file's bytes, no more than its size when opened, are checked first, so that nothing but a file its
// entry signs is ever copied. Then as many bytes are copied from that descriptor into a new folder
// of root's (mode 0700); the end of the run stops the copy between two blocks. The copy is checked
// again and is what runs, so nobody can change the bytes between the check and the start, nor while
// the program runs. The folder is removed after the run.

constexpr const char* kSignatureList = "/resources/AppInfo.json";
constexpr int kMaxMediaLevels = 64;  // folders above the program in which its media may lie
constexpr const char* kCopyTemplate = "/tmp/kivo-vendor-XXXXXX";

// The entry of the program at the resolved path `program` in the signature list of the media it
// lies in: the nearest folder above it whose list verifies with `key` and names the program's path
// below that folder. False, with `why`, when there is none.
bool FindSignedEntry(const std::string& program, const KivoUtils::CryptUtils::OCEKey& key,
                     KivoUtils::SignedMember& entry, std::string& why) {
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
    return true;
  }
  why = listWhy.empty() ? "it lies in no media of the suite's maker" : listWhy;
  return false;
}

// A private copy of another vendor's installer that the suite's maker signed, for running as root.
class SignedInstallerCopy {
 public:
  SignedInstallerCopy() = default;
  ~SignedInstallerCopy() {
    if (folderFd_ >= 0) {
      if (!name_.empty()) ::unlinkat(folderFd_, name_.c_str(), 0);
      ::close(folderFd_);
      ::rmdir(folder_.c_str());
    }
  }
  SignedInstallerCopy(const SignedInstallerCopy&) = delete;
  SignedInstallerCopy& operator=(const SignedInstallerCopy&) = delete;

  // Copies the program at the absolute `path` into a new private folder and checks the copy. False,
  // with `why`, when the program is no file the maker signed (or the copy cannot be made), or when
  // `stop` (asked with `context` between blocks of the copy) ended the copy (stopped() then true).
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
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int in = dir >= 0 ? ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC) : -1;
    if (dir >= 0) ::close(dir);
    struct stat st {};
    if (in < 0 || ::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
      if (in >= 0) ::close(in);
      why = "it is not a regular file (a link is not followed)";
      return false;
    }
    stop_ = stop;
    stopContext_ = context;
    const bool ok = copyAndCheck(in, static_cast<uint64_t>(st.st_size), (folder == "/" ? "" : folder) + "/" + name,
                                 name, why);
    ::close(in);
    return ok;
  }

  const std::string& path() const { return copy_; }
  bool stopped() const { return stopped_; }

 private:
  bool copyAndCheck(int in, uint64_t size, const std::string& program, const std::string& name, std::string& why) {
    std::string keyText;
    FW::getMetadataPublicKey(keyText);
    KivoUtils::CryptUtils::OCEKey key{};
    makeVerificationKey(key, keyText, false);
    const bool ok = copyAndCheck(in, size, program, name, key, why);
    clearVerificationKey(key);
    return ok;
  }

  // `size`: the program's size when it was opened.
  bool copyAndCheck(int in, uint64_t size, const std::string& program, const std::string& name,
                    const KivoUtils::CryptUtils::OCEKey& key, std::string& why) {
    KivoUtils::SignedMember entry;
    if (!FindSignedEntry(program, key, entry, why)) return false;
    if (entry.contentSignature.empty()) {
      why = "its entry in the signature list has no content signature";
      return false;
    }
    if (size > WorkFlowHelper::kMaxOtherVendorInstallerBytes) {
      why = "it is larger than an installer may be (" + std::to_string(size) + " bytes)";
      return false;
    }
    // Checked before anything is copied: a file of another size or content than its entry's is
    // refused without a copy.
    const int original = KivoUtils::MemberContent::Verify(in, entry, key, size);
    if (original != 0) {
      why = original == 4 ? std::string("it cannot be read")
                          : "it does not match its signature (" + std::to_string(original) + ")";
      return false;
    }
    std::string folder = kCopyTemplate;
    if (::mkdtemp(folder.data()) == nullptr) {
      why = "no private folder can be made for its copy";
      return false;
    }
    folder_ = folder;
    folderFd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (folderFd_ < 0 || ::fstat(folderFd_, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
      if (folderFd_ < 0) ::rmdir(folder.c_str());
      why = "no private folder can be made for its copy";
      return false;
    }
    const int out = ::openat(folderFd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
    if (out < 0) {
      why = "it cannot be copied";
      return false;
    }
    name_ = name;
    // No more than the bytes checked; closed before the check: a program still open for writing
    // cannot start.
    const bool copied = KivoUtils::FileUtils::CopyOpenFile(in, out, size, stop_, stopContext_) &&
                        ::fchmod(out, 0700) == 0;
    if (::close(out) != 0 || !copied) {
      stopped_ = !copied && stop_ != nullptr && stop_(stopContext_);
      why = stopped_ ? "its copy was stopped at the end of the run" : "it cannot be copied";
      return false;
    }
    const int copy = ::openat(folderFd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    const int result = copy >= 0 ? KivoUtils::MemberContent::Verify(copy, entry, key) : 4;
    if (copy >= 0) ::close(copy);
    if (result != 0) {
      why = result == 4 ? std::string("it cannot be read")
                        : "it does not match its signature (" + std::to_string(result) + ")";
      return false;
    }
    copy_ = folder_ + "/" + name;
    return true;
  }

  std::string folder_, name_, copy_;
  int folderFd_ = -1;
  bool (*stop_)(void*) = nullptr;
  void* stopContext_ = nullptr;
  bool stopped_ = false;
};

// Starts the other vendor's installer and waits for it. It runs with this process's rights: as root
// nothing but a private copy of a file the suite's maker signed (SignedInstallerCopy), started from
// the descriptor that was checked; a path where nothing is found is answered as the launcher
// answers it, and nothing starts. A refused program counts as one that did not start, and is logged
// with its path and the reason. `stop` (with `context`) tells when the end of the run stops the
// copy; `copyStopped` is then true.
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
  SignedInstallerCopy copy;
  std::string why;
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
