// Operations that several states and message handlers share: proxy credentials, the page's retry,
// the consent record, a suite product's launch, the driver XML extensions, the install engine's
// minimum version and the URI handler's registration. Each reports failures through the log only.
#include <time.h>

#include <exception>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "KivoUtils/EventUtils.h"
#include "KivoUtils/FileUtils.h"
#include "KivoUtils/ProcessUtils.h"
#include "KivoUtils/StringUtils.h"
#include "KivoUtils/XMLParser1.h"
#include "bootstrap/AnalyticsServices.h"
#include "bootstrap/ConfigXml.h"
#include "bootstrap/ESDMetaData.h"
#include "bootstrap/FWBSUtils.h"
#include "bootstrap/LogSink.h"
#include "bootstrap/MessageGateway.h"
#include "bootstrap/SilentFailureLine.h"
#include "signin_integration/UserProfileSeam.h"
#include "workflow/WorkflowManager.h"

using KivoUtils::EventUtils;
using KivoUtils::FileUtils;
using KivoUtils::StringUtils;
using KivoUtils::XMLParser1;

namespace {

constexpr const char* kComponent = "WorkflowManager";
constexpr int32_t kEventConsentGiven = 17;
constexpr int32_t kKindUserApplicationSupport = 13;
constexpr int32_t kKindDesktopCommon = 35;
constexpr int32_t kInstallerFW = 0;
constexpr int32_t kInstallerThirdParty = 2;

// Both values are passed on every call, used or not. A format may therefore hold at most two
// conversions, and each must be %s, since the arguments are C strings.
void Log(int32_t level, const char* format, const std::string& value = "", const std::string& value2 = "") {
  gLogSinkFnPtr(level, gLogSubDomain, kComponent, "", "", format, value.c_str(), value2.c_str());
}

// The element at the path, else a new empty one named `name` under `parent`.
XMLParser1::ZBNode FindOrAdd(XMLParser1& parser, const std::string& path, const std::string& name,
                             XMLParser1::ZBNode parent) {
  // The result is null when the path matches nothing and there is no parent, or when the child
  // could not be added. A null parent is accepted so that calls can be chained and only the last
  // result needs a check, as addProxyToDriverXml does.
  XMLParser1::ZBNode node = parser.getNodeForXQuery(path);
  if (node == nullptr && parent != nullptr) parser.addChildToNode(name, "", parent, node);
  return node;
}

}  // namespace

// Hands the stored credentials to the profile, the analytics, the page and the config.
// handleMessage fills the members first and calls retry afterwards, so the repeated step already
// finds the new values.
void WorkflowManager::setProxyCredentials() {
  // The page sends this as text and only the exact text "true" counts; "True", "1" or an empty
  // value means that the credentials are not to be remembered.
  const bool remember = rememberProxyCredentials == "true";
  if (profile != nullptr) profile->setProxyCredentials(proxyUserName, proxyPassword, remember);
  analyticsSetProxyAuthentication(analytics, proxyUserName, proxyPassword);
  std::string data;
  XMLParser1 document;
  XMLParser1::ZBNode root = nullptr;
  if (!document.initWithXMLString("<messageData></messageData>") || !document.getRootNode(root) ||
      !document.addChildToNode("proxyUserName", proxyUserName, root) ||
      !document.addChildToNode("proxyPassword", proxyPassword, root) || !document.getXMLString(data)) {
    // A half-built document is not sent. The message itself still goes out, with empty data.
    data.clear();
  }
  postMessage(MessageGateway::kTargetUserInterface, "setProxyCredentials", data);
  if (config != nullptr) {
    config->setProperty("proxyUserName", proxyUserName);
    config->setProperty("proxyPassword", proxyPassword);
  }
}

