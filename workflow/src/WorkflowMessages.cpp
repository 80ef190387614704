// WorkflowManager::handleMessage: every message for the front workflow, from the page and from the
// elevated peer. Names are compared exactly, in the catalogue's order; an unknown name is ignored
// without a log line. Data that is not XML, or lacks a path, reads as empty values.
#include <string>

#include "KivoUtils/EventUtils.h"
#include "KivoUtils/StringUtils.h"
#include "KivoUtils/XMLParser1.h"
#include "bootstrap/AnalyticsServices.h"
#include "bootstrap/ConfigXml.h"
#include "bootstrap/ESDMetaData.h"
#include "bootstrap/MessageGateway.h"
#include "signin_integration/UserProfileSeam.h"
#include "workflow/ProgressReporter.h"
#include "workflow/WorkflowManager.h"

using KivoUtils::EventUtils;
using KivoUtils::StringUtils;
using KivoUtils::XMLParser1;

namespace {

constexpr int32_t kResultProxyError = 1;
constexpr int32_t kResultSignInFailed = 3;
constexpr int32_t kResultLaunchProduct = 14;
constexpr int32_t kResultUpdateNow = 16;
constexpr int32_t kResultNoUpdate = 17;
constexpr int32_t kResultUpdateAvailable = 18;
constexpr int32_t kResultBrowserSignInFailed = 21;
constexpr int32_t kEventSignInComplete = 2;
constexpr int32_t kEventInstallOptions = 16;

// The parsed data of one message.
class MessageData {
 public:
  explicit MessageData(const std::string& data) : parsed_(!data.empty() && parser_.initWithXMLString(data)) {}

  // The text at the path; empty when the data is not XML or nothing matches.
  std::string value(const std::string& path) {
    std::string text;
    if (parsed_ && parser_.getNodeForXQuery(path) != nullptr) parser_.stringValueForXQuery(path, text);
    return text;
  }
  // As value, and whether the path matched at all.
  bool present(const std::string& path, std::string& text) {
    text.clear();
    if (!parsed_ || parser_.getNodeForXQuery(path) == nullptr) return false;
    parser_.stringValueForXQuery(path, text);
    return true;
  }
  bool parsed() const { return parsed_; }
  XMLParser1& parser() { return parser_; }

 private:
  XMLParser1 parser_;
  bool parsed_;
};

bool IsForwardedError(const std::string& name) {
  static const char* const kForwarded[] = {"znbInstallError", "znbUninstallError", "fwInstallError",
                                           "fwUninstallError", "fwCheckForUpdateError", "fwLaunchError",
                                           "launchSelfError"};
  for (const char* forwarded : kForwarded) {
    if (name == forwarded) return true;
  }
  return false;
}

// A product error waits for the user's answer until the user retries or skips, or until the peer
// answers a command that ends the product command or comes after it. The update check's own answer
// is not one of them: after its error it only tells that the failed check has ended.
bool ClosesProductError(const std::string& name) {
  static const char* const kClosing[] = {"retryClicked",         "proxyAlertLoginButtonClicked", "skipClicked",
                                         "locationRetryClicked", "fwCancelComplete",             "conflictingProcessRunning",
                                         "conflictingProcessNotRunning"};
  for (const char* closing : kClosing) {
    if (name == closing) return true;
  }
  return false;
}

// The product record's key inside "/messageData/productDetails".
std::string ProductKey(const ESDProductInfo& product) {
  return product.sapCode + "-" + product.platform + "-" + product.codexVersion;
}

}  // namespace

void WorkflowManager::advanceProduct(bool skipped) {
  if (metaData == nullptr || productCursor == nullptr) return;
  ESDProductInfo** const begin = metaData->products.data();
  ESDProductInfo** const end = begin + metaData->products.size();
  // A duplicate or late answer after the last product touches nothing.
  if (productCursor < begin || productCursor >= end) return;
  if (*productCursor != nullptr) {
    if (skipped) {
      (*productCursor)->skipped = true;
    } else {
      (*productCursor)->completed = true;
    }
  }
  ++productCursor;
}

