// Relaunch from a temporary copy: uninstall and update runs copy the installer bundle into a fresh
// folder "/tmp/<GUID>/", record there where the bundle lies, verify the copy and start its checked
// executable with the options it reads and the credentials (these through the environment), wait
// for it and end with its status; the copy deletes its folder at clean-up, and this process
// deletes it when the copy ended without doing so.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "BootstrapLog.h"
#include "StartupAlerts.h"
#include "KivoUtils/CommandLineParser.h"
#include "KivoUtils/FileUtils.h"
#include "KivoUtils/PrivateBundleCopy.h"
#include "KivoUtils/ProcessUtils.h"
#include "KivoUtils/StringUtils.h"
#include "bootstrap/ApplicationContext.h"
#include "bootstrap/ExitCodeLine.h"
#include "bootstrap/FWBSUtils.h"
#include "bootstrap/FWBSUtilsMac.h"
#include "bootstrap/QuitSignalPipe.h"
#include "bootstrap/SilentFailureLine.h"

using KivoUtils::FileUtils;

namespace {

constexpr const char* kComponent = "ApplicationContext";
constexpr const char* kMacComponent = "FWBSUtilsMac";
constexpr size_t kGuidLength = 36;

// 8-4-4-4-12 upper-case hexadecimal digits, as StringUtils::GUIDString makes them.
bool IsGuidText(const std::string& text) {
  if (text.size() != kGuidLength) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

// Whether `location` is a temporary copy of the installer: exactly "<temporary folder>/<GUID>/<name>",
// with the GUID folder a real folder (not a link) of this process's user that others cannot enter.
// `guidFolder` receives "<temporary folder>/<GUID>".
bool IsTemporaryCopy(const std::string& location, std::string temporaryFolder, std::string& guidFolder) {
  while (temporaryFolder.size() > 1 && temporaryFolder.back() == '/') temporaryFolder.pop_back();
  if (temporaryFolder.empty() || temporaryFolder[0] != '/') return false;
  const std::string prefix = temporaryFolder == "/" ? "/" : temporaryFolder + "/";
  if (location.compare(0, prefix.size(), prefix) != 0) return false;
  const std::string rest = location.substr(prefix.size());
  const size_t slash = rest.find('/');
  if (slash == std::string::npos) return false;
  const std::string guid = rest.substr(0, slash);
  const std::string name = rest.substr(slash + 1);
  if (!IsGuidText(guid) || name.empty() || name == "." || name == ".." ||
      name.find('/') != std::string::npos) {
    return false;
  }
  const std::string folder = prefix + guid;
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 077) != 0) {
    return false;
  }
  guidFolder = folder;
  return true;
}

// Removes the folder of a temporary copy made by copySelfToTempAndRelaunch ("<temporary folder>/
// <GUID>/<bundle>") when it is still there, as the copy's own clean-up (deleteOwnTempCopy) does.
void RemoveCopyFolder(const std::string& copy, const std::string& temporaryFolder) {
  std::string guidFolder;
  if (!IsTemporaryCopy(copy, temporaryFolder, guidFolder)) return;
  BSLog(kivo::LOG_INFO, kComponent, "The copy left its temporary folder; it is removed.");
  FileUtils::DeleteDirectoryAtPath(guidFolder, true, false, nullptr, true, true);
}

// Percent-encodes every byte but letters, digits and "-._~".
std::string PercentEncoded(const std::string& text) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

bool PercentDecoded(const std::string& text, std::string& out) {
  out.clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(text[i + 2])))
      return false;
    out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
    i += 2;
  }
  return true;
}