// What a retry means depends on the state that is waiting. The first group repeats its step in
// this process: the result asks for another run and the event wakes the state. States 12, 23, 25
// and 28 have their work done by the peer, so the retry is sent there instead. In other states the
// click has no effect.
void WorkflowManager::retry() {
  switch (stateMachine.getCurrentState()) {
    case 1:
    case 2:
    case 5:
    case 14:
    case 22:
    case 27:
    case 42:
    case 43:
      // The result is stored before the event is set, because the state may wake and read it at
      // once.
      lastResult = kResultRunAgain;
      EventUtils::SetEvnt(userActionEvent);
      break;
    case 12:
      // A failed check the peer has ended has nothing left to retry: the state asks for a new one.
      if (failedUpdateCheckEnded.exchange(false)) {
        lastResult = kResultRunAgain;
        EventUtils::SetEvnt(helperActionEvent);
        break;
      }
      [[fallthrough]];
    case 23:
    case 25:
    case 28: {
      // The peer gets a bare driver document that carries nothing but the proxy credentials, if
      // there are any. No event is set and lastResult stays as it is: the state keeps waiting for
      // the peer's messages.
      std::string driverXml = "<DriverInfo></DriverInfo>";
      addProxyToDriverXml(driverXml);
      std::string data;
      FWBSUtils::createMessageDataFromMap(data, {{ESDProductInfo::kDriverXMLData, driverXml}});
      postMessage(MessageGateway::kTargetPeer, "retryFWProduct", data);
      break;
    }
    default:
      break;
  }
}

// The path is written only on success; on failure the caller's string stays untouched. Nothing is
// created here.
bool WorkflowManager::consentRecordPath(std::string& path) {
  std::string folder;
  if (!FileUtils::GetDirectoryPath(kKindUserApplicationSupport, folder) || folder.empty()) return false;
  path = folder + "/Zubro/PII/com.zubro.pii.prefs";
  return true;
}

// The analytics event goes out first, so the consent is reported even when the record cannot be
// written. The caller does not learn of a failed write, and the workflow moves on either way.
void WorkflowManager::saveConsentRecord(const std::string& consentButtonLabel) {
  analyticsSendConsentEvent(analytics, kEventConsentGiven, consentButtonLabel);
  std::string path;
  if (!consentRecordPath(path)) {
    Log(kivo::LOG_ERROR, "Save PII failed - File: %s", path);
    return;
  }
  // Zeroed so that a failed time conversion leaves an empty timestamp instead of undefined bytes.
  // The text is local time without a zone.
  char stamp[64] = {0};
  const time_t now = ::time(nullptr);
  struct tm local {};
  if (::localtime_r(&now, &local) != nullptr) ::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  // A missing profile or config gives empty values; the record is still written with all its keys.
  // The order here is the order of the elements in the file.
  const std::pair<const char*, std::string> properties[] = {
      {"piiNoticeShown", "YES"},
      {"piiNoticeVersion", "2.0"},
      {"timestamp", stamp},
      {"zubroID", profile != nullptr ? profile->getEmailAddress() : ""},
      {"userGuid", profile != nullptr ? profile->getUserGUID() : ""},
      {"authGuid", profile != nullptr ? profile->getAuthId() : ""},
      {"locale", config != nullptr ? config->getAppLocale() : ""},
      {"consentButtonLabel", consentButtonLabel},
  };
  XMLParser1 document;
  XMLParser1::ZBNode root = nullptr;
  std::string xml;
  bool built = document.initWithXMLString("<prefs/>") && document.getRootNode(root);
  for (const auto& [key, value] : properties) {
    XMLParser1::ZBNode property = nullptr;
    // Each entry becomes one property element with the name in its key attribute and the value as
    // its content. Once a step fails, built stays false and the remaining steps are skipped, so an
    // incomplete record is never written.
    built = built && document.addChildToNode("property", value, root, property) &&
            document.addAttributeToNode(property, "key", key);
  }
  // The record's folders are made for the console user and the record is written in the folder
  // reached from the home folder without following a link; it belongs to that user. A folder in the
  // record's place goes with its contents; a file or a link there is replaced, never written through.
  if (!built || !document.getXMLString(xml) || !FileUtils::CreateUserFileWithContentAtPath(path, xml, 0755)) {
    Log(kivo::LOG_ERROR, "Save PII failed - File: %s", path);
  }
}

