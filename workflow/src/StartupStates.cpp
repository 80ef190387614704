// The states that run before the installation proper: starting and connecting the elevated helper,
// proxy credentials, the network check, the installer's cross-process locks, the sign-in, the
// features service, the consent notice, the main screen, the install options, the desktop-manager
// installation and persisting the sign-in.
#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <string>

#include "KivoUtils/FileUtils.h"
#include "KivoUtils/HTTPConnector.h"
#include "KivoUtils/NativeLock.h"
#include "KivoUtils/StringUtils.h"
#include "KivoUtils/XMLParser1.h"
#include "bootstrap/AnalyticsServices.h"
#include "bootstrap/ApplicationContext.h"
#include "bootstrap/ConfigXml.h"
#include "bootstrap/DeploymentConfig.h"
#include "bootstrap/ESDMetaData.h"
#include "bootstrap/FWBSException.h"
#include "bootstrap/FWBSUtils.h"
#include "bootstrap/FWBSUtilsMac.h"
#include "bootstrap/FWPIMHelperUtils.h"
#include "bootstrap/HTTPUserAgent.h"
#include "bootstrap/LogSink.h"
#include "bootstrap/MessageGateway.h"
#include "bootstrap/SilentFailureLine.h"
#include "signin_integration/UserProfileSeam.h"
#include "workflow/WorkflowManager.h"

namespace {

constexpr const char* kComponent = "WorkflowManager";
constexpr int32_t kTargetUI = MessageGateway::kTargetUserInterface;
constexpr int32_t kTargetPeer = MessageGateway::kTargetPeer;

// Error codes shown on the error screens.
constexpr int32_t kErrorPipe = 1;
constexpr int32_t kErrorElevation = 24;
constexpr int32_t kErrorLocks = 81;
constexpr int32_t kErrorQrmWorkflow = 82;

// Results of these states.
constexpr int32_t kResultProxyError = 1;
constexpr int32_t kResultOnline = 2;
constexpr int32_t kResultOffline = 3;
constexpr int32_t kResultLockConflict = 4;
constexpr int32_t kResultNotSignedIn = 6;
constexpr int32_t kResultSignedIn = 7;
constexpr int32_t kResultShowConsent = 8;
constexpr int32_t kResultConsentGiven = 9;

constexpr int32_t kEventConsentAlreadyGiven = 18;
constexpr int32_t kKindUserApplicationSupport = 13;
constexpr int32_t kFeaturesTimeoutSeconds = 20;

// Foreign locks: tested, never taken.
constexpr int kPeltWorkflowLockId = 2097308744;
constexpr int kFWWorkflowLockId = 1724655217;
constexpr int kQrmWorkflowLockId = 8744545;

const char* const kSignInSilentLine = "Cannot show SignIn Screen as the workflow is Silent, continuing the workflow";
const char* const kEmptySignInUrlLine = "Empty VOVO Url received from Vek, continuing the workflow";

// Arguments reach a printf-style sink by value, so strings go in through c_str(). Variable text
// belongs in an argument and not in the format, where a percent sign would be read as a
// conversion.
template <typename... Args>
void Log(int32_t level, const char* format, Args... args) {
  gLogSinkFnPtr(level, gLogSubDomain, kComponent, "", "", format, args...);
}

// Without a configuration a setting reads as empty, so callers need no null check of their own.
std::string Setting(WorkflowManager* manager, const char* key) {
  return manager->config != nullptr ? manager->config->getProperty(key) : std::string();
}

std::string AppLocale(WorkflowManager* manager) {
  return manager->config != nullptr ? manager->config->getAppLocale() : std::string();
}

// The folder of the running bundle in modes 0 and 4; empty otherwise.
std::string SourceFolder(WorkflowManager* manager) {
  std::string folder;
  if (manager->mode == 0 || manager->mode == 4) {
    FWBSUtilsMac::getCurrentAppDirectory(folder);
    Log(kivo::LOG_INFO, "Source folder for the elevated helper: %s", folder.c_str());
  }
  return folder;
}

// Blocks until the wait for the user ends. lastResult may change during that wait, which is why
// callers read it after this call and not before.
void ShowError(WorkflowManager* manager, const char* screen, int32_t code, bool resumable) {
  std::string data;
  FWBSUtils::createErrorMessageData(data, code, resumable, "", "");
  manager->postMessage(kTargetUI, screen, data);
  manager->waitForUserAction();
}

// Shows the sign-in screen, and the proxy alert after a sign-in that failed on the proxy.
int32_t WaitForSignIn(WorkflowManager* manager, const char* screen, const std::string& data) {
  // A known value is stored before the screen is posted, so a wait that ends without a new result
  // returns 2 and not what an earlier state left behind.
  manager->lastResult = kResultOnline;
  manager->postMessage(kTargetUI, screen, data);
  manager->waitForUserAction();
  // Result 1 brings a second screen and a second wait, so the value returned is the one left after
  // the proxy alert.
  if (manager->lastResult == kResultProxyError) {
    manager->postMessage(kTargetUI, "showProxyAlert", "");
    manager->waitForUserAction();
  }
  return manager->lastResult;
}

// Besides answering, this stores the online result in lastResult, so a caller that gets true can
// return 2 at once. Only the exact text "true" counts, and a missing configuration means not
// silent.
bool SignInIsSilent(WorkflowManager* manager) {
  if (Setting(manager, ConfigXml::kIsSilent) != "true") return false;
  Log(kivo::LOG_INFO, "%s", kSignInSilentLine);
  manager->lastResult = kResultOnline;
  return true;
}

// Ties the id looked up in the features answer to the two names under which the outcome is added
// to analytics.
struct FeatureFlag {
  const char* id;
  const char* eventServiceName;
  const char* ingestName;
};

// fetchFeatures walks the whole table, so a row added here is looked up and reported without
// further code.
const FeatureFlag kFeatureFlags[] = {
    {"com.zubro.kivo.znb.v1.useGreyspurDownload", "UseGreyspurDownload", "fwbs.use_greyspur_download"},
    {"com.zubro.kivo.znb.v1.useGreyspurExtractionV2", "UseGreyspurExtraction", "fwbs.use_greyspur_extraction"},
    {"com.zubro.kivo.znb.v1.useFaywindRollbackV2", "UseFaywindRollback", "fwbs.use_faywind_rollback"},
};

}  // namespace

