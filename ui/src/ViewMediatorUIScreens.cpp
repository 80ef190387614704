// The workflow's messages to the page (gateway target 0): the catalogue of screens, in the order in
// which names are tested, and the user's quit request.
#include <json/value.h>
#include <json/writer.h>

#include <cstdlib>
#include <map>
#include <vector>

#include "AlertWords.h"
#include "KivoUtils/ProcessUtils.h"
#include "KivoUtils/StringUtils.h"
#include "KivoUtils/XMLParser1.h"
#include "PageLayers.h"
#include "ViewMediatorLog.h"
#include "bootstrap/AnalyticsServices.h"
#include "bootstrap/ConfigXml.h"
#include "bootstrap/ESDMetaData.h"
#include "bootstrap/FWBSUtils.h"
#include "bootstrap/FWPIMDBHelper.h"
#include "bootstrap/SilentFailureLine.h"
#include "platform/LogRedaction.h"
#include "platform/Settings.h"
#include "ui/ViewMediatorUI.h"
#include "webview/UILoop.h"

namespace {
constexpr const char* kComponent = "ViewMediatorUI";
constexpr int32_t kTargetWorkflow = 1;
constexpr int32_t kCancelEvent = 12;
constexpr int kInstalled = 1;
constexpr int kLatestInstalledVersion = 2;

std::string Flag(bool b) { return b ? "true" : "false"; }

// An XPath string value of a <messageData> document; `found` tells whether the node was there.
std::string Value(const std::string& data, const char* query, bool* found = nullptr) {
  KivoUtils::XMLParser1 parser;
  std::string value;
  if (found != nullptr) *found = false;
  if (data.empty() || !parser.initWithXMLString(data)) return value;
  if (parser.getNodeForXQuery(query) == nullptr) return value;
  if (found != nullptr) *found = true;
  parser.stringValueForXQuery(query, value);
  return value;
}

std::string MapData(const std::map<std::string, std::string>& entries) {
  std::string data;
  FWBSUtils::createMessageDataFromMap(data, entries);
  return data;
}

// The folder the option screens propose: the install location already known (the command line, the
// desktop manager's preferences, an earlier choice), else this system's Applications folder. The page
// cannot know where that folder is, since the system root is a setting.
std::string DefaultInstallLocation(ConfigXml* config) {
  const std::string known = config != nullptr ? config->getProductInstallLocation() : "";
  return !known.empty() ? known : kivo::platform::UnderSystemRoot("/Applications");
}

// The folder the products database records for the product's installed version: that version
// itself, else the latest installed version of its base version; empty when none is installed.
// Throws when the database cannot be read.
std::string RecordedInstallDir(const ESDProductInfo& product) {
  FWPIMDBHelper db(static_cast<DBOpenMode>(kDBOpenModeReadOnly), false);
  std::string found;
  if (db.getProductInstallStatus(product.sapCode, product.codexVersion, product.platform, false) == kInstalled) {
    found = product.codexVersion;
  } else {
    std::string latest;
    db.getProductMetaInfo(product.sapCode, product.baseVersion, product.platform, kLatestInstalledVersion, latest,
                          false);
    if (!latest.empty() && db.getProductInstallStatus(product.sapCode, latest, product.platform, false) == kInstalled) {
      found = latest;
    }
  }
  std::string dir;
  if (!found.empty()) db.getProductInstallDir(product.sapCode, found, product.platform, dir);
  return dir;
}

std::string Icon(const ESDProductInfo& p, const char* size) {
  auto it = p.icons.find(size);
  return it != p.icons.end() ? it->second : "";
}

}  // namespace

void ViewMediatorUI::sendJsonToView(const std::string& name, const Json::Value& value) {
  Json::StreamWriterBuilder w;
  w["indentation"] = "";
  sendMessageToView(name, Json::writeString(w, value));
}

void ViewMediatorUI::showSpinnerScreen() {
  showMainView();
  sendMessageToView("showSpinnerScreen", "");
}

