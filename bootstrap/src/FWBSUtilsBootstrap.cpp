// Bootstrap utilities: own location, embedded package data, alerts, free space, reachability,
// platform name, user agent and the console-user switch.
#include <dirent.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "BootstrapLog.h"
#include "BootstrapSeams.h"
#include "KivoUtils/FileUtils.h"
#include "KivoUtils/OSUtils.h"
#include "KivoUtils/StringUtils.h"
#include "bootstrap/DeploymentConfig.h"
#include "bootstrap/FWBSUtils.h"
#include "bootstrap/FWBSUtilsMac.h"
#include "bootstrap/HTTPUserAgent.h"
#include "bootstrap/SilentFailureLine.h"
#include "bootstrap/SwitchToConsoleUser.h"
#include "platform/ConsoleUser.h"
#include "platform/LogRedaction.h"
#include "platform/Profile.h"
#include "platform/Settings.h"

using KivoUtils::FileUtils;
using KivoUtils::OSUtils;
using KivoUtils::StringUtils;

namespace {
constexpr const char* kMacComponent = "FWBSUtilsMac";
constexpr const char* kComponent = "FWBSUtils";
constexpr int32_t kReachabilityTimeoutSeconds = 60;

// The disk image mounted at `mountPath`, logged with `label`.
bool DmgForMount(const std::string& mountPath, std::string& dmgPath) {
  return bootstrap_seams::DiskImages().dmgPathFromMountPath(mountPath, dmgPath);
}

bool EqualIgnoringCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && StringUtils::ToLower(a) == StringUtils::ToLower(b);
}

}  // namespace

// ---- FWBSUtilsMac ----

bool FWBSUtilsMac::getSelfAppPath(std::string& path) {
  // Cleared first so that a failed call leaves an empty path, not a stale one.
  path.clear();
  std::string location;
  if (!FileUtils::GetDirectoryPath(19, location) || location.empty()) return false;
  // The translocation lookup is given an encoded path and its answer is decoded below, so the
  // encoding is done on a copy. The plain location is still needed when the app is not
  // translocated.
  std::string encoded = location;
  StringUtils::GetURLEncodedString(encoded);
  std::string original;
  // macOS may run a downloaded app from a randomized read-only mount. In that case the original
  // place is reported, because files beside the app are not visible from the temporary one.
  if (bootstrap_seams::DiskImages().mountPathForTranslocatedApp(encoded, original)) {
    StringUtils::GetURLDecodedString(original);
    if (original.empty()) return false;
    path = original;
  } else {
    path = location;
  }
  BSLog(kivo::LOG_DEBUG, kMacComponent, "Self Path for current App is %s", path.c_str());
  return true;
}

bool FWBSUtilsMac::getCurrentAppDirectory(std::string& folder) {
  folder.clear();
  // The work is done on a local string, so folder stays empty if either step fails.
  std::string self;
  if (!getSelfAppPath(self)) return false;
  if (!FileUtils::GetParentDirectory(self)) return false;
  folder = self;
  return true;
}