// Works on the caller's text in place and replaces it only at the very end, so each early return
// leaves the driver XML as it was. With "<DriverInfo></DriverInfo>" and stored credentials, the
// result holds a RequestInfo with ProxyUserName and ProxyPassword inside DriverInfo.
void WorkflowManager::addProxyToDriverXml(std::string& driverXml) {
  // Only when both are empty is there nothing to add; a user name without a password is still
  // passed on.
  if (proxyUserName.empty() && proxyPassword.empty()) return;
  XMLParser1 parser;
  if (!parser.initWithXMLString(driverXml)) {
    Log(kivo::LOG_WARN, "Error in parsing driver XML. Proxy details not added.");
    return;
  }
  std::string user, password;
  parser.stringValueForXQuery("/DriverInfo/RequestInfo/ProxyUserName", user);
  parser.stringValueForXQuery("/DriverInfo/RequestInfo/ProxyPassword", password);
  if (!user.empty() || !password.empty()) return;  // the driver's own credentials stay in force
  XMLParser1::ZBNode root = nullptr;
  if (!parser.getRootNode(root)) return;
  // These two steps build the missing part of the path from the top down. If the first gives null,
  // the second can still find an existing element but adds none, and the check below ends the
  // work.
  XMLParser1::ZBNode driverInfo = FindOrAdd(parser, "/DriverInfo", "DriverInfo", root);
  XMLParser1::ZBNode requestInfo = FindOrAdd(parser, "/DriverInfo/RequestInfo", "RequestInfo", driverInfo);
  if (requestInfo == nullptr) return;
  parser.addChildToNode("ProxyUserName", proxyUserName, requestInfo);
  parser.addChildToNode("ProxyPassword", proxyPassword, requestInfo);
  std::string xml;
  if (parser.getXMLString(xml)) driverXml = xml;
}

// Adds the display language, the zip check and the features to RequestInfo, creating that element
// under the root when it is absent. As in addProxyToDriverXml, the caller's text changes only if
// the whole document can be written out again.
void WorkflowManager::addRequestInfoExtras(std::string& driverXml) {
  XMLParser1 parser;
  // A text that does not parse goes on to the install engine unchanged.
  if (!parser.initWithXMLString(driverXml)) return;
  XMLParser1::ZBNode root = nullptr;
  if (!parser.getRootNode(root)) return;
  XMLParser1::ZBNode requestInfo = FindOrAdd(parser, "/DriverInfo/RequestInfo", "RequestInfo", root);
  if (requestInfo == nullptr) return;
  parser.addChildToNode("uiDisplayLanguage", config != nullptr ? config->getAppLocale() : "", requestInfo);
  // Added for modes 0 and 4 only. Mode 5 shares mode 0's transitions but does not get this
  // element.
  if (mode == 0 || mode == 4) parser.addChildToNode("verifyZips", "true", requestInfo);
  if (!featuresData.empty()) {
    XMLParser1 features;
    // The second parser serves only as a test: the features text is added as it was received, and
    // a text that is not XML is left out while the other elements stay.
    if (features.initWithXMLString(featuresData)) parser.addChildToNode("FeaturesData", featuresData, requestInfo);
  }
  std::string xml;
  if (parser.getXMLString(xml)) driverXml = xml;
}

