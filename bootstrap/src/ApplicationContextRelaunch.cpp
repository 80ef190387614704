// Relaunch from a temporary copy: uninstall and update runs copy the installer bundle into a fresh
// folder "/tmp/<GUID>/", start the copy with the same options, and end; the copy deletes its folder
// at clean-up.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "BootstrapLog.h"
#include "KivoUtils/FileUtils.h"
#include "KivoUtils/ProcessUtils.h"
#include "KivoUtils/StringUtils.h"
#include "bootstrap/ApplicationContext.h"
#include "bootstrap/FWBSUtilsMac.h"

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

}  // namespace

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

  // A fresh folder of our own, made exclusively and closed to others, before anything is copied.
  std::string guid;
  KivoUtils::StringUtils::GUIDString(guid);
  std::string folder = temporaryFolder;
  FileUtils::AppendPath(folder, guid);
  std::string bundleName;
  FileUtils::GetFileNameFromPath(location, bundleName);
  std::string copy = folder;
  if (location.empty() || guid.empty() || ::mkdir(folder.c_str(), 0700) != 0) {
    BSLog(kivo::LOG_WARN, kComponent, "Failed to copy self to temp location.");
    return false;
  }
  ::chmod(folder.c_str(), 0700);
  FileUtils::AppendPath(copy, bundleName);
  if (!FileUtils::CopyFileFromSourceToDestination(location, copy, true, false, false)) {
    BSLog(kivo::LOG_WARN, kComponent, "Failed to copy self to temp location.");
    FileUtils::DeleteDirectoryAtPath(folder, true, false, nullptr, false, true);
    return false;
  }

  // Every option in name order, as "--name=value". The proxy password travels in the environment:
  // a command line is visible to every user of the machine.
  std::vector<std::string> arguments;
  std::string proxyPassword;
  bool hasProxyPassword = false;
  for (const auto& [name, value] : commandLineParser.arguments()) {
    if (name == "proxyPassword") {
      proxyPassword = value;
      hasProxyPassword = true;
      continue;
    }
    arguments.push_back("--" + name + "=" + value);
  }

  std::string executable = copy;
  for (const char* part : {"Contents", "MacOS", "Install"}) FileUtils::AppendPath(executable, part);
  if (hasProxyPassword) setenv(kRelaunchProxyPasswordVariable, proxyPassword.c_str(), 1);
  unsigned long error = 0;
  unsigned long exitStatus = 0;
  int reserved = 0;
  const bool launched = KivoUtils::ProcessUtils::LaunchProcess(executable, arguments, error, false,
                                                               exitStatus, false, reserved);
  if (hasProxyPassword) unsetenv(kRelaunchProxyPasswordVariable);
  if (!launched) {
    BSLog(kivo::LOG_WARN, kComponent, "Failed to launch process from temp location.");
    return false;
  }
  BSLog(kivo::LOG_INFO, kComponent, "Copied and launched self to run from temp location.");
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