// Finds the disk image this app came from, reads the property list embedded in it and decodes its
// PackageData entry. The image is looked up by mount path first and by selfDmgPath as a last
// resort. packageData is assigned only at the end, so every failing return leaves the caller's
// value as it was.
bool FWBSUtilsMac::getEmbeddedPackageData(const std::string& installerLocation,
                                          std::string& packageData) {
  auto& images = bootstrap_seams::DiskImages();
  BSLog(kivo::LOG_INFO, kMacComponent, "Self Path for Current APP is %s ", installerLocation.c_str());
  std::string encoded = installerLocation;
  StringUtils::GetURLEncodedString(encoded);
  std::string dmgPath;
  std::string original;
  if (images.mountPathForTranslocatedApp(encoded, original)) {
    BSLog(kivo::LOG_INFO, kMacComponent, "Mount Path for Translocated app is %s ", original.c_str());
    // The folder holding the original app is taken as the mount point, so this route expects the
    // app at the top level of the image: an app at /Volumes/Kit/Setup.app gives /Volumes/Kit.
    std::string mount = original;
    FileUtils::GetParentDirectory(mount);
    StringUtils::GetURLDecodedString(mount);
    DmgForMount(mount, dmgPath);
    BSLog(kivo::LOG_INFO, kMacComponent, "DMG path for Translocated app is %s ", dmgPath.c_str());
  } else {
    std::string mount;
    FileUtils::GetDirectoryPath(20, mount);
    BSLog(kivo::LOG_INFO, kMacComponent, "Mount path for app is %s ", mount.c_str());
    // Disk images are attached under the system root's /Volumes/.
    const std::string volumes = kivo::platform::MapSystemPath("/Volumes") + "/";
    // The trailing slash in volumes keeps a folder such as /VolumesOld/Kit from matching. A mount
    // shorter than the prefix, or empty after a failed lookup, compares unequal and is skipped.
    if (mount.compare(0, volumes.size(), volumes) == 0) {
      DmgForMount(mount, dmgPath);
      BSLog(kivo::LOG_INFO, kMacComponent, "DMG path for app is %s ", dmgPath.c_str());
    }
  }
  // Neither branch checks the result of DmgForMount; an empty dmgPath is the common sign that no
  // image was found, and it leads to the fallback.
  if (dmgPath.empty()) {
    std::string volume;
    if (!images.selfDmgPath("", dmgPath, volume) || dmgPath.empty()) {
      BSLog(kivo::LOG_INFO, kMacComponent, "Unable to find self DMG path for App %s",
            installerLocation.c_str());
      return false;
    }
  }
  BSLog(kivo::LOG_INFO, kMacComponent, "DMG path for current app is %s ", dmgPath.c_str());

  std::string plist;
  if (!images.embeddedDataFromDMG(dmgPath, plist)) {
    BSLog(kivo::LOG_INFO, kMacComponent, "Unable to find embedded data in DMG %s", dmgPath.c_str());
    return false;
  }
  BSLog(kivo::LOG_TRACE, kMacComponent, "Embedded data found in DMG is %s", plist.c_str());

  // The list is searched as plain text, not parsed: the value is whatever stands between the first
  // string tags after the key. If that is QUJD, decoded becomes ABC.
  const size_t key = plist.find("<key>PackageData</key>");
  if (key == std::string::npos) return false;
  const size_t open = plist.find("<string>", key);
  if (open == std::string::npos) return false;
  const size_t begin = open + std::string("<string>").size();
  const size_t close = plist.find("</string>", begin);
  if (close == std::string::npos) return false;
  const std::string base64 = plist.substr(begin, close - begin);
  std::string decoded;
  // The length passed counts the terminating null as well, so four characters of text are passed
  // as 5.
  StringUtils::DecodeBase64Data(base64.c_str(), static_cast<int32_t>(base64.size()) + 1, decoded);
  packageData = decoded;
  BSLog(kivo::LOG_INFO, kMacComponent, "Embedded data for package download is %s",
        kivo::platform::AddressesForLog(packageData).c_str());
  return true;
}