void ViewMediatorUI::dispatchGatewayMessage(const std::string& name, const std::string& data) {
  if (!uiLoaded || quitReceived) {
    UILog(kivo::LOG_WARN, kComponent,
          "Failed to handle message from message gateway. UI not loaded. Message: '%s' MessageData: '%s'",
          name.c_str(), MessageDataForLog(data).c_str());
    return;
  }
  UILog(kivo::LOG_DEBUG, kComponent, "Handle message from message gateway. Message: '%s' MessageData: '%s'",
        name.c_str(), MessageDataForLog(data).c_str());
  // What the page shows while this message is handled comes from it (a failure shown is told by it).
  struct Handling {
    ViewMediatorUI* mediator;
    ~Handling() {
      mediator->workflowMessageName.clear();
      mediator->workflowMessageData.clear();
    }
  } handling{this};
  workflowMessageName = name;
  workflowMessageData = data;
  // The product is in place (or removed, or up to date) once one of these shows: an interrupt no
  // longer makes the run a failure.
  if (kivo::ui::IsFinishScreen(name) || name == "showLaunchingProductScreen") outcomeDecided = true;

  // Rows whose only effects are the main view and one message.
  static const std::map<std::string, int> kPlain = {
      // 0 empty data, 1 forwarded, 2 empty and the close button disabled
      {"showPIIScreen", 0},        {"showPackageExpiredScreen", 0},   {"showDownloadFinishScreen", 1},
      {"showLaunchingProductScreen", 2}, {"showQuittingScreen", 0}, {"showCheckingUpdateScreen", 0},
      {"showNoUpdateAvailableScreen", 0},
  };

  if (name == "setProxyCredentials") {
    setProxyCredentialsFromData(data);
  } else if (name == "showProxyAlert") {
    showProxyAlert();
  } else if (name == "showTyxScreen") {
    showTyxScreen(data);
  } else if (name == "showBrowserTyxScreen") {
    showBrowserTyxScreen(data);
  } else if (name == "showPIIScreen") {
    showMainView();
    sendMessageToView(name, "");
  } else if (name == "showMainScreen") {
    showMainView();
    sendMessageToView(name, MapData({{"isCoreComponentInstalling", "true"}, {"isSuite", Flag(mode == 4)}}));
  } else if (name == "showInstallOptionScreen") {
    showInstallOptionScreen();
  } else if (name == "showPackageExpiredScreen") {
    showMainView();
    sendMessageToView(name, "");
  } else if (name == "showDownloadOptionScreen") {
    showDownloadOptionScreen();
  } else if (name == "showSuiteOptionsScreen") {
    showSuiteOptionsScreen();
  } else if (name == "updateProgress") {
    updateProgress(data);
  } else if (name == "quit") {
    if (!failureMessageName.empty()) {
      // The run ends on a failure the page shows: the run's line on standard error says why, as a
      // silent run's does (the page run still ends with 0).
      const ESDProductInfo* product = metaData != nullptr ? metaData->currentProduct : nullptr;
      kivo::ui::RecordFailureLine(failureMessageName, failureMessageData, mode,
                                  product != nullptr ? product->productName : "");
      silent_failure::setPageRunFailed();
    }
    quitReceived = true;
    // The run is over: the window's icon is the application's own again.
    progressControl->setProgress(0);
    sendMessageToView("showQuittingScreen", "");
    analyticsShutDown(analytics);
    terminateApplication();
  } else if (name == "launchSelfError" || name == "genericError") {
    handleFixedAlert(name, data);
  } else if (name == "znbInstallError") {
    handleZnbInstallError(data);
  } else if (name == "fwInstallError") {
    handleProductError(data);
  } else if (name == "downloadPackageError") {
    handleDownloadPackageError(data);
  } else if (name == "fwUninstallError") {
    handleProductError(data);
  } else if (name == "thirdPartyInstallError") {
    handleFixedAlert(name, data);
  } else if (name == "showInstallFinishScreen" || name == "showUpdateFinishScreen") {
    showMainView();
    const bool hide = config != nullptr && config->isHideProductLaunch();
    std::map<std::string, std::string> entries{{"shouldHideProductLaunch", Flag(hide)}};
    // Where the product is now: its own folder as the install engine recorded it (the location the
    // person chose holds it), whatever way the location was chosen.
    const ESDProductInfo* product = metaData != nullptr ? metaData->currentProduct : nullptr;
    if (product != nullptr) {
      try {
        const std::string dir = RecordedInstallDir(*product);
        if (!dir.empty()) entries["productInstallDir"] = dir;
      } catch (...) {
        UILog(kivo::LOG_ERROR, kComponent, "Failed to read the install database for the product's folder");
      }
    }
    sendMessageToView(name, MapData(entries));
  } else if (name == "showSuiteInstallFinishScreen") {
    showSuiteInstallFinishScreen();
  } else if (name == "showUninstallFinishScreen") {
    showMainView();
    sendMessageToView(name, "");
    deleteSharedResources();
  } else if (name == "showUninstallPreferencesScreen") {
    closeButtonLocked = false;
    restoreCloseButton();
    showMainView();
    sendMessageToView(name, "");
  } else if (name == "showNoNetworkScreen") {
    showNoNetworkScreen();
  } else if (name == "updateCodexVersion") {
    sendMessageToView(name, data);
  } else if (name == "showUpdateAvailableScreen") {
    readUpdateInfo(data);
    std::string version;
    FWBSUtils::createMessageData(version, "updatedCodexVersion",
                                 metaData != nullptr && metaData->currentProduct != nullptr
                                     ? metaData->currentProduct->codexVersion
                                     : "");
    sendMessageToView("updateCodexVersion", version);
    if (config == nullptr || !config->isSkipUpdateInfo()) {
      std::string description;
      FWBSUtils::createMessageData(description, "updateDescriptionHTML", updateDescriptionHtml);
      sendMessageToView(name, description);
    }
    showMainView();
  } else if (name == "fwCheckForUpdateError") {
    handleCheckForUpdateError(data);
  } else if (name == "fwLaunchError") {
    handleLaunchError(data);
  } else if (name == "conflictingProcessRunning") {
    handleConflictingProcesses(data);
  } else if (auto plain = kPlain.find(name); plain != kPlain.end()) {
    showMainView();
    if (plain->second == 2) disableCloseButton();
    sendMessageToView(name, plain->second == 1 ? data : "");
  } else {
    UILog(kivo::LOG_WARN, kComponent, "Unknown message received on message gateway. Message: '%s' MessageData: '%s'",
          name.c_str(), MessageDataForLog(data).c_str());
  }
}