// Runs on the launch thread and blocks until the launch is answered, so that launches follow one
// another. The product must match in all three fields, because a suite may list the same code with
// another version or platform.
void WorkflowManager::launchSuiteProduct(const std::string& sapCode, const std::string& codexVersion,
                                         const std::string& platform) {
  if (metaData == nullptr) return;
  // Posts the command and waits for the peer's answer, which wakes the launch (launchWaiting).
  auto command = [this](const char* name, const std::string& data) {
    // The event is reset before the command is posted: a leftover signal would end the wait at
    // once, and a reset after the post could wipe out a quick answer.
    EventUtils::ResetEvnt(launchAnswerEvent);
    // Must be set before the post. From here on handleMessage sends the peer's answers to
    // launchAnswerEvent; otherwise an early answer would wake a workflow state through
    // helperActionEvent.
    launchWaiting = true;
    postMessage(MessageGateway::kTargetPeer, name, data);
    if (gateway != nullptr && gateway->isLinkBroken()) {
      Log(kivo::LOG_ERROR, "The link to the helper is broken; its answer is not awaited.");
    } else if (EventUtils::WaitforEvent(launchAnswerEvent, -1) == KivoUtils::kEventError) {
      Log(kivo::LOG_ERROR, "Failed to wait for helper action event");
    }
    // From here the peer's answers wake the workflow states again.
    launchWaiting = false;
  };
  for (ESDProductInfo* product : metaData->products) {
    if (product == nullptr || product->sapCode != sapCode || product->codexVersion != codexVersion ||
        product->platform != platform) {
      continue;
    }
    std::string data;
    if (product->installerType == kInstallerFW) {
      std::string driverXml;
      product->properties.get(ESDProductInfo::kDriverXMLData, driverXml);
      FWBSUtils::createMessageData(data, ESDProductInfo::kDriverXMLData, driverXml);
      command("launchFWProduct", data);
    } else if (product->installerType == kInstallerThirdParty) {
      std::string arguments;
      for (size_t i = 0; i < product->launchCommand.arguments.size(); ++i) {
        // Joins the arguments into one text with a separator between them: "-a" and "b" become
        // "-a#@#b". No arguments give an empty text.
        if (i > 0) arguments += "#@#";
        arguments += product->launchCommand.arguments[i];
      }
      FWBSUtils::createMessageDataFromMap(data, {{"path", product->launchCommand.path}, {"arguments", arguments}});
      command("launchThirdPartyProduct", data);
    }
    return;  // the first match only; a package of the third kind launches nothing
  }
  Log(kivo::LOG_WARN, "No product matches the launch request for %s %s.", sapCode, codexVersion);
}

// Queues the launch and returns, so handleMessage is not held up while the peer starts the
// product.
void WorkflowManager::requestSuiteProductLaunch(const std::string& sapCode, const std::string& codexVersion,
                                                const std::string& platform) {
  {
    std::lock_guard<std::mutex> lock(launchMutex);
    // After stopLaunches no request is taken and no thread is started, which is what lets
    // stopLaunches look at launchThread without the lock.
    if (launchesStopped) return;
    // Counts only the waiting requests; the one being launched has already left the queue.
    if (launchRequests.size() >= kMaxPendingLaunches) {
      Log(kivo::LOG_WARN, "Too many launch requests wait; the request for %s %s is dropped.", sapCode, codexVersion);
      return;
    }
    launchRequests.push_back({sapCode, codexVersion, platform});
    // The thread starts with the first request and then serves all later ones. The check is made
    // under launchMutex, so two requests cannot both start one.
    if (!launchThread.joinable()) {
      try {
        launchThread = std::thread([this] { launchLoop(); });
      } catch (const std::exception&) {
        // Without a thread nobody would serve the entry, and it would be launched unexpectedly
        // once a later request managed to start one.
        launchRequests.clear();
        Log(kivo::LOG_ERROR, "The launch thread could not be started; the request for %s %s is dropped.", sapCode,
            codexVersion);
        return;
      }
    }
  }
  launchChanged.notify_all();
}