// Records in the copy's folder where the bundle lies (FileUtils::kTranslocationRecordName), as the
// helper tool does for its copies: the copy looks for the libraries and programs that lie beside
// the installer where the original bundle lies, never beside the copy in /tmp.
bool RecordOriginalLocation(const std::string& folder) {
  std::string original;
  if (!FWBSUtilsMac::getSelfAppPath(original) || original.empty() || original[0] != '/') return false;
  const std::string record = folder + "/" + FileUtils::kTranslocationRecordName;
  const int fd = ::open(record.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = true;
  size_t done = 0;
  while (ok && done < original.size()) {
    const ssize_t n = ::write(fd, original.data() + done, original.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  return ::close(fd) == 0 && ok;
}

// Copies the bundle at `location` into `copy` (a new folder in the private folder), as the helper
// tool stages a bundle (PrivateBundleCopy::copyTree): every item is this process's own and writable
// by nobody else, whoever owned the bundle, and a root process runs only its own files. When an item
// of the bundle lies on a filesystem that a user's process serves, from which the copy takes nothing,
// `userServed` names it.
bool CopyBundle(const std::string& location, const std::string& copy, std::string& userServed) {
  const int from = ::open(location.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  bool copied = false;
  if (from >= 0 && ::mkdir(copy.c_str(), 0700) == 0) {
    const int to = ::open(copy.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    try {
      if (to >= 0) {
        KivoUtils::PrivateBundleCopy::copyTree(from, to, location);
        copied = ::fchmod(to, 0755) == 0;
      }
    } catch (const KivoUtils::PrivateBundleCopy::Failure& failure) {
      BSLog(kivo::LOG_WARN, kComponent, "The bundle could not be copied: %s", failure.why.c_str());
      userServed = failure.userServed;
    }
    if (to >= 0) ::close(to);
  }
  if (from >= 0) ::close(from);
  return copied;
}

}  // namespace

void ApplicationContext::takeRelaunchCredentials() {
  const char* carried = std::getenv(kRelaunchCredentialsVariable);
  if (carried == nullptr) return;
  const std::string text = carried;
  unsetenv(kRelaunchCredentialsVariable);
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('&', start);
    if (end == std::string::npos) end = text.size();
    const std::string pair = text.substr(start, end - start);
    const size_t eq = pair.find('=');
    std::string name, value, ignored;
    if (eq != std::string::npos && PercentDecoded(pair.substr(0, eq), name) &&
        PercentDecoded(pair.substr(eq + 1), value) && KivoUtils::CommandLineParser::IsCredentialOption(name) &&
        !commandLineParser.getValueForArgument(name, ignored)) {
      commandLineParser.setValueForArgument(name, value);
    }
    start = end + 1;
  }
}

bool ApplicationContext::runsFromTemporaryCopy() {
  std::string location, temporaryFolder, ownFolder;
  FileUtils::GetDirectoryPath(19, location);
  FileUtils::GetDirectoryPath(18, temporaryFolder);
  return IsTemporaryCopy(location, temporaryFolder, ownFolder);
}

bool ApplicationContext::copySelfToTempAndRelaunch() {
  if (mode != kModeUninstall && mode != kModeUpdate) return false;

  std::string location;
  std::string temporaryFolder;
  FileUtils::GetDirectoryPath(19, location);
  FileUtils::GetDirectoryPath(18, temporaryFolder);
  std::string ownFolder;
  if (IsTemporaryCopy(location, temporaryFolder, ownFolder)) {
    BSLog(kivo::LOG_INFO, kComponent, "App already running from temp location");
    isRunningFromTempCopy = true;
    return false;
  }
  // A run that an interrupt reached while it started makes no copy: initialize ends it.
  if (interruptedAtStart()) return false;

  // A fresh folder of our own, made exclusively and closed to others, before anything is copied.
  std::string guid;
  KivoUtils::StringUtils::GUIDString(guid);
  std::string folder = temporaryFolder;
  FileUtils::AppendPath(folder, guid);
  std::string bundleName;
  FileUtils::GetFileNameFromPath(location, bundleName);
  std::string copy = folder;
  // A run as root never goes on from the bundle where it lies (another user may own it and change it
  // at any time): when no copy can be made, the run is refused as for a copy that fails its checks,
  // or, when an item of the bundle lies on a filesystem that a user's process serves (from which a
  // run as root takes nothing), with an alert that names it. A run with the user's own rights goes on
  // in place.
  std::string userServed;
  const auto copyFailed = [&](bool folderMade) {
    BSLog(kivo::LOG_WARN, kComponent, "Failed to copy self to temp location.");
    if (folderMade) FileUtils::DeleteDirectoryAtPath(folder, true, false, nullptr, false, true);
    if (::geteuid() != 0) return false;
    BSLog(kivo::LOG_ERROR, kComponent, "A run as root does not go on without its temporary copy.");
    if (userServed.empty()) {
      ShowStartupAlert(isSilent, kAlertDamagedBundle);
    } else {
      ShowStartupAlert(isSilent, kAlertUserServedBundle, userServed);
    }
    relaunchRefused = true;
    return false;
  };
  if (location.empty() || guid.empty() || ::mkdir(folder.c_str(), 0700) != 0) return copyFailed(false);
  ::chmod(folder.c_str(), 0700);
  FileUtils::AppendPath(copy, bundleName);
  if (!CopyBundle(location, copy, userServed) || !RecordOriginalLocation(folder)) return copyFailed(true);

  // Every option whose value may be shown (CommandLineParser::ValueMayBeShown), in name order, as
  // "--name=value": a command line is visible to every user of the machine. Credentials travel in
  // the environment. An option the installer does not know is not passed on at all: the copy would
  // ignore it, and this process has named it already.
  std::vector<std::string> arguments;
  std::string credentials;
  for (const auto& [name, value] : commandLineParser.arguments()) {
    if (KivoUtils::CommandLineParser::ValueMayBeShown(name)) {
      arguments.push_back("--" + name + "=" + value);
    } else if (KivoUtils::CommandLineParser::IsCredentialOption(name)) {
      credentials += (credentials.empty() ? "" : "&") + PercentEncoded(name) + "=" + PercentEncoded(value);
    }
  }

  // The bundle that the start-up checks verified may have changed before it was copied (its owner
  // may be another user): the copy, this process's own in a folder that only its user may enter, is
  // verified itself, and what starts is the copy's executable opened as a trusted file, the
  // descriptor that was checked (LaunchTrustedProcess), never a path looked up again.
  const auto refuse = [&]() {
    BSLog(kivo::LOG_ERROR, kComponent, "The temporary copy of the installer failed its code signature check.");
    FileUtils::DeleteDirectoryAtPath(folder, true, false, nullptr, false, true);
    ShowStartupAlert(isSilent, kAlertDamagedBundle);
    relaunchRefused = true;
    return false;
  };
  if (!FWBSUtils::isSignedByZubro(copy)) return refuse();

  std::string executable = copy;
  for (const char* part : {"Contents", "MacOS", "Install"}) FileUtils::AppendPath(executable, part);
  if (!credentials.empty()) setenv(kRelaunchCredentialsVariable, credentials.c_str(), 1);
  unsigned long error = 0;
  unsigned long exitStatus = 0;
  bool endedBySignal = false;
  // The copy does the run: a failed silent run tells the caller why on the caller's standard error,
  // which this process keeps aside (its own goes to /dev/null).
  const int callerStderr = silent_failure::callerStandardError();
  int ownStderr = -1;
  if (callerStderr >= 0) {
    std::fflush(stderr);
    ownStderr = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    if (ownStderr >= 0) ::dup2(callerStderr, STDERR_FILENO);
  }
  bool launched = false;
  {
    // The caller reads this process's status: it waits for the copy (without a limit: the copy does
    // the real run) and ends with the copy's. This process holds nothing the copy needs: no lock is
    // taken and no pipe is opened before this point, and the log is shared line by line.
    KivoUtils::ProcessWatch watch;
    // While this process waits for its copy, an interrupt or termination request it receives is
    // passed on to the copy (which does the run and ends it its own way) instead of ending this
    // process alone.
    const kivo::QuitSignalThread forwarder([&watch](int signal) { watch.requestSignal(signal); });
    launched = KivoUtils::ProcessUtils::LaunchTrustedProcess(executable, arguments, error, true, exitStatus,
                                                             nullptr, {}, &endedBySignal, &watch);
  }
  if (ownStderr >= 0) {
    ::dup2(ownStderr, STDERR_FILENO);
    ::close(ownStderr);
  }
  if (!credentials.empty()) unsetenv(kRelaunchCredentialsVariable);
  if (!launched && error == KivoUtils::ProcessUtils::kLaunchUntrusted) return refuse();
  // The copy removes its folder at its clean-up, which a copy that was killed, or never started,
  // did not reach. Once the copy has ended (or never ran) the folder is removed here: only the
  // folder this process made, and only while it is still a private folder of this user.
  if (launched || error != KivoUtils::ProcessUtils::kLaunchWaitFailed) RemoveCopyFolder(copy, temporaryFolder);
  if (!launched) {
    BSLog(kivo::LOG_WARN, kComponent, "Failed to launch process from temp location.");
    // The copy ran but its end could not be read: the run is not done again here, and its outcome
    // is unknown.
    if (error == KivoUtils::ProcessUtils::kLaunchWaitFailed) {
      relaunchExitStatus = 1;
      return true;
    }
    // The copy never started (its folder is gone). A run as root does not go on from the bundle
    // where it lies, as when no copy can be made; a run with the user's own rights goes on in place.
    if (::geteuid() != 0) return false;
    BSLog(kivo::LOG_ERROR, kComponent,
          "A run as root does not go on when its temporary copy cannot be started.");
    ShowStartupAlert(isSilent, kAlertDamagedBundle);
    relaunchRefused = true;
    return false;
  }
  if (endedBySignal) {
    // The copy wrote no exit-code line and no failure line: this process reports the failure, as an
    // interrupted run (a signal, most often the user's interrupt passed on to the copy, ended it).
    relaunchExitStatus = 1;
    if (silent_failure::isSilentRun() && !exitCodeLineWritten()) {
      // The copy's last progress line may have had no line feed yet: the exit-code line starts its own.
      std::fputs("\n", stdout);
      writeExitCodeLineOnce(1);
    }
    if (mode == kModeUninstall) {
      silent_failure::recordTextKey("UninstallInterrupted", {}, "The uninstall was interrupted before it ended");
    } else {
      silent_failure::recordTextKey("UpdateInterrupted", {}, "The update was interrupted before it ended");
    }
  } else {
    // The copy's status is already the one the installer ends with (processExitStatus), and the copy
    // wrote its own failure line; this process writes none.
    relaunchExitStatus = processExitStatus(static_cast<int32_t>(exitStatus));
    silent_failure::setSilentRun(false);
    silent_failure::setPageRun(false);
  }
  BSLog(kivo::LOG_INFO, kComponent, "Copied and launched self to run from temp location.");
  BSLog(kivo::LOG_INFO, kComponent, "The copy ended with %d.", static_cast<int>(relaunchExitStatus));
  return true;
}

bool FWBSUtilsMac::deleteOwnTempCopy() {
  std::string location;
  std::string temporaryFolder;
  FileUtils::GetDirectoryPath(19, location);
  FileUtils::GetDirectoryPath(18, temporaryFolder);
  std::string guidFolder;
  if (!IsTemporaryCopy(location, temporaryFolder, guidFolder)) {
    BSLog(kivo::LOG_WARN, kMacComponent, "Not a temporary copy, nothing deleted: %s", location.c_str());
    return false;
  }
  return FileUtils::DeleteDirectoryAtPath(guidFolder, true, false, nullptr, true, true);
}