void ViewMediatorUI::setProxyCredentialsFromData(const std::string& data) {
  bool found = false;
  const std::string user = Value(data, "/messageData/proxyUserName", &found);
  if (found) proxyUserName = user;
  const std::string password = Value(data, "/messageData/proxyPassword", &found);
  if (found) proxyPassword = password;
  mainHtmlView.setAuthProxy(proxyUserName, proxyPassword);
  tyxHtmlView.setAuthProxy(proxyUserName, proxyPassword);
  type3HtmlView.setAuthProxy(proxyUserName, proxyPassword);
}

void ViewMediatorUI::showTyxScreen(const std::string& data) {
  browserSignIn = false;
  const std::string loginURL = Value(data, "/messageData/loginURL");
  showSpinnerScreen();
  tyxViewInError = false;
  tyxHtmlView.setUrl(loginURL);
}

void ViewMediatorUI::showBrowserTyxScreen(const std::string& data) {
  browserSignIn = true;
  const std::string screenURL = Value(data, "/messageData/tyxScreenURL");
  const std::string browserURL = Value(data, "/messageData/tyxBrowserURL");
  showSpinnerScreen();
  tyxViewInError = false;
  if (KivoUtils::ProcessUtils::OpenURL(browserURL, false)) {
    tyxHtmlView.setUrl(screenURL);
  } else {
    UILog(kivo::LOG_ERROR, "WebSSOUtils", "Failed to open external url %s in the default browser",
          kivo::platform::UrlForLog(browserURL).c_str());
    sendKeyValue(kTargetWorkflow, "browserSignInError", "errorType", "browserSignInFail");
  }
}