// Takes requests in the order they came, one at a time, until it is told to stop. Being the only
// reader of the queue, it never runs two launches side by side, which the single launchAnswerEvent
// and launchWaiting depend on.
void WorkflowManager::launchLoop() {
  std::unique_lock<std::mutex> lock(launchMutex);
  for (;;) {
    // The condition is checked before sleeping and after each wake, so a request queued before
    // this thread got here is not missed and a spurious wake does no harm.
    launchChanged.wait(lock, [this] { return launchesStopped || !launchRequests.empty(); });
    // Checked before the queue, so a stop wins over requests that still wait.
    if (launchesStopped) return;
    const LaunchRequest request = std::move(launchRequests.front());
    launchRequests.pop_front();
    // The lock is released for the launch, which may wait long for the peer. Holding it would
    // block new requests and keep stopLaunches from setting its flag.
    lock.unlock();
    launchSuiteProduct(request.sapCode, request.codexVersion, request.platform);
    lock.lock();
  }
}

// Ends the launch thread and waits for it. It must not be called from that thread, which cannot
// join itself. A second call finds nothing to join and returns.
void WorkflowManager::stopLaunches() {
  {
    std::lock_guard<std::mutex> lock(launchMutex);
    // Set under the mutex so that launchLoop cannot test its condition, miss the change and then
    // sleep through the notification.
    launchesStopped = true;
    launchRequests.clear();
  }
  launchChanged.notify_all();
  if (!launchThread.joinable()) return;
  // A launch waiting for the peer's answer stops waiting; a signal given before its wait is kept.
  if (launchAnswerEvent != nullptr) EventUtils::SetEvnt(launchAnswerEvent);
  launchThread.join();
}

// Compares the installed engine library's version with the minimum in the metadata. An unknown
// minimum, an unknown folder or a missing library gives false, the same answer as a version that
// is too old.
bool WorkflowManager::isMinimumRuntimeSupported() {
  const std::string minimum = metaData != nullptr ? metaData->minimumSupportedRuntimeVersion : "";
  if (minimum.empty()) {
    Log(kivo::LOG_ERROR, "Minimum Supported Runtime Version found to be empty");
    return false;
  }
  std::string library;
  if (!FileUtils::GetDirectoryPath(kKindDesktopCommon, library) || library.empty()) {
    Log(kivo::LOG_ERROR, "Failed to get current znb directory path.");
    return false;
  }
  FileUtils::AppendPath(library, "FWBox");
  FileUtils::AppendPath(library, "FWIM.dylib");
  if (!FileUtils::PathExists(library)) {
    Log(kivo::LOG_ERROR, "FWIM Library missing at path: %s", library);
    // The cause leads the line: quitting and opening the installer again does not bring it back.
    silent_failure::recordCauseKey(silent_failure::kCauseEngineMissingKey, {library},
                                   "The install engine library is missing: " + library, true);
    return false;
  }
  StringUtils::PackageVersion installed;
  StringUtils::PackageVersion required;
  // A version that cannot be read is replaced by a default one, so that no partly filled value
  // enters the comparison.
  if (!FileUtils::GetDynamicLibraryVersion(library, installed)) installed = StringUtils::PackageVersion{};
  StringUtils::GetPackageVersionFromPackageVersionString(minimum, required);
  // Equal versions pass; only an installed version below the minimum is refused.
  if (StringUtils::ComparePackageVersion(installed, required) < 0) {
    std::string installedText;
    StringUtils::GetPackageVersionStringFromPackageVersion(installed, installedText);
    Log(kivo::LOG_ERROR,
        "Current version of FW Client %s does not support this build with minimum supported version %s",
        installedText, minimum);
    return false;
  }
  return true;
}

// Starts the helper application with the register argument. Both ways to fail, no folder or no
// launch, end in the one log line, and the caller gets no result.
void WorkflowManager::registerUriHandler() {
  std::string application;
  if (FileUtils::GetDirectoryPath(kKindDesktopCommon, application) && !application.empty()) {
    FileUtils::AppendPath(application, "FWBox");
    FileUtils::AppendPath(application, "Zubro Update Helper.app");
    if (KivoUtils::ProcessUtils::LaunchAppViaOpen(application, {"--register=1"})) return;
  }
  Log(kivo::LOG_ERROR, "Failed to register URI Handler at Path: %s", application);
}