void FWBSUtilsMac::showErrorAlert(bool silent, const std::string& message) {
  // The reason of a failed run, again on standard error when the run ends (silent or not: an alert
  // may go unseen).
  silent_failure::recordText(message);
  if (silent) {
    // Written by length and not as a format string, so percent signs in the message come out
    // unchanged. The flush makes the line visible even if the process ends abruptly afterwards.
    std::fwrite(message.data(), 1, message.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    return;
  }
  bootstrap_seams::Alert()("Error", message);
}

// False means either that statvfs failed, with freeBytes untouched, or that the space is too
// small, with freeBytes set. Exactly the required amount is enough.
bool FWBSUtilsMac::hasFreeSpace(const std::string& path, uint64_t requiredBytes, uint64_t& freeBytes) {
  struct statvfs fs {};
  if (statvfs(path.c_str(), &fs) != 0) return false;
  // f_bavail counts the blocks open to ordinary users, in units of f_frsize. Both are widened
  // before multiplying because the product easily passes 32 bits: 4096 times 2,000,000 is
  // 8,192,000,000.
  freeBytes = static_cast<uint64_t>(fs.f_frsize) * static_cast<uint64_t>(fs.f_bavail);
  return freeBytes >= requiredBytes;
}

float FWBSUtilsMac::getScreenScaleFactor() {
  // Dots per inch as a whole number over 72, as the screen reports it.
  const double dpi = kivo::platform::GetPlatformProfile().screenScale * 72.0;
  // The small addend keeps a product that falls just under a whole number from losing a dot when
  // truncated. A scale of 2 gives 144 and then 2.0; a scale of 1.1 gives 79.2, cut to 79, and then
  // about 1.097.
  return static_cast<float>(static_cast<int64_t>(dpi + 1e-9)) / 72.0f;
}

// ---- SwitchToConsoleUser ----

SwitchToConsoleUser::SwitchToConsoleUser() {
  auto console = kivo::platform::GetConsoleUser();
  // With nobody at the console, or when already running as that user, switch_ stays empty and the
  // identity is not touched.
  if (!console || console->uid == geteuid()) return;
  switch_.emplace();
  // A failed switch is only logged; construction still succeeds, and the caller gets no exception.
  if (!switch_->ok()) BSLog(kivo::LOG_ERROR, kComponent, "Unable to act as the console user");
}

// ---- FWBSUtils ----

bool FWBSUtils::isSignedByZubro(const std::string& path) {
  // An empty or missing path counts as unsigned, and the signature check is not asked.
  if (path.empty() || !FileUtils::PathExists(path)) return false;
  return bootstrap_seams::CodeSignature()(path);
}

int FWBSUtils::checkInternetConnection(const std::string& proxyUserName,
                                       const std::string& proxyPassword) {
  const std::string url = DeploymentConfig::Get(DeploymentConfig::kReachabilityURL);
  return bootstrap_seams::Reachability()(url, StringUtils::NativeToUTF8(proxyUserName),
                                         StringUtils::NativeToUTF8(proxyPassword),
                                         kReachabilityTimeoutSeconds);
}

// Builds the per-user folder by moving the local Application Support path under the home folder.
// folder is assigned only when both lookups succeed.
bool FWBSUtils::getUserKivoFolder(std::string& folder) {
  std::string applicationSupport;
  if (!FileUtils::GetDirectoryPath(2, applicationSupport)) return false;
  std::string home;
  if (!FileUtils::GetDirectoryPath(9, home) || home.empty()) {
    BSLog(kivo::LOG_TRACE, kComponent, "Failed in getting path for user home");
    return false;
  }
  // The local folder's own name below the system root ("/Library/Application Support"), placed
  // under the user's home.
  const std::string root = kivo::platform::GetSettings().systemRoot;
  // A root of "/" is left alone, since cutting it would also remove the slash that separates the
  // home folder from the rest. With root /opt/r, /opt/r/Library/Application Support becomes
  // /Library/Application Support.
  if (root != "/" && !root.empty() && applicationSupport.compare(0, root.size(), root) == 0) {
    std::string rest = applicationSupport.substr(root.size());
    // The cut is kept only at a folder boundary; otherwise root /opt/r would turn
    // /opt/root/Library into oot/Library.
    if (rest.empty() || rest[0] == '/') applicationSupport = rest;
  }
  folder = home + applicationSupport + "/Zubro/Kivo/";
  return true;
}

void FWBSUtils::getPlatform(std::string& name) {
  // The starting value also serves as the fallback: the call's result is not checked, and if it
  // leaves the variable alone the name is osx10.
  OSUtils::OSArchitecture architecture = OSUtils::OS_ARCHITECTURE_X86_64;
  OSUtils::GetCurrentOSArchitecture(architecture);
  name = architecture == OSUtils::OS_ARCHITECTURE_ARM64_TRANSLATED ? "macarm64" : "osx10";
}

// Composes the path from the app's folder and the platform name, for example
// resources/macarm64/ZubroPIM.dylib below that folder. Whether the library exists is not checked
// here.
bool FWBSUtils::getZubroPIMLibraryPath(std::string& path) {
  std::string folder;
  if (!FWBSUtilsMac::getCurrentAppDirectory(folder)) {
    BSLog(kivo::LOG_INFO, kComponent, "ZubroPIM Library path could not be located");
    return false;
  }
  std::string platform;
  getPlatform(platform);
  FileUtils::AppendPath(folder, "resources");
  FileUtils::AppendPath(folder, platform);
  FileUtils::AppendPath(folder, "ZubroPIM.dylib");
  path = folder;
  return true;
}

bool FWBSUtils::isLaunchFromFWBoxRequired() { return false; }

// Accepts the path as written if it exists; otherwise looks in its folder for an entry whose name
// differs only in case. path is rewritten only when such an entry is found, so a false return
// leaves it unchanged.
bool FWBSUtils::findBundleFile(std::string& path) {
  if (path.empty()) return false;
  if (FileUtils::PathExists(path)) return true;
  std::string folder = path;
  std::string name;
  FileUtils::GetFileNameFromPath(path, name);
  // A bare name has no folder part to search.
  if (name.empty() || name == path) return false;
  FileUtils::GetParentDirectory(folder);
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return false;
  std::vector<std::string> matches;
  while (dirent* entry = readdir(dir)) {
    if (EqualIgnoringCase(entry->d_name, name)) matches.emplace_back(entry->d_name);
  }
  closedir(dir);
  if (matches.empty()) return false;
  // readdir gives no fixed order, and a case-sensitive volume can hold several matches. Sorting
  // makes the choice repeatable: Data.xml wins over data.xml, as capitals sort first.
  std::sort(matches.begin(), matches.end());
  std::string found = folder;
  FileUtils::AppendPath(found, matches.front());
  if (!FileUtils::PathExists(found)) return false;
  path = found;
  return true;
}

// ---- User agent ----

std::string zubro::Nimbrel::HTTPUserAgent::getHTTPUserAgentForREZ() {
  // Only the major and minor numbers are used, so system version 14.5.1 ends the string with
  // /Mac-14.5.
  OSUtils::OSVersion version;
  OSUtils::GetCurrentOSVersion(version);
  std::string major, minor;
  StringUtils::LongToNativeString(version.major, major);
  StringUtils::LongToNativeString(version.minor, minor);
  return std::string("Nimbrel/") + kInstallerVersion + "/Mac-" + major + "." + minor;
}