void ViewMediatorUI::showInstallOptionScreen() {
  showMainView();
  std::map<std::string, std::string> entries;
  entries["installLanguages"] =
      metaData != nullptr ? KivoUtils::StringUtils::CombineStrings(metaData->supportedLanguages, ",") : "";
  entries["defaultLanguage"] = config != nullptr ? config->getProductInstallLanguage() : "";
  entries["defaultInstallLocation"] = DefaultInstallLocation(config);
  const ESDProductInfo* product = metaData != nullptr ? metaData->currentProduct : nullptr;
  if (product != nullptr) {
    try {
      // The folder of the version that is installed, which may be another one of the base version.
      const std::string dir = RecordedInstallDir(*product);
      if (!dir.empty()) {
        Json::Value o(Json::objectValue);
        o["selectedPath"] = dir;
        sendJsonToView("pathSelectedInFileBrowser", o);
        entries["locationDropdownDisabled"] = "true";
      }
    } catch (...) {
      UILog(kivo::LOG_ERROR, kComponent, "Failed to read the install database to check install status");
    }
  }
  sendMessageToView("showInstallOptionScreen", MapData(entries));
}

void ViewMediatorUI::showDownloadOptionScreen() {
  showMainView();
  sendMessageToView("showDownloadOptionScreen", "");
}

void ViewMediatorUI::showSuiteOptionsScreen() {
  showMainView();
  Json::Value details(Json::objectValue);
  if (metaData != nullptr) {
    for (auto it = metaData->getProductsBegin(); it != metaData->getProductsEnd(); ++it) {
      const ESDProductInfo& p = **it;
      Json::Value o(Json::objectValue);
      o["productName"] = p.productName;
      o["productSize"] = p.installSize;
      o["productPlatform"] = p.platform;
      o["sapCode"] = p.sapCode;
      o["codexVersion"] = p.codexVersion;
      o["iconPath"] = Icon(p, "Size20x19");
      o["iconPath2x"] = Icon(p, "Size44x42");
      o["isSelected"] = p.isSelected;
      o["productIndex"] = std::to_string(p.position);
      details[p.sapCode + "-" + p.platform + "-" + p.codexVersion] = o;
    }
  }
  Json::Value o(Json::objectValue);
  o["productDetails"] = details;
  o["installLanguages"] =
      metaData != nullptr ? KivoUtils::StringUtils::CombineStrings(metaData->supportedLanguages, ",") : "";
  o["defaultLanguage"] = config != nullptr ? config->getProductInstallLanguage() : "";
  o["defaultInstallLocation"] = DefaultInstallLocation(config);
  sendJsonToView("showSuiteOptionsScreen", o);
}

void ViewMediatorUI::showSuiteInstallFinishScreen() {
  showMainView();
  Json::Value details(Json::objectValue);
  if (metaData != nullptr) {
    for (auto it = metaData->getProductsBegin(); it != metaData->getProductsEnd(); ++it) {
      const ESDProductInfo& p = **it;
      if (p.isSelected != "true") continue;
      Json::Value o(Json::objectValue);
      o["productName"] = p.productName;
      o["productSize"] = p.installSize;
      o["productPlatform"] = p.platform;
      o["sapCode"] = p.sapCode;
      o["codexVersion"] = p.codexVersion;
      o["iconPath"] = Icon(p, "Size20x19");
      o["iconPath2x"] = Icon(p, "Size44x42");
      o["isSelected"] = p.isSelected;
      o["shouldHideProductLaunch"] = p.hideProductLaunch;
      const ViewErrorState& e = p.errorState;
      if (e.active) {
        o["isError"] = "true";
        o["errorType"] = e.errorType;
        o["errorParam"] = e.errorParam;
        o["appendParamsAtEnd"] = e.appendParamsAtEnd;
        o["moreInfoLink"] = e.moreInfoLink;
        o["errorCode"] = e.errorCode;
        o["showRetry"] = Flag(e.buttonType == 1);
        o["showContinue"] = Flag(e.buttonType == 2);
        o["showLearnMoreButton"] = Flag(e.buttonType == 3);
        o["isRetryable"] = Flag(e.retryable);
      }
      details[std::to_string(p.position)] = o;
    }
  }
  Json::Value o(Json::objectValue);
  o["productDetails"] = details;
  sendJsonToView("showSuiteInstallFinishScreen", o);
}

