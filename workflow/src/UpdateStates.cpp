// The states of an update: the helper copy without elevation that asks for the update, the check,
// the update and no-update screens, the update's install under the installation lock and the
// finish screen. The commands of states 12 and 25 carry the proxy password and the access token:
// their data is never logged.
#include <map>
#include <string>

#include "KivoUtils/XMLParser1.h"
#include "bootstrap/ConfigXml.h"
#include "bootstrap/ESDMetaData.h"
#include "bootstrap/FWBSUtils.h"
#include "bootstrap/LogSink.h"
#include "bootstrap/MessageGateway.h"
#include "signin_integration/UserProfileSeam.h"
#include "workflow/ProgressReporter.h"
#include "workflow/WorkflowManager.h"

using KivoUtils::XMLParser1;

namespace {

constexpr const char* kComponent = "WorkflowManager";
constexpr int32_t kTargetUI = MessageGateway::kTargetUserInterface;
constexpr int32_t kTargetPeer = MessageGateway::kTargetPeer;
constexpr int32_t kErrorLaunch = 1;

template <typename... Args>
void Log(int32_t level, const char* format, Args... args) {
  gLogSinkFnPtr(level, gLogSubDomain, kComponent, "", "", format, args...);
}

void ShowError(WorkflowManager* manager, const char* screen, int32_t code, bool resumable) {
  std::string data;
  FWBSUtils::createErrorMessageData(data, code, resumable, "", "");
  manager->postMessage(kTargetUI, screen, data);
  manager->waitForUserAction();
}

bool SkipUpdateInfo(WorkflowManager* manager) {
  return manager->config != nullptr && manager->config->isSkipUpdateInfo();
}

std::string CurrentDriverXml(WorkflowManager* manager) {
  std::string driverXml;
  if (manager->metaData != nullptr && manager->metaData->currentProduct != nullptr) {
    manager->metaData->currentProduct->properties.get(ESDProductInfo::kDriverXMLData, driverXml);
  }
  return driverXml;
}

// "<messageData><driverXMLData>DRIVER</driverXMLData></messageData>" with the product's driver
// document as an element; its RequestInfo carries the proxy credentials, the install language and
// the user's access token.
std::string UpdateCheckData(WorkflowManager* manager) {
  XMLParser1 message;
  std::string xml;
  if (!message.initWithXMLString("<messageData><driverXMLData></driverXMLData></messageData>")) return xml;
  XMLParser1::ZBNode holder = message.getNodeForXQuery("/messageData/driverXMLData");
  XMLParser1 driver;
  XMLParser1::ZBNode driverRoot = nullptr;
  if (holder != nullptr && driver.initWithXMLString(CurrentDriverXml(manager)) && driver.getRootNode(driverRoot)) {
    XMLParser1::ZBNode requestInfo = nullptr;
    if (driver.addChildToNode("RequestInfo", "", driverRoot, requestInfo)) {
      const std::string language = manager->config != nullptr ? manager->config->getProductInstallLanguage() : "";
      const std::string token = manager->profile != nullptr ? manager->profile->getAccessToken() : "";
      driver.addChildToNode("ProxyUserName", manager->proxyUserName, requestInfo);
      driver.addChildToNode("ProxyPassword", manager->proxyPassword, requestInfo);
      driver.addChildToNode("InstallLanguage", language, requestInfo);
      driver.addChildToNode("userAuthenticationToken", token, requestInfo);
    }
    message.addChildToNode(driverRoot, holder);
  }
  message.getXMLString(xml);
  return xml;
}

int32_t ShowScreen(WorkflowManager* manager, const char* screen) {
  manager->postMessage(kTargetUI, screen, "");
  manager->waitForUserAction();
  return manager->lastResult;
}

}  // namespace

// ---- 2 ----

int32_t WorkflowManager::launchSelfNotElevated(WorkflowManager* manager) {
  MessageGateway* gateway = manager->gateway;
  // The copy links through the gateway's own pipe, under a new name.
  if (gateway == nullptr || !gateway->launchSelf(false, "", "", false)) {
    Log(kivo::LOG_ERROR, "Failed to launch self");
    ShowError(manager, "launchSelfError", kErrorLaunch, true);
    return manager->lastResult;
  }
  if (gateway->initIPC(true)) return manager->lastResult;
  Log(kivo::LOG_ERROR, "Failed to connect over IPC.");
  ShowError(manager, "genericError", kErrorLaunch, false);
  return manager->lastResult;
}

// ---- 12 ----

int32_t WorkflowManager::checkForUpdate(WorkflowManager* manager) {
  if (!SkipUpdateInfo(manager)) manager->postMessage(kTargetUI, "showCheckingUpdateScreen", "");
  std::string data;
  // A retry of a failed check that the peer has ended runs the check again (with the proxy
  // credentials as they are now); each retry is the user's answer to the check's error.
  do {
    manager->lastResult = -1;
    manager->failedUpdateCheckEnded = false;
    // Only an error of this check holds its answer back: one left from before it does not.
    manager->productErrorPending = false;
    data = UpdateCheckData(manager);
    manager->postMessage(kTargetPeer, "getAvailableUpdate", data);
    manager->waitForHelperAction();
  } while (!manager->cancelled && manager->lastResult == WorkflowManager::kResultRunAgain);
  if (manager->cancelled) {
    manager->postMessage(kTargetPeer, "cancelFWProduct", data);
    manager->waitForHelperAction();
  }
  return manager->lastResult;
}

// ---- 40, 41 ----

int32_t WorkflowManager::showUpdateAvailable(WorkflowManager* manager) {
  manager->postMessage(kTargetUI, "showUpdateAvailableScreen", manager->updateInfo);
  if (!SkipUpdateInfo(manager)) manager->waitForUserAction();
  return manager->lastResult;
}

int32_t WorkflowManager::showNoUpdateAvailable(WorkflowManager* manager) {
  return ShowScreen(manager, "showNoUpdateAvailableScreen");
}

// ---- 25 ----

int32_t WorkflowManager::installUpdate(WorkflowManager* manager) {
  if (!manager->znbInstallationLock.acquireLock()) Log(kivo::LOG_ERROR, "Failed to Acquire znb installation lock.");
  std::string driverXml = manager->updateInfo;
  manager->addProxyToDriverXml(driverXml);
  manager->addRequestInfoExtras(driverXml);
  // Later states (the product's launch) use the update's own driver document, without the extras.
  if (manager->metaData != nullptr && manager->metaData->currentProduct != nullptr) {
    manager->metaData->currentProduct->properties.set(ESDProductInfo::kDriverXMLData, manager->updateInfo);
  }
  std::string data;
  FWBSUtils::createMessageDataFromMap(data, {{ESDProductInfo::kDriverXMLData, driverXml}});
  manager->postMessage(kTargetPeer, "installFWUpdate", data);
  manager->waitForHelperAction();
  if (!manager->cancelled && manager->lastResult != kResultRunAgain) {
    if (manager->progressReporter != nullptr) manager->progressReporter->update(100, -1, "");
  } else {
    manager->postMessage(kTargetPeer, "cancelFWProduct", data);
    manager->waitForHelperAction();
  }
  if (!manager->znbInstallationLock.releaseLock()) Log(kivo::LOG_ERROR, "Failed to release znb installation lock.");
  return manager->lastResult;
}

// ---- 31 ----

int32_t WorkflowManager::showUpdateFinish(WorkflowManager* manager) { return ShowScreen(manager, "showUpdateFinishScreen"); }