// ---- 1, 3: the elevated helper ----

int32_t WorkflowManager::launchElevatedHelper(WorkflowManager* manager) {
  // Starts the elevated copy and links to it. The two flags keep the cases apart: launched and
  // connected means the link is up, launched alone means the copy started without a link, and
  // neither means the start itself failed.
  MessageGateway* gateway = manager->gateway;
  if (manager->mode == 2 && (manager->config == nullptr || !manager->config->isSkipUpdateInfo())) {
    // The helper started without elevation (state 2) makes room for the elevated one.
    manager->postMessage(kTargetPeer, "quit", "");
    // The quit message goes to the peer at the other end of this link, so it has to be posted
    // before the link is closed.
    if (gateway != nullptr) gateway->closeIPC();
  }
  const std::string sourceFolder = SourceFolder(manager);
  bool launched = false;
  bool connected = false;
  {
    // Rights are judged, the copy started and the link's FIFOs made with the process's own ids,
    // never overlapping a folder lookup made as the console user.
    KivoUtils::KeepOwnUser ownIds;
    // The link is tried only after a successful launch. The guard on the ids ends with this block,
    // so the error screens below, which wait for the user, run after it is gone.
    launched = gateway != nullptr && gateway->launchSelfElevated(sourceFolder);
    connected = launched && gateway->initIPC(true);
  }
  if (launched) {
    if (connected) return manager->lastResult;
    if (manager->cancelled) {
      // The run was cancelled while the link was being made: it ends as cancelled, not as a failure.
      Log(kivo::LOG_INFO, "The run was cancelled before the elevated helper linked.");
      return manager->lastResult;
    }
    Log(kivo::LOG_ERROR, "Failed to connect over IPC.");
    ShowError(manager, "genericError", kErrorPipe, false);
    return manager->lastResult;
  }
  Log(kivo::LOG_ERROR, "Failed to launch self in elevated mode.");
  // A failed launch is shown as resumable with code 24, while a failed link is shown as not
  // resumable with code 1.
  ShowError(manager, "znbInstallError", kErrorElevation, true);
  return manager->lastResult;
}