void ViewMediatorUI::updateProgress(const std::string& data) {
  bool found = false;
  const std::string progress = Value(data, "/messageData/progress", &found);
  if (found) progressText = progress;
  const long value = std::strtol(progressText.c_str(), nullptr, 10);
  progressControl->setProgress(value > 0 ? static_cast<uint64_t>(value) : 0);
  sendMessageToView("updateProgress", data);
}

void ViewMediatorUI::readUpdateInfo(const std::string& data) {
  KivoUtils::XMLParser1 parser;
  const bool ok = !data.empty() && parser.initWithXMLString(data);
  std::string version, description;
  std::vector<std::string> dependencies;
  if (ok) {
    parser.stringValueForXQuery("/DriverInfo/ProductInfo/CodexVersion", version);
    parser.stringValueForXQuery("/DriverInfo/ProductInfo/Description", description);
    parser.stringValueListForXQuery("/DriverInfo/ProductInfo/Dependencies/Dependency/Description", dependencies);
  }
  if (metaData != nullptr && metaData->currentProduct != nullptr) metaData->currentProduct->codexVersion = version;
  updateDescriptionHtml = description;
  for (const std::string& d : dependencies) {
    if (!d.empty()) updateDescriptionHtml += "#@##@#" + d;
  }
}

void ViewMediatorUI::followPageLayers(const std::string& name) {
  using kivo::ui::PageLayer;
  const PageLayer layer = kivo::ui::PageLayerOf(name);
  if (layer != PageLayer::Screen && layer != PageLayer::Alert) return;
  if (layer == PageLayer::Screen) {
    pageScreen = name;
    pageAlert.clear();
  } else {
    pageAlert = name;
  }
  if (!workflowMessageName.empty()) {
    if (kivo::ui::IsFailureShown(name)) {
      failureMessageName = workflowMessageName;
      failureMessageData = workflowMessageData;
    } else if (layer == PageLayer::Screen && name != "showQuittingScreen") {
      // The run went on past the failure (the quitting screen is where a failure quit from leads).
      failureMessageName.clear();
      failureMessageData.clear();
    }
  }
  if (kivo::ui::IsFinishScreen(name)) {
    // Nothing is left to do: the window's close is the screen's Close (onWindowCloseRequested), in
    // every mode, an uninstall's too.
    closeButtonLocked = false;
    enableCloseButton();
  }
  if (!quitConfirmationShown) return;
  // The page takes the quit question away for a screen or an alert: it is no longer asked, and the
  // close button it turned off works again, unless this message's own rule keeps it off (its
  // handler turned it off before sending).
  UILog(kivo::LOG_DEBUG, kComponent, "The quit question gives way to %s.", name.c_str());
  quitConfirmationShown = false;
  tyxViewPending = false;
  if (name != "showErrorAlert" && name != "showProxyAlert" && name != "showLaunchingProductScreen") {
    restoreCloseButton();
  }
  // A signal's question stands until the person answers it: it comes back over what took it away,
  // once this message has gone to the page (unless the run is quitting).
  awaitedQuestion = 0;
  questionDueNs = 0;
  if (signalQuestionOpen && !reaskPosted && name != "showQuittingScreen") {
    reaskPosted = true;
    loop->post([this] { reaskSignalQuestion(); });
  }
}

void ViewMediatorUI::onAlertAnswered() {
  pageAlert.clear();
  failureMessageName.clear();
  failureMessageData.clear();
}

void ViewMediatorUI::showQuitConfirmation() {
  quitConfirmationShown = true;
  disableCloseButton();
  uint64_t receipt = 0;
  sendMessageToView("showQuitConfirmation", "", &receipt);
  if (signalQuestionOpen) awaitQuestionShown(receipt);
}

void ViewMediatorUI::handleQuitRequest() {
  if (visibleView == 1) {
    showMainView();
    showQuitConfirmation();
    tyxViewPending = true;
    return;
  }
  if (visibleView == 0 && (!viewErrorState.active || viewErrorState.buttonType == 1 || viewErrorState.buttonType == 2)) {
    showQuitConfirmation();
    return;
  }
  if (!errorReported) analyticsSendEventWithProgress(analytics, kCancelEvent, progressText);
  sendMessageToGateway(kTargetWorkflow, "cancelClicked", "");
}
