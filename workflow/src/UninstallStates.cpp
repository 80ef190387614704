// The states of an uninstall: the preferences screen, the product's uninstall under the
// installation lock, the desktop manager's uninstall when nothing needs it any more, and the finish
// screen.
#include <string>

#include "KivoUtils/FileUtils.h"
#include "KivoUtils/XMLParser1.h"
#include "bootstrap/ESDMetaData.h"
#include "bootstrap/LogSink.h"
#include "bootstrap/MessageGateway.h"
#include "workflow/NBAppsLib.h"
#include "workflow/ProgressReporter.h"
#include "workflow/WorkflowManager.h"

using KivoUtils::FileUtils;
using KivoUtils::XMLParser1;

namespace {

constexpr const char* kComponent = "WorkflowManager";
constexpr int32_t kTargetUI = MessageGateway::kTargetUserInterface;
constexpr int32_t kTargetPeer = MessageGateway::kTargetPeer;
constexpr FileUtils::PathType kKindDesktopManagerFolder = 38;
// What kind 38 appends to the local Applications folder.
constexpr const char* kDesktopManagerFolderSuffix = "/Utilities/Zubro Nimbrel/";

template <typename... Args>
void Log(int32_t level, const char* format, Args... args) {
  gLogSinkFnPtr(level, gLogSubDomain, kComponent, "", "", format, args...);
}

int32_t ShowScreen(WorkflowManager* manager, const char* screen) {
  manager->postMessage(kTargetUI, screen, "");
  manager->waitForUserAction();
  return manager->lastResult;
}

// "<messageData><driverXMLData>DRIVER</driverXMLData></messageData>", the product's driver document
// as an element, its RequestInfo carrying whether the user's preferences go too.
std::string UninstallRequestData(WorkflowManager* manager) {
  XMLParser1 message;
  XMLParser1::ZBNode holder = nullptr;
  std::string xml;
  if (!message.initWithXMLString("<messageData><driverXMLData></driverXMLData></messageData>")) return xml;
  holder = message.getNodeForXQuery("/messageData/driverXMLData");
  std::string driverXml;
  if (manager->metaData != nullptr && manager->metaData->currentProduct != nullptr) {
    manager->metaData->currentProduct->properties.get(ESDProductInfo::kDriverXMLData, driverXml);
  }
  XMLParser1 driver;
  XMLParser1::ZBNode driverRoot = nullptr;
  if (holder != nullptr && driver.initWithXMLString(driverXml) && driver.getRootNode(driverRoot)) {
    XMLParser1::ZBNode requestInfo = nullptr;
    if (driver.addChildToNode("RequestInfo", "", driverRoot, requestInfo)) {
      driver.addChildToNode("deleteUserPreferences", manager->keepUserPreferences ? "false" : "true", requestInfo);
    }
    message.addChildToNode(driverRoot, holder);
  }
  message.getXMLString(xml);
  return xml;
}

}  // namespace

// ---- 39, 32 ----

int32_t WorkflowManager::showUninstallPreferences(WorkflowManager* manager) {
  return ShowScreen(manager, "showUninstallPreferencesScreen");
}

int32_t WorkflowManager::showUninstallFinish(WorkflowManager* manager) {
  return ShowScreen(manager, "showUninstallFinishScreen");
}

// ---- 28 ----

int32_t WorkflowManager::uninstallProduct(WorkflowManager* manager) {
  if (!manager->znbInstallationLock.acquireLock()) Log(kivo::LOG_ERROR, "Failed to Acquire znb installation lock.");
  const std::string data = UninstallRequestData(manager);
  manager->postMessage(kTargetPeer, "uninstallFWProduct", data);
  manager->waitForHelperAction();
  if (!manager->cancelled) {
    if (manager->progressReporter != nullptr) manager->progressReporter->update(100, -1, "");
  } else {
    manager->postMessage(kTargetPeer, "cancelFWProduct", data);
    manager->waitForHelperAction();
  }
  if (!manager->znbInstallationLock.releaseLock()) Log(kivo::LOG_ERROR, "Failed to release znb installation lock.");
  return manager->lastResult;
}

// ---- 29 ----

int32_t WorkflowManager::uninstallDesktopManager(WorkflowManager* manager) {
  // The kind reports success also when the Applications folder cannot be found: it then gives its
  // suffix alone, a path that never exists. The desktop manager's presence is unknown then, and it
  // is not uninstalled, as when it is present.
  std::string application;
  if (!FileUtils::GetDirectoryPath(kKindDesktopManagerFolder, application) ||
      application.size() <= std::string(kDesktopManagerFolderSuffix).size() || application[0] != '/') {
    Log(kivo::LOG_ERROR, "Failed to get the desktop manager's folder, hence we cannot uninstall Quim");
    return manager->lastResult;
  }
  FileUtils::AppendPath(application, "ZNB");
  FileUtils::AppendPath(application, "Nimbrel.app");
  if (FileUtils::PathExists(application)) {
    Log(kivo::LOG_INFO, "ZNB is present at path %s, hence we cannot uninstall Quim", application.c_str());
  } else if (NBAppsLib::CanUninstallVorn(nullptr)) {
    manager->postMessage(kTargetPeer, "uninstallZNB", "");
    manager->waitForHelperAction();
  } else {
    Log(kivo::LOG_INFO, "Cannot uninstall Quim/NBD");
  }
  return manager->lastResult;
}