// For every product, in list order: the first child of "/messageData/productDetails" named
// SAP code-platform-codex version, and its "isSelected" child. The names are compared in code, so
// a product field can never change what the query means.
void WorkflowManager::handleSuiteSelection(void* parserHandle) {
  auto* parser = static_cast<XMLParser1*>(parserHandle);
  if (metaData == nullptr) return;
  int32_t count = 0;
  XMLParser1::ZBNodeList details = parser->getNodeListForXQuery("/messageData/productDetails/*", &count);
  for (ESDProductInfo* product : metaData->products) {
    if (product == nullptr) continue;
    const std::string key = ProductKey(*product);
    XMLParser1::ZBNode match = nullptr;
    for (int32_t i = 0; details != nullptr && i < count && match == nullptr; ++i) {
      XMLParser1::ZBNode node = parser->getNodeAtIndexFromNodeList(details, i);
      std::string tag;
      if (node != nullptr && parser->getNodeTag(node, tag) && tag == key) match = node;
    }
    if (match == nullptr) continue;
    int32_t childCount = 0;
    XMLParser1::ZBNodeList children = parser->getChildrenNodeList(match, &childCount);
    XMLParser1::ZBNode selected = nullptr;
    for (int32_t i = 0; children != nullptr && i < childCount && selected == nullptr; ++i) {
      XMLParser1::ZBNode node = parser->getNodeAtIndexFromNodeList(children, i);
      std::string tag;
      if (node != nullptr && parser->getNodeTag(node, tag) && tag == "isSelected") selected = node;
    }
    if (selected == nullptr) continue;
    // The serialized first child that is not a comment; nothing for an empty element.
    std::string text;
    parser->getNodeXMLString(selected, text);
    product->isSelected = text;
  }
}

