// The states that carry a product installation: the install folder and language from the desktop
// manager's preferences (21), the installation through the helper (23), the finish screen (30), the
// desktop manager started in the background (34), the product's launch (35) and, in mode 5, the
// desktop manager's download and installation (18).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "KivoUtils/FileUtils.h"
#include "KivoUtils/ProcessUtils.h"
#include "KivoUtils/RetryPause.h"
#include "KivoUtils/XMLParser1.h"
#include "bootstrap/ConfigXml.h"
#include "bootstrap/ESDMetaData.h"
#include "bootstrap/FWBSException.h"
#include "bootstrap/FWBSUtils.h"
#include "bootstrap/LogSink.h"
#include "bootstrap/MessageGateway.h"
#include "platform/ConsoleUser.h"
#include "signin_integration/UserProfileSeam.h"
#include "workflow/ProgressReporter.h"
#include "workflow/WorkflowManager.h"

using KivoUtils::FileUtils;
using KivoUtils::XMLParser1;

namespace {

constexpr const char* kComponent = "WorkflowManager";
constexpr int32_t kTargetUI = MessageGateway::kTargetUserInterface;
constexpr int32_t kTargetPeer = MessageGateway::kTargetPeer;

constexpr int32_t kInstallerFW = 0;
constexpr int32_t kInstallerThirdParty = 2;
constexpr int32_t kModeDesktopManagerDownload = 5;
constexpr int32_t kEngineUnavailable = 501;
constexpr FileUtils::PathType kKindUtilities = 38;
constexpr int64_t kLaunchPauseMicroseconds = 5000000;

constexpr const char* kPreferencesPrefix = "com.zubro.znbc.apps.";
constexpr const char* kPreferencesSuffix = ".prefs";

// The arguments go on to a printf-style format, so strings are passed as c_str() and integers must
// match their specifier.
template <typename... Args>
void Log(int32_t level, const char* format, Args... args) {
  gLogSinkFnPtr(level, gLogSubDomain, kComponent, "", "", format, args...);
}

// The items "a" and "b" give "a#@#b"; a single item has no separator, and an empty list gives an
// empty string.
std::string Joined(const std::vector<std::string>& items) {
  std::string text;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) text += "#@#";
    text += items[i];
  }
  return text;
}

// A missing configuration reads as an empty setting, which launchProduct treats as no launch
// detail.
std::string Setting(WorkflowManager* manager, const char* key) {
  return manager->config != nullptr ? manager->config->getProperty(key) : std::string();
}

// The whole file when it is a regular file of at most kMaxPreferencesFileBytes: a link may name
// anything (a device, a pipe, a huge file) and is read only when what it names passes the same test.
bool ReadPreferencesFile(const std::string& path, std::string& text) {
  // O_NONBLOCK keeps the open from hanging on a pipe without a writer, and O_NOCTTY keeps a
  // terminal from becoming the controlling one. The type and size are then taken from the
  // descriptor, so the file tested is the file read even if the path is replaced in between.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
            static_cast<uint64_t>(st.st_size) <= WorkflowManager::kMaxPreferencesFileBytes;
  text.clear();
  char buffer[16384];
  while (ok) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A read interrupted by a signal is repeated; other errors fail the whole read, and 0 bytes
    // marks the normal end.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
    // Checked after each block, so the text can pass the limit by at most one buffer, 16384 bytes,
    // before the loop ends.
    if (text.size() > WorkflowManager::kMaxPreferencesFileBytes) ok = false;  // grew while read
  }
  ::close(fd);
  // On failure the text may hold part of the file, so callers must test the result before using
  // it.
  return ok;
}

// Releases the desktop manager's installation lock on every way out of state 23.
class InstallationLockHold {
 public:
  // A failed acquisition is logged and does not throw, so the existence of this object does not
  // prove that the lock is held.
  explicit InstallationLockHold(KivoUtils::NativeLock& lock) : lock_(lock) {
    if (!lock_.acquireLock()) Log(kivo::LOG_ERROR, "Failed to Acquire znb installation lock.");
  }
  ~InstallationLockHold() {
    if (!lock_.releaseLock()) Log(kivo::LOG_ERROR, "Failed to release znb installation lock.");
  }
  // A copy would release the same lock a second time when it was destroyed.
  InstallationLockHold(const InstallationLockHold&) = delete;
  InstallationLockHold& operator=(const InstallationLockHold&) = delete;

