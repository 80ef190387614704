// The states of a suite install that differ from a single product's: the suite option screen, the
// conflicting processes of the selected products, the choice of the next selected product and the
// suite finish screen.
#include <string>

#include "KivoUtils/XMLParser1.h"
#include "bootstrap/AnalyticsServices.h"
#include "bootstrap/ConfigXml.h"
#include "bootstrap/ESDMetaData.h"
#include "bootstrap/MessageGateway.h"
#include "workflow/WorkflowManager.h"

using KivoUtils::XMLParser1;

namespace {

constexpr int32_t kTargetUI = MessageGateway::kTargetUserInterface;
constexpr int32_t kTargetPeer = MessageGateway::kTargetPeer;
constexpr int32_t kResultProductSelected = 19;
constexpr int32_t kResultNoProductLeft = 20;
constexpr int32_t kEventSuiteInstallStatus = 10;

// A product takes part only when its flag reads exactly "true".
bool IsSelected(const ESDProductInfo* product) { return product != nullptr && product->isSelected == "true"; }

// Moves every <ConflictingProcess> of the product's list below `root`; a list that does not parse
// adds nothing.
void AddConflictingProcesses(const std::string& productList, XMLParser1::ZBNode root) {
  XMLParser1 list;
  if (productList.empty() || !list.initWithXMLString(productList)) return;
  int32_t count = 0;
  XMLParser1::ZBNodeList nodes = list.getNodeListForXQuery("//ConflictingProcesses/ConflictingProcess", &count);
  for (int32_t i = 0; nodes != nullptr && i < count; ++i) {
    if (XMLParser1::ZBNode node = list.getNodeAtIndexFromNodeList(nodes, i)) list.addChildToNode(node, root);
  }
}

}  // namespace

// ---- 38 (mode 4) ----

int32_t WorkflowManager::showSuiteOptions(WorkflowManager* manager) {
  if (manager->config == nullptr || !manager->config->isShowInstallOptions()) return -1;
  manager->postMessage(kTargetUI, "showSuiteOptionsScreen", "");
  manager->waitForUserAction();
  return manager->lastResult;
}

// ---- 22 ----

int32_t WorkflowManager::checkConflictingProcesses(WorkflowManager* manager) {
  XMLParser1 document;
  XMLParser1::ZBNode root = nullptr;
  std::string xml;
  if (document.initWithXMLString("<ConflictingProcesses></ConflictingProcesses>") && document.getRootNode(root)) {
    if (manager->metaData != nullptr) {
      for (const ESDProductInfo* product : manager->metaData->products) {
        if (IsSelected(product)) AddConflictingProcesses(product->conflictingProcesses, root);
      }
    }
    document.getXMLString(xml);
  }
  // The peer reads the list itself, not wrapped in <messageData>.
  manager->postMessage(kTargetPeer, "checkConflictingProcess", xml);
  manager->waitForHelperAction();
  if (!manager->conflictingProcessData.empty()) {
    manager->postMessage(kTargetUI, "conflictingProcessRunning", manager->conflictingProcessData);
    manager->waitForUserAction();
    manager->conflictingProcessData.clear();
  }
  return manager->lastResult;
}

// ---- 24 ----

int32_t WorkflowManager::selectNextSuiteProduct(WorkflowManager* manager) {
  ESDMetaData* meta = manager->metaData;
  if (meta == nullptr || manager->productCursor == nullptr) {
    manager->lastResult = kResultNoProductLeft;
    return manager->lastResult;
  }
  ESDProductInfo** const begin = meta->products.data();
  ESDProductInfo** const end = begin + meta->products.size();
  if (manager->productCursor < begin || manager->productCursor > end) manager->productCursor = end;
  while (manager->productCursor < end && !IsSelected(*manager->productCursor)) ++manager->productCursor;
  if (manager->productCursor < end) {
    meta->currentProduct = *manager->productCursor;
    manager->lastResult = kResultProductSelected;
  } else {
    manager->lastResult = kResultNoProductLeft;
  }
  return manager->lastResult;
}

// ---- 30 (mode 4) ----

int32_t WorkflowManager::showSuiteInstallFinish(WorkflowManager* manager) {
  analyticsSendSuiteInstallStatusEvent(manager->analytics, kEventSuiteInstallStatus);
  manager->postMessage(kTargetUI, "showSuiteInstallFinishScreen", "");
  manager->waitForUserAction();
  return manager->lastResult;
}