void WorkflowManager::handleMessage(const std::string& name, const std::string& data) {
  MessageData message(data);
  auto wakeUser = [this] { EventUtils::SetEvnt(userActionEvent); };
  // While a launch of the page waits for the peer, the answer that would wake a state is the launch's.
  auto wakeHelper = [this] { EventUtils::SetEvnt(launchWaiting.load() ? launchAnswerEvent : helperActionEvent); };
  auto progress = [this, &data](int32_t product, int32_t znb) {
    if (progressReporter != nullptr) progressReporter->update(product, znb, data);
  };
  // The page reported a sign-in: the waiting state keeps its online result only when the profile
  // signed in; a refused sign-in takes the sign-in-failed road and is not reported as complete.
  auto signInCompleted = [this, &wakeUser](bool signedIn) {
    if (signedIn) {
      analyticsSendEvent(analytics, kEventSignInComplete);
    } else {
      // The same as a sign-in the page reports as failed: skipped, and no analytics without a user.
      lastResult = kResultSignInFailed;
      analyticsOffForRefusedSignIn = true;
      analyticsSetEnabled(analytics, false);
    }
    wakeUser();
  };
  auto storeLocationAndLanguage = [this, &message] {
    const std::string location = message.value("/messageData/installLocation");
    const std::string language = message.value("/messageData/installLanguage");
    if (config != nullptr && !location.empty()) config->setProductInstallLocation(location);
    if (config != nullptr && !language.empty()) config->setProductInstallLanguage(language);
  };

  if (ClosesProductError(name)) productErrorPending = false;

  if (name == "UILoaded") {
    wakeUser();
  } else if (name == "proxyAlertLoginButtonClicked") {
    std::string text;
    if (message.present("/messageData/userName", text)) proxyUserName = text;
    if (message.present("/messageData/password", text)) proxyPassword = text;
    if (message.present("/messageData/rememberMe", text)) rememberProxyCredentials = text;
    setProxyCredentials();
    retry();
  } else if (name == "signInComplete") {
    signInCompleted(profile != nullptr &&
                    profile->initWithDeviceTokenAndGetUserProfile(message.value("/messageData/deviceToken")));
  } else if (name == "browserSignInComplete") {
    signInCompleted(profile != nullptr && profile->signInWithAuthCode(message.value("/messageData/code")));
  } else if (name == "signInError" || name == "browserSignInError") {
    const std::string errorType = message.value("/messageData/errorType");
    if (name == "signInError" && errorType == "proxyError") {
      lastResult = kResultProxyError;
    } else if (name == "browserSignInError" && errorType == "browserSignInFail") {
      lastResult = kResultBrowserSignInFailed;
    } else {
      lastResult = kResultSignInFailed;
      analyticsOffForRefusedSignIn = true;
      analyticsSetEnabled(analytics, false);
    }
    wakeUser();
  } else if (name == "piiContinueButtonClicked") {
    const std::string label = message.value("/messageData/consentButtonLabel");
    if (!label.empty()) saveConsentRecord(label);
    wakeUser();
  } else if (name == "installOptionsContinueClicked") {
    storeLocationAndLanguage();
    wakeUser();
    analyticsSendInstallOptionsEvent(analytics, kEventInstallOptions);
  } else if (name == "suiteOptionsContinueClicked") {
    storeLocationAndLanguage();
    if (message.parsed()) handleSuiteSelection(&message.parser());
    if (metaData != nullptr) metaData->computeProductInstallWeights();
    wakeUser();
    analyticsSendInstallOptionsEvent(analytics, kEventInstallOptions);
  } else if (name == "downloadOptionsContinueClicked") {
    const std::string location = message.value("/messageData/downloadLocation");
    if (config != nullptr && !location.empty()) config->setProductDownloadLocation(location);
    wakeUser();
  } else if (IsForwardedError(name)) {
    if (name == "fwInstallError" || name == "fwUninstallError" || name == "fwCheckForUpdateError") {
      productErrorPending = true;
    }
    postMessage(MessageGateway::kTargetUserInterface, name, data);
  } else if (name == "fwInstallProgress") {
    // The engine's 100 % is not the product's completion: that comes with "fwInstallComplete".
    if (progressReporter != nullptr) {
      progressReporter->reportEngineProgress(
          StringUtils::NativeStringToInt(message.value("/messageData/progressPercentage")), data);
    }
  } else if ((name == "fwInstallComplete" || name == "fwUninstallComplete") && productErrorPending) {
    // The product failed and its error waits for the user's answer: a completion after it neither
    // marks the product done nor moves the workflow on to its finish.
  } else if (name == "fwInstallComplete" || name == "thirdPartyInstallComplete") {
    progress(100, -1);
    advanceProduct(false);
    wakeHelper();
  } else if (name == "fwUninstallComplete") {
    advanceProduct(false);
    wakeHelper();
  } else if (name == "skipClicked") {
    progress(100, -1);
    advanceProduct(true);
    wakeHelper();
  } else if (name == "keepUninstallPreferencesClicked") {
    keepUserPreferences = true;
    wakeUser();
  } else if (name == "removeUninstallPreferencesClicked") {
    keepUserPreferences = false;
    wakeUser();
  } else if (name == "fwLaunchComplete") {
    wakeHelper();
  } else if (name == "fwLaunchProduct") {
    lastResult = kResultLaunchProduct;
    wakeUser();
  } else if (name == "suiteProductLaunchClicked") {
    requestSuiteProductLaunch(message.value("/messageData/SapCode"), message.value("/messageData/CodexVersion"),
                              message.value("/messageData/Platform"));
  } else if (name == "znbInstallProgress") {
    progress(-1, StringUtils::NativeStringToInt(message.value("/messageData/progressPercentage")));
  } else if (name == "znbInstallComplete" || name == "znbUninstallComplete") {
    wakeHelper();
  } else if (name == "locationRetryClicked") {
    if (config != nullptr) config->setProductInstallLocation(message.value("/messageData/installLocation"));
    lastResult = kResultRunAgain;
    wakeHelper();
  } else if (name == "retryClicked") {
    retry();
  } else if (name == "cancelClicked") {
    postMessage(MessageGateway::kTargetUserInterface, "showQuittingScreen", "");
    cancelled = true;
    // A link to the elevated helper still being made (state 1) waits for the helper only a little
    // longer (kCancelLinkGrace), not until the link's time-out: a helper that links meanwhile is
    // told to end with the run, so that it is not left waiting for a front that has gone.
    if (gateway != nullptr) gateway->stopLinkingAfter(kCancelLinkGrace);
    EventUtils::SetEvnt(helperActionEvent);
    if (launchWaiting.load()) EventUtils::SetEvnt(launchAnswerEvent);
    wakeUser();
  } else if (name == "fwCancelComplete") {
    wakeHelper();
  } else if (name == "updateNowClicked") {
    lastResult = kResultUpdateNow;
    wakeUser();
  } else if ((name == "noUpdateAvailable" || name == "updateIsAvailable") && productErrorPending) {
    // The check failed (its error waits on the page) and the peer ended it: it found nothing to
    // go by. The error stays; the user's quit ends the state, a retry checks again.
    failedUpdateCheckEnded = true;
  } else if (name == "noUpdateAvailable") {
    lastResult = kResultNoUpdate;
    wakeHelper();
  } else if (name == "updateIsAvailable") {
    std::string info;
    if (message.present("/messageData/updateInfo", info)) updateInfo = info;
    lastResult = kResultUpdateAvailable;
    wakeHelper();
  } else if (name == "thirdPartyInstallError") {
    postMessage(MessageGateway::kTargetUserInterface, name, data);
  } else if (name == "thirdPartyLaunchComplete" || name == "thirdPartyLaunchError") {
    wakeHelper();  // a launch error is not shown: the launch state simply continues
  } else if (name == "conflictingProcessRunning") {
    conflictingProcessData = data;
    wakeHelper();
  } else if (name == "conflictingProcessNotRunning" || name == "launchedSelfFromFWBoxSuccessful") {
    wakeHelper();
  }
}