// Asks the connected helper for a launch from FWBox and then moves the link to the new process.
// The pipe name is a fresh GUID sent with the request, so the other side can know it before this
// side opens the pipe. The request and the wait for the helper must come before the old link is
// closed.
int32_t WorkflowManager::relaunchFromFWBox(WorkflowManager* manager) {
  std::string pipeName;
  KivoUtils::StringUtils::GUIDString(pipeName);
  // "true" is sent only for a non-NB product that does not need NBD; a non-NB product that needs
  // it goes out as "false".
  const bool nonNB =
      manager->metaData != nullptr && manager->metaData->isNonNBProduct() && !manager->metaData->isNBDRequired();
  const std::string sourceFolder = SourceFolder(manager);
  std::string data;
  FWBSUtils::createMessageDataFromMap(
      data, {{"pipename", pipeName}, {"isNonNB", nonNB ? "true" : "false"}, {"sourceFolder", sourceFolder}});
  manager->postMessage(kTargetPeer, "launchSelfFromFWBox", data);
  manager->waitForHelperAction();
  // After a cancel, the old helper is neither told to quit nor disconnected here, and no error is
  // shown.
  if (!manager->cancelled) {
    manager->postMessage(kTargetPeer, "quit", "");
    MessageGateway* gateway = manager->gateway;
    // The comma expression closes the old link and yields true, so the close can sit in the chain.
    // The steps run left to right and stop at the first failure; the new name and callback must be
    // set before initIPC opens the link.
    const bool connected = gateway != nullptr && (gateway->closeIPC(), true) &&
                           gateway->setPipeNameAndCallback(pipeName, &ApplicationContext::onGatewayMessage) &&
                           gateway->initIPC(true);
    if (!connected) {
      Log(kivo::LOG_ERROR, "Failed to connect over IPC with Self launched from FWBox");
      ShowError(manager, "genericError", kErrorPipe, false);
    }
  }
  return manager->lastResult;
}

// ---- 4, 5: proxy and network ----

int32_t WorkflowManager::readProxyCredentials(WorkflowManager* manager) {
  // A user name in the configuration wins over the credentials kept in the profile and brings its
  // own password, even an empty one. With no configured name and no profile, both members keep
  // what they held.
  const std::string user = Setting(manager, "proxyUserName");
  if (user.empty()) {
    if (manager->profile != nullptr) manager->profile->getProxyCredentials(manager->proxyUserName, manager->proxyPassword);
  } else {
    manager->proxyUserName = user;
    manager->proxyPassword = Setting(manager, "proxyPassword");
  }
  return manager->lastResult;
}

// Sorts the connection code into no network, proxy trouble or online. Only the codes listed count
// as failures; any other value falls to the default and is treated as online.
int32_t WorkflowManager::checkNetwork(WorkflowManager* manager) {
  const int code = FWBSUtils::checkInternetConnection(manager->proxyUserName, manager->proxyPassword);
  switch (code) {
    case 5:
    case 65:
    case 66:
    case 68:
    case 178:
      // Modes 2, 5 and 6 stop at a screen and return what the wait left in lastResult. The other
      // modes carry on offline, with result 3 and analytics turned off.
      if (manager->mode == 2 || manager->mode == 5 || manager->mode == 6) {
        manager->postMessage(kTargetUI, "showNoNetworkScreen", "");
        manager->waitForUserAction();
        return manager->lastResult;
      }
      manager->lastResult = kResultOffline;
      analyticsSetEnabled(manager->analytics, false);
      return kResultOffline;
    case 190:
    case 191:
      manager->postMessage(kTargetUI, "showProxyAlert", "");
      manager->waitForUserAction();
      return manager->lastResult;
    default:
      // This is the only branch that applies the proxy credentials, so it happens once the check
      // has reported neither a network nor a proxy code.
      manager->setProxyCredentials();
      // Back online: analytics is on again, unless the identity service refused the user.
      if (!manager->analyticsOffForRefusedSignIn) analyticsSetEnabled(manager->analytics, true);
      manager->lastResult = kResultOnline;
      return kResultOnline;
  }
}

// ---- 6, 10: the installer's locks ----