 private:
  KivoUtils::NativeLock& lock_;
};

}  // namespace

// ---- 21: install folder and language from the desktop manager's preferences ----

int32_t WorkflowManager::readInstallPreferences(WorkflowManager* manager) {
  // Preferences are optional: every way out returns lastResult unchanged, so a missing or
  // unreadable file does not alter the workflow's route. They are not consulted when the
  // configuration says the install options are shown.
  if (manager->config == nullptr || manager->config->isShowInstallOptions()) return manager->lastResult;
  std::string userId = manager->profile != nullptr ? manager->profile->getAuthId() : std::string();
  if (userId.empty() && manager->profile != nullptr) userId = manager->profile->getUserGUID();
  if (userId.empty()) return manager->lastResult;
  // An id such as "ABC123@Realm" gives "ABC123" and so the file com.zubro.znbc.apps.ABC123.prefs.
  // Without an "@", find returns npos and the whole id is used.
  const std::string key = userId.substr(0, userId.find('@'));
  // The key comes from a service: it names a file in the folder, never another place.
  if (key.find('/') != std::string::npos || key.find('\0') != std::string::npos) {
    Log(kivo::LOG_WARN, "The user key does not name a preferences file; the preferences are not read.");
    return manager->lastResult;
  }
  std::string folder;
  if (!FWBSUtils::getUserKivoFolder(folder) || folder.empty()) return manager->lastResult;
  if (folder.back() != '/') folder += '/';
  const std::string path = folder + kPreferencesPrefix + key + kPreferencesSuffix;
  if (!FileUtils::PathExists(path)) {
    Log(kivo::LOG_WARN, "Failed to find ZNB preferences files %s", path.c_str());
    return manager->lastResult;
  }
  std::string text;
  XMLParser1 preferences;
  if (!ReadPreferencesFile(path, text) || !preferences.initWithXMLString(text)) {
    Log(kivo::LOG_WARN, "Failed to load ZNB preferences file from location %s", path.c_str());
    return manager->lastResult;
  }
  int32_t count = 0;
  XMLParser1::ZBNodeList properties = preferences.getNodeListForXQuery("//prefs/property", &count);
  if (properties == nullptr) return manager->lastResult;
  std::map<std::string, std::string> values;
  for (int32_t i = 0; i < count; ++i) {
    const auto attributes = preferences.getAttrsMapOfNode(preferences.getNodeAtIndexFromNodeList(properties, i));
    const auto key = attributes.find("key");
    std::string value;
    // A property without a key or a readable value is skipped, so it cannot erase an earlier value
    // of the same key.
    if (key == attributes.end() || !preferences.getNodeValueAtIndexFromNodeList(properties, i, value)) continue;
    values[key->second] = value;  // a later property of the same key wins
  }
  XMLParser1 panel;
  // This property's value is itself an XML document, hence the second parser. The map's operator[]
  // supplies an empty string when the property is absent, where at() would throw.
  if (!panel.initWithXMLString(values["Apps_Panel_Pref"])) return manager->lastResult;
  std::string location, language;
  panel.stringValueForXQuery("//nbmPreferences/prodPref/installLocation", location);
  panel.stringValueForXQuery("//nbmPreferences/prodPref/installLanguage", language);
  // Only values that were found replace the configuration's, so a file that names just a language
  // leaves the install location as it was.
  if (!location.empty()) manager->config->setProductInstallLocation(location);
  if (!language.empty()) manager->config->setProductInstallLanguage(language);
  Log(kivo::LOG_INFO, "Successfully parsed ZNB preferences files %s", path.c_str());
  return manager->lastResult;
}

// ---- 23: the product's installation ----