namespace {

// The parts of a lock holder's description, "process <pid> (<program>) of user <user>"; false for
// any other text.
bool HolderParts(const std::string& holder, std::string& pid, std::string& program, std::string& user) {
  static const std::string kProcess = "process ";
  static const std::string kOfUser = ") of user ";
  if (holder.compare(0, kProcess.size(), kProcess) != 0) return false;
  // The first opening and the last closing mark are used, so brackets inside the program name
  // survive: "process 412 (Setup (2)) of user admin" gives 412, "Setup (2)" and admin.
  const size_t open = holder.find(" (", kProcess.size());
  const size_t close = holder.rfind(kOfUser);
  // A closing mark found before the opening one would make the unsigned length for substr wrap
  // around, so such text is refused.
  if (open == std::string::npos || close == std::string::npos || close < open) return false;
  pid = holder.substr(kProcess.size(), open - kProcess.size());
  program = holder.substr(open + 2, close - open - 2);
  user = holder.substr(close + kOfUser.size());
  // The outputs are already written here, so they mean something only when this returns true. The
  // process id must be non-empty and all digits; program and user may be empty.
  return !pid.empty() && pid.find_first_not_of("0123456789") == std::string::npos;
}

// Names the process that keeps a lock, so that a person knows which one to end: in the log, and on
// the line of a run that fails for it.
void LogLockHolder(const std::string& holder) {
  // An empty description names no process, so nothing is logged or recorded.
  if (holder.empty()) return;
  Log(kivo::LOG_ERROR, "The lock is held by %s", holder.c_str());
  std::string pid, program, user;
  // A description that splits is recorded under a key with its three parts as separate values; any
  // other text is recorded whole.
  if (HolderParts(holder, pid, program, user)) {
    silent_failure::recordCauseKey(silent_failure::kCauseLockHolderKey, {pid, program, user},
                                   "The lock is held by " + holder);
  } else {
    silent_failure::recordCause("The lock is held by " + holder);
  }
}

// A lock that was not obtained because the lock folder cannot be made or trusted (a home that is a
// file, say), not because another run holds it.
void NoteUnusableLockFolder(WorkflowManager* manager) {
  // An empty path is the sign of an unusable folder. With a path, the flag keeps its value and the
  // failure goes on counting as a lock conflict.
  if (!KivoUtils::LockFolderPath().empty()) return;
  Log(kivo::LOG_ERROR, "The folder of the installer's locks cannot be made or used");
  manager->lockFolderUnusable = true;
}

// A lock that was not obtained because the file in its place cannot be used (a link, a second name
// of another file, a FIFO or a folder, another user's file), not because another run holds it: the
// log and the failure's line say which file and why. False when nothing was refused.
bool NoteUnusableLockFile(WorkflowManager* manager, const std::string& reason) {
  if (reason.empty()) return false;
  const std::string cause = "The installer's lock file cannot be used: " + reason;
  Log(kivo::LOG_ERROR, "%s", cause.c_str());
  silent_failure::recordCauseKey("InstallerLockFileUnusable", {reason}, cause);
  // The folder's flag serves for a bad file too, because showLockError needs to know only that no
  // other run is to blame.
  manager->lockFolderUnusable = true;
  return true;
}

}  // namespace