int32_t WorkflowManager::installProduct(WorkflowManager* manager) {
  // Declared first so that the lock spans the runtime check, the messages to the helper and both
  // waits, including the one after a cancellation. It is also released when the check below
  // throws.
  InstallationLockHold hold(manager->znbInstallationLock);
  // Mode 5 does without this check. In other modes a failure throws with code 501 before anything
  // has been sent to the helper.
  if (manager->mode != kModeDesktopManagerDownload && !manager->isMinimumRuntimeSupported()) {
    Log(kivo::LOG_FATAL, "Minimum Runtime client check failed. FWIM can't be loaded");
    throw FWBSException("", kEngineUnavailable);
  }
  ESDProductInfo* product = manager->metaData != nullptr ? manager->metaData->currentProduct : nullptr;
  // Without a current product there is nothing to send, and the previous result stands.
  if (product == nullptr) return manager->lastResult;
  ConfigXml* config = manager->config;
  const std::string location = config != nullptr ? config->getProductInstallLocation() : std::string();
  const std::string language = config != nullptr ? config->getProductInstallLanguage() : std::string();

  if (product->installerType == kInstallerThirdParty) {
    std::string defaultInstallDir;
    product->properties.get("DefaultInstallDir", defaultInstallDir);
    std::string data;
    // The message map holds only strings, so the argument and exit code lists are each folded into
    // one value by Joined.
    FWBSUtils::createMessageDataFromMap(data, {{"path", product->installCommand.path},
                                               {"arguments", Joined(product->installCommand.arguments)},
                                               {"successExitCodes", Joined(product->installCommand.successExitCodes)},
                                               {"installLocation", location},
                                               {"installLanguage", language},
                                               {"platform", product->platform},
                                               {"defaultInstallDir", defaultInstallDir}});
    manager->postMessage(kTargetPeer, "installThirdPartyProduct", data);
    if (manager->progressReporter != nullptr) manager->progressReporter->update(0, -1, "");
    // lastResult is read after this wait, so the state's result is what is stored there once the
    // helper's action is over.
    manager->waitForHelperAction();
  } else if (product->installerType == kInstallerFW) {
    std::string driverXml;
    product->properties.get(ESDProductInfo::kDriverXMLData, driverXml);
    // Both calls edit the XML in place and must come before the map is built, because the map
    // takes a copy and later edits would not reach the helper.
    manager->addProxyToDriverXml(driverXml);
    manager->addRequestInfoExtras(driverXml);
    std::map<std::string, std::string> values{
        {ESDProductInfo::kDriverXMLData, driverXml}, {"installLocation", location}, {"installLanguage", language}};
    // In other modes the key is left out altogether, not sent as "false".
    if (manager->mode == kModeDesktopManagerDownload) values["dazMode"] = "true";
    std::string data;
    FWBSUtils::createMessageDataFromMap(data, values);
    manager->postMessage(kTargetPeer, "installFWProduct", data);
    if (manager->progressReporter != nullptr) manager->progressReporter->update(0, -1, "");
    manager->waitForHelperAction();
    // The test comes after the installation's wait, when a cancellation, a request to run again or
    // a skipped product is known. The cancel message repeats the installation's data, and the
    // second wait keeps the lock held while the helper acts on it.
    if (manager->cancelled || manager->lastResult == kResultRunAgain || product->skipped) {
      manager->postMessage(kTargetPeer, "cancelFWProduct", data);
      manager->waitForHelperAction();
    }
  }
  // A Pelt package is not installed by this workflow: nothing is sent.
  return manager->lastResult;
}

// ---- 30: the finish screen ----

int32_t WorkflowManager::showInstallFinish(WorkflowManager* manager) {
  manager->postMessage(kTargetUI, "showInstallFinishScreen", "");
  // The result is read only after the user has acted, so the choice made on the screen can decide
  // the next state.
  manager->waitForUserAction();
  return manager->lastResult;
}

// ---- 34: the desktop manager in the background ----