// Takes the two locks of this installer, then tests those of other workflows. On success both stay
// held after the return, and lastResult is returned as it was. On any conflict neither is held,
// errorCode says which screen code to show, and the result is 4.
int32_t WorkflowManager::acquireInstallerLocks(WorkflowManager* manager) {
  // Cleared on entry, so that an earlier attempt's folder or file trouble does not choose the
  // screen for this one.
  manager->lockFolderUnusable = false;
  if (!manager->bootstrapperLock.acquireLock()) {
    Log(kivo::LOG_ERROR, "Failed to acquire Bootstrapper Lock");
    // A refused lock file explains the failure by itself. Only without such a reason is the holder
    // looked up and the lock folder checked.
    if (!NoteUnusableLockFile(manager, manager->bootstrapperLock.unusableReason())) {
      LogLockHolder(KivoUtils::SystemLevelMutex::HolderDescription(kBootstrapperLockId));
      NoteUnusableLockFolder(manager);
    }
    manager->errorCode = kErrorLocks;
    return kResultLockConflict;
  }
  Log(kivo::LOG_INFO, "Bootstrapper Lock acquired");
  if (!manager->dezLock.acquireLock()) {
    Log(kivo::LOG_ERROR, "Failed to acquire DEZ Lock");
    if (!NoteUnusableLockFile(manager, manager->dezLock.unusableReason())) {
      LogLockHolder(manager->dezLock.holderDescription());
      NoteUnusableLockFolder(manager);
    }
    manager->errorCode = kErrorLocks;
    // The first lock is already held at this point; keeping it would make other runs see a
    // conflict with a run that did not get past this state.
    manager->bootstrapperLock.releaseLock();
    return kResultLockConflict;
  }
  Log(kivo::LOG_INFO, "DEZ Lock acquired");

  // Every foreign lock is tested before any is judged.
  const bool znbInstalling = KivoUtils::SystemLevelMutex::IsLocked(kZnbInstallationLockId);
  const bool peltRunning = KivoUtils::SystemLevelMutex::IsLocked(kPeltWorkflowLockId);
  const bool fwRunning = KivoUtils::SystemLevelMutex::IsLocked(kFWWorkflowLockId);
  const bool qrmRunning =
      KivoUtils::NativeLock::IsLocked(kQrmWorkflowLockId, 255, KivoUtils::kLockTypeTmpFolder, nullptr, false);
  if (znbInstalling || peltRunning || fwRunning) {
    Log(kivo::LOG_ERROR, "%s",
        znbInstalling ? "ZNB installation is going on"
                      : (peltRunning ? "Pelt workflow is going on" : "FW workflow is going on"));
    // The choice follows the same order as the message above, ZNB, then Pelt, then FW, so the
    // holder named belongs to the workflow named when several are running.
    LogLockHolder(KivoUtils::SystemLevelMutex::HolderDescription(
        znbInstalling ? kZnbInstallationLockId : (peltRunning ? kPeltWorkflowLockId : kFWWorkflowLockId)));
    manager->errorCode = kErrorLocks;
  } else if (qrmRunning) {
    Log(kivo::LOG_ERROR, "QRM workflow is going on");
    // This lock is looked up with the same id, range and folder type as in the test above; other
    // arguments would describe a different lock.
    LogLockHolder(KivoUtils::NativeLock::HolderDescription(kQrmWorkflowLockId, 255, KivoUtils::kLockTypeTmpFolder,
                                                           nullptr, false));
    // QRM has its own code, 82, and is reported only when none of the three other workflows is
    // running.
    manager->errorCode = kErrorQrmWorkflow;
  } else {
    return manager->lastResult;
  }
  // Both locks were taken before the foreign ones were tested, so both are given back before the
  // conflict is returned.
  manager->bootstrapperLock.releaseLock();
  manager->dezLock.releaseLock();
  return kResultLockConflict;
}

int32_t WorkflowManager::showLockError(WorkflowManager* manager) {
  // No other run holds the locks when their folder cannot be made or a lock file cannot be used:
  // the generic words, same code.
  if (manager->errorCode == kErrorLocks && manager->lockFolderUnusable) {
    ShowError(manager, "genericError", kErrorLocks, false);
    return manager->lastResult;
  }
  // Reached when another run or workflow is in the way. errorCode was set by
  // acquireInstallerLocks: 82 for the QRM workflow, 81 for the rest.
  ShowError(manager, "znbInstallError", manager->errorCode, false);
  return manager->lastResult;
}

// ---- 11, 14, 43: sign-in ----

int32_t WorkflowManager::checkSignedIn(WorkflowManager* manager) {
  // Without a profile the user counts as not signed in. The answer is stored in lastResult as well
  // as returned: 7 when signed in, 6 when not.
  const bool signedIn = manager->profile != nullptr && manager->profile->isUserSignedIn();
  manager->lastResult = signedIn ? kResultSignedIn : kResultNotSignedIn;
  return manager->lastResult;
}

// Has three ways out: a silent run returns 2 without a screen, an empty address returns 3 without
// a screen, and otherwise the result comes from the wait on the sign-in screen.
int32_t WorkflowManager::showTyxSignIn(WorkflowManager* manager) {
  if (SignInIsSilent(manager)) return kResultOnline;
  const std::string url = manager->profile != nullptr ? manager->profile->getSignInUrl(AppLocale(manager)) : "";
  if (url.empty()) {
    Log(kivo::LOG_WARN, "%s", kEmptySignInUrlLine);
    manager->lastResult = kResultOffline;
    return kResultOffline;
  }
  std::string data;
  FWBSUtils::createMessageData(data, "loginURL", url);
  return WaitForSignIn(manager, "showTyxScreen", data);
}

// Works like showTyxSignIn but sends the screen two addresses, an internal one and an external one
// for the browser.
int32_t WorkflowManager::showBrowserTyxSignIn(WorkflowManager* manager) {
  if (SignInIsSilent(manager)) return kResultOnline;
  std::string internalUrl, externalUrl;
  // The exceptions are a local way out: both failures meet in one handler that logs the reason and
  // returns 3, so the workflow goes on without a sign-in. Exceptions of other types pass through
  // to the caller.
  try {
    const std::string locale = AppLocale(manager);
    // The plain sign-in address is only tested for being empty and is not sent on; the screen gets
    // the pair fetched next.
    if (manager->profile == nullptr || manager->profile->getSignInUrl(locale).empty()) {
      throw FWBSException(kEmptySignInUrlLine, 0);
    }
    if (!manager->profile->getWebSSOUrls(locale, internalUrl, externalUrl)) {
      throw FWBSException("Failed to retreive WebSSO Urls, continuing the workflow", 0);
    }
  } catch (const FWBSException& failure) {
    Log(kivo::LOG_WARN, "%s", failure.message.c_str());
    manager->lastResult = kResultOffline;
    return kResultOffline;
  }
  std::string data;
  FWBSUtils::createMessageDataFromMap(data, {{"tyxScreenURL", internalUrl}, {"tyxBrowserURL", externalUrl}});
  return WaitForSignIn(manager, "showBrowserTyxScreen", data);
}

// ---- 20: features ----

int32_t WorkflowManager::fetchFeatures(WorkflowManager* manager) {
  // Fetches the features answer, keeps it in featuresData and adds the state of each flag in the
  // table to analytics. A failed fetch is only a warning: lastResult is returned unchanged either
  // way.
  KivoUtils::HTTPRequest request;
  request.url = manager->config != nullptr ? manager->config->getFeaturesServiceURL() : std::string();
  request.method = "GET";
  request.timeout = kFeaturesTimeoutSeconds;
  request.maxResponseBytes = KivoUtils::kMaxSmallAnswerBytes;  // a small answer
  request.headers["x-zubro-app-id"] = "znbc-fwcore-desktop";
  request.headers["Accept"] = "application/xml";
  const std::string apiKey = DeploymentConfig::Get(DeploymentConfig::kFeaturesAPIKey);
  // With no key deployed the header is left out altogether instead of being sent empty.
  if (!apiKey.empty()) request.headers["x-api-key"] = apiKey;
  request.headers["User-Agent"] = zubro::Nimbrel::HTTPUserAgent::getHTTPUserAgentForREZ();
  request.headers["Authorization"] =
      "Bearer " + (manager->profile != nullptr ? manager->profile->getAccessToken() : std::string());

  KivoUtils::HTTPConnector connector;
  connector.setProxyCredentials(Setting(manager, "proxyUserName"), Setting(manager, "proxyPassword"));
  std::string body;
  const int result = connector.sendHTTPRequest(request, nullptr, body);
  Log(kivo::LOG_TRACE, "sendHTTPRequest response: %d", result);
  if (result != 0) {
    // Data from an earlier fetch is dropped, so later readers do not take old flags for current
    // ones. The analytics properties are not touched on this path.
    manager->featuresData.clear();
    Log(kivo::LOG_WARN, "Unable to fetch features data from server. Error code: %d", result);
    return manager->lastResult;
  }
  manager->featuresData = body;
  // Without a current product the flags are looked up with an empty code, so they are still
  // reported.
  const std::string sapCode = manager->metaData != nullptr && manager->metaData->currentProduct != nullptr
                                  ? manager->metaData->currentProduct->sapCode
                                  : std::string();
  for (const FeatureFlag& flag : kFeatureFlags) {
    const bool on = FWPIMHelperUtils::isFeatureEnabledForSAPCode(manager->featuresData, sapCode, flag.id);
    analyticsAddCommonProperty(manager->analytics, flag.eventServiceName, flag.ingestName, on ? "true" : "false");
  }
  return manager->lastResult;
}

// ---- 15, 16: consent ----