int32_t WorkflowManager::launchDesktopManager(WorkflowManager*) {
  // Every path returns -1, so a missing program or a failed launch shows only in the log and does
  // not change the state's result.
  Log(kivo::LOG_INFO, "Launching Zubro Nimbrel");
  std::string executable;
  // The results of these path steps are not tested one by one; the existence check below decides
  // whether the path can be used.
  FileUtils::GetDirectoryPath(kKindUtilities, executable);
  FileUtils::AppendPath(executable, "ZNB");
  FileUtils::AppendPath(executable, "Nimbrel.app/Contents/MacOS/Nimbrel");
  if (!FileUtils::PathExists(executable)) {
    Log(kivo::LOG_INFO, "Path existence check for ZNB failed. Skipping its launch.");
    return -1;
  }
  // The desktop manager is the user's program: a run as root starts it as the console user (its
  // folder may be the user's to change, and root runs no bytes another user could have put there),
  // and not at all when there is no console user, or when that user is root itself (no user asked
  // for the elevation: a root shell, a log-in as root, a deployment tool).
  if (::geteuid() == 0) {
    const auto console = kivo::platform::GetConsoleUser();
    if (!console || console->uid == 0) {
      Log(kivo::LOG_INFO, "No console user other than root to start Zubro Nimbrel for. Skipping its launch.");
      return -1;
    }
  }
  unsigned long error = 0, exitStatus = 0;
  int reserved = 0;
  // The effective user id is tested again to choose the launcher: 0 takes the de-elevated one,
  // while a run as user 501, for example, starts the program directly with its own rights.
  const bool started =
      ::geteuid() == 0
          ? KivoUtils::ProcessUtils::LaunchProcessDeElevated(executable, {"--showwindow=false"}, error, false,
                                                             exitStatus, false)
          : KivoUtils::ProcessUtils::LaunchProcess(executable, {"--showwindow=false"}, error, false, exitStatus,
                                                   false, reserved);
  if (!started) {
    // The format uses %d while both values are unsigned long, so they are cast to the width that a
    // variadic call expects.
    Log(kivo::LOG_INFO, "Failed to launch Zubro Nimbrel. ErrorCode: %d ReturnCode: %d", static_cast<int>(error),
        static_cast<int>(exitStatus));
  }
  return -1;
}

// ---- 35: the product's launch ----

int32_t WorkflowManager::launchProduct(WorkflowManager* manager) {
  manager->registerUriHandler();
  manager->postMessage(kTargetUI, "showLaunchingProductScreen", "");
  // A configured detail takes precedence over the current product's driver XML. With neither a
  // detail nor a product, the XML stays empty and the launch message is still sent.
  const std::string detail = Setting(manager, "launchProductDetail");
  std::string driverXml;
  if (detail.empty()) {
    ESDProductInfo* product = manager->metaData != nullptr ? manager->metaData->currentProduct : nullptr;
    if (product != nullptr) product->properties.get(ESDProductInfo::kDriverXMLData, driverXml);
  } else {
    // The detail is inserted as markup, not as escaped text, so it must be a well-formed run of
    // elements without a DriverInfo root of its own.
    driverXml = "<DriverInfo>" + detail + "</DriverInfo>";
  }
  std::string data;
  FWBSUtils::createMessageData(data, ESDProductInfo::kDriverXMLData, driverXml);
  manager->postMessage(kTargetPeer, "launchFWProduct", data);
  manager->waitForHelperAction();
  // The constant is in microseconds and the helper function works in milliseconds: 5000000 / 1000
  // passes 5000, and a returned 5000 becomes 5000000 again for pause. The cast to 64 bits comes
  // before the multiplication so that a long pause cannot overflow a 32-bit product.
  manager->pause(static_cast<int64_t>(KivoUtils::LaunchPauseMilliseconds(kLaunchPauseMicroseconds / 1000)) * 1000);
  return -1;
}

// ---- 18 in mode 5: the desktop manager's download and installation ----

int32_t WorkflowManager::downloadAndInstallDesktopManager(WorkflowManager* manager) {
  // The metadata may be null; each flag below tests it first and is then sent as "false".
  const ESDMetaData* meta = manager->metaData;
  // Flags travel as the words "true" and "false" because the message map holds only strings.
  auto flag = [](bool on) { return std::string(on ? "true" : "false"); };
  std::string data;
  FWBSUtils::createMessageDataFromMap(
      data, {{"packageServiceURL", manager->config != nullptr ? manager->config->getPackageServiceURL() : ""},
             {"ProxyUserName", manager->proxyUserName},
             {"ProxyPassword", manager->proxyPassword},
             {"IsNonNBProduct", flag(meta != nullptr && meta->isNonNBProduct())},
             {"IsQRMRequired", flag(meta != nullptr && meta->isQRMRequired())},
             {"IsNBDRequired", flag(meta != nullptr && meta->isNBDRequired())}});
  manager->postMessage(kTargetPeer, "downloadAndInstallZNB", data);
  manager->waitForHelperAction();
  return manager->lastResult;
}

// When a sleeper is set it replaces the real sleep entirely and receives the same number of
// microseconds, so a caller can control the wait without blocking the thread.
void WorkflowManager::pause(int64_t microseconds) {
  if (sleeper) {
    sleeper(microseconds);
    return;
  }
  std::this_thread::sleep_for(std::chrono::microseconds(microseconds));
}