int32_t WorkflowManager::checkConsent(WorkflowManager* manager) {
  // In mode 5 the product information is refreshed first and the codex version sent to the screen.
  // The rest decides on the consent record: every doubt about it leads to showing the notice, and
  // only a readable record that says yes skips it.
  if (manager->mode == 5 && manager->metaData != nullptr) {
    // The download ends early when the run ends or is cancelled (an interrupt of a silent run).
    manager->metaData->updateProductInfoFromREZ(
        [manager] { return manager->cancelled.load() || !manager->running.load(); });
    // Read after the refresh, so the version sent is the updated one; without a product an empty
    // version is sent.
    const ESDProductInfo* product = manager->metaData->currentProduct;
    std::string data;
    FWBSUtils::createMessageData(data, "updatedCodexVersion", product != nullptr ? product->codexVersion : "");
    manager->postMessage(kTargetUI, "updateCodexVersion", data);
  }
  std::string path;
  if (!consentRecordPath(path)) return kResultShowConsent;
  struct stat st {};
  // lstat looks at the entry itself, so a link is recognised as a link and not judged by its
  // target. A missing record fails here and the notice is shown.
  if (::lstat(path.c_str(), &st) != 0) return kResultShowConsent;
  if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) {
    // A folder goes with its contents; a link goes as a link, never what it points at.
    KivoUtils::FileUtils::DeleteDirectoryAtPath(path, true, false, nullptr, false, false);
    return kResultShowConsent;
  }
  // Anything else, such as a FIFO or a device, is left in place and not opened, since reading from
  // a FIFO could block the run.
  if (!S_ISREG(st.st_mode)) return kResultShowConsent;
  KivoUtils::XMLParser1 parser;
  if (!parser.initWithXMLPath(path)) return kResultShowConsent;
  std::string shown;
  parser.stringValueForXQuery("/prefs/property[@key='piiNoticeShown']", shown);
  // The case is ignored, so "Yes" and "YES" count. A missing property leaves the text different
  // from "yes" and the notice is shown.
  if (KivoUtils::StringUtils::ToLower(shown) != "yes") return kResultShowConsent;
  analyticsSendConsentEvent(manager->analytics, kEventConsentAlreadyGiven, "");
  // The result is returned without being stored, so lastResult still holds the value of an earlier
  // state.
  return kResultConsentGiven;
}

int32_t WorkflowManager::showConsentScreen(WorkflowManager* manager) {
  // Returns -1 without showing anything when the configuration hides the notice. Without a
  // configuration the notice is shown.
  if (manager->config != nullptr && manager->config->isHidePIIScreen()) return -1;
  manager->postMessage(kTargetUI, "showPIIScreen", "");
  manager->waitForUserAction();
  return manager->lastResult;
}

// ---- 17, 38, 18, 19 ----

int32_t WorkflowManager::enterMainScreen(WorkflowManager* manager) {
  // Unlike the other screens here, this one is posted without waiting, so the workflow goes on
  // while it is displayed.
  manager->postMessage(kTargetUI, "showMainScreen", "");
  return manager->lastResult;
}

int32_t WorkflowManager::showInstallOptions(WorkflowManager* manager) {
  // The default is the reverse of the consent notice: without a configuration, or unless it asks
  // for the options, the screen is skipped with -1.
  if (manager->config == nullptr || !manager->config->isShowInstallOptions()) return -1;
  manager->postMessage(kTargetUI, "showInstallOptionScreen", "");
  manager->waitForUserAction();
  return manager->lastResult;
}

int32_t WorkflowManager::installZnb(WorkflowManager* manager) {
  // Both answers come from the metadata and fall back to false without it, so the helper gets an
  // explicit "true" or "false" for each.
  const bool qrm = manager->metaData != nullptr && manager->metaData->isQRMRequired();
  const bool nbd = manager->metaData != nullptr && manager->metaData->isNBDRequired();
  std::string data;
  FWBSUtils::createMessageDataFromMap(data, {{"IsQRMRequired", qrm ? "true" : "false"},
                                             {"IsNBDRequired", nbd ? "true" : "false"}});
  manager->postMessage(kTargetPeer, "installZNB", data);
  // The installation is done by the peer; this side only waits, then returns whatever result
  // stands in lastResult.
  manager->waitForHelperAction();
  return manager->lastResult;
}

// Without a profile there is nowhere to save to, so nothing happens. lastResult is handed on as it
// was, and the outcome of saving does not change it.
int32_t WorkflowManager::persistSignIn(WorkflowManager* manager) {
  if (manager->profile == nullptr) return manager->lastResult;
  manager->profile->persistDeviceToken();
  // The device token is saved regardless of this choice; the proxy credentials are saved only when
  // the member holds the exact text "true". It is a string, not a flag, so any other spelling
  // means no.
  if (manager->rememberProxyCredentials == "true") {
    Log(kivo::LOG_DEBUG, "Saving proxy credentials");
    manager->profile->setProxyCredentials(manager->proxyUserName, manager->proxyPassword, true);
  }
  return manager->lastResult;
}
