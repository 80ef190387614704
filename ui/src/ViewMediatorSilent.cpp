#include "ui/ViewMediatorSilent.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <initializer_list>
#include <mutex>
#include <string>

#include "KivoUtils/EventUtils.h"
#include "KivoUtils/StringUtils.h"
#include "AlertWords.h"
#include "ErrorAlertTables.h"
#include "InstallLocation.h"
#include "KivoUtils/XMLParser1.h"
#include "ViewMediatorLog.h"
#include "bootstrap/AnalyticsServices.h"
#include "bootstrap/ConfigXml.h"
#include "bootstrap/ESDMetaData.h"
#include "bootstrap/ExitCodeLine.h"
#include "bootstrap/MessageGateway.h"
#include "bootstrap/SilentFailureLine.h"
#include "platform/FileSystemProbe.h"
#include "platform/LogRedaction.h"

using KivoUtils::EventUtils;

namespace {

constexpr const char* kComponent = "ViewMediatorSilent";
constexpr int32_t kWorkflow = MessageGateway::kTargetWorkflow;

// Writes to standard output come from the main thread and the workflow's threads.
std::mutex gOutMutex;

std::string ValueAt(const std::string& data, const char* query) {
  KivoUtils::XMLParser1 parser;
  std::string value;
  if (data.empty() || !parser.initWithXMLString(data) || !parser.stringValueForXQuery(query, value)) return "";
  return value;
}

// The proxy password never reaches the log: the text of every <proxyPassword> element is masked.
std::string MaskedProxyData(const std::string& data) {
  static const std::string kOpen = "<proxyPassword>";
  static const std::string kClose = "</proxyPassword>";
  std::string out = data;
  for (size_t at = out.find(kOpen); at != std::string::npos; at = out.find(kOpen, at)) {
    const size_t start = at + kOpen.size();
    const size_t end = out.find(kClose, start);
    out.replace(start, end == std::string::npos ? std::string::npos : end - start, "****");
    at = start + 4;
  }
  return out;
}

bool IsErrorMessage(const std::string& name) {
  static const char* const kErrors[] = {"launchSelfError",       "genericError",          "znbInstallError",
                                        "fwInstallError",        "fwUninstallError",      "thirdPartyInstallError",
                                        "fwCheckForUpdateError", "fwLaunchError",         "znbUninstallError",
                                        "downloadPackageError"};
  for (const char* error : kErrors) {
    if (name == error) return true;
  }
  return false;
}

bool IsOneOf(const std::string& name, std::initializer_list<const char*> names) {
  for (const char* candidate : names) {
    if (name == candidate) return true;
  }
  return false;
}

}  // namespace

ViewMediatorSilent::ViewMediatorSilent(MessageGateway* gateway, ConfigXml* config, int32_t mode,
                                       AnalyticsManager* analytics, ESDMetaData* metaData)
    : ViewMediatorBase(gateway, config, mode, analytics, metaData), quitEvent(EventUtils::CreateEvnt()) {
  // A failure is told in the words of the page's own dictionary.
  silent_failure::setLocale(config != nullptr ? config->getAppLocale() : "");
  writeOut("\n");
}

ViewMediatorSilent::~ViewMediatorSilent() {
  EventUtils::DestroyEvent(quitEvent);
  writeExitCodeLine(exitCode.load());
  // No page will read the run's copies any more.
  deleteTempResources();
  // Watched up to here: an interrupt during the clean-up does not cut it short.
  stopSignalWatch();
}

void ViewMediatorSilent::writeOut(const char* text) {
  std::lock_guard<std::mutex> lock(gOutMutex);
  std::fputs(text, stdout);
  std::fflush(stdout);
}

void ViewMediatorSilent::startSignalWatch() {
  if (!quitSignals.open()) {
    UILog(kivo::LOG_WARN, kComponent, "Interrupts cannot be watched; they end the run without its clean-up.");
    return;
  }
  // Ends with the zero byte of stopSignalWatch.
  signalWatch = std::thread([this] {
    while (quitSignals.takeSignals(-1, [this](int signal) { onQuitSignal(signal); })) {
    }
  });
}

void ViewMediatorSilent::stopSignalWatch() {
  quitSignals.stop();
  if (signalWatch.joinable()) signalWatch.join();
  quitSignals.close();
}

void ViewMediatorSilent::onQuitSignal(int signal) {
  // After a finish screen or the product's launch the product is in place (or removed), after the
  // no-update screen or an error 130 the run ends in success, and after a failure the run ends with
  // that failure's code; after "quit" the run is ending already. Then the run ends as it is.
  bool decided = false;
  {
    std::lock_guard<std::mutex> lock(stateMutex);
    decided = outcomeDecided.load() || quitReceived.load() || exitCode.load() != 0;
    if (!decided) {
      exitCode = kGenericFailureExitCode;
      interrupted = true;
      outcomeDecided = true;
    }
  }
  if (decided) {
    UILog(kivo::LOG_WARN, kComponent, "Signal %d received after the run's outcome was decided: it ends as it is.",
          signal);
    return;
  }
  UILog(kivo::LOG_WARN, kComponent, "Signal %d received: the run is cancelled.", signal);
  silent_failure::recordTextKey("RunInterrupted", {}, "The run was interrupted before it ended");
  sendMessageToGateway(kWorkflow, "cancelClicked", "");
}

void ViewMediatorSilent::run() {
  // From here to the mediator's end an interrupt cancels the run, which then ends as usual, its
  // clean-up included: the process is not ended by the signal itself.
  startSignalWatch();
  // Without a page the resources are only kept for a later run: the installation goes on without them.
  try {
    copyBundleResources();
    prepareResources();
  } catch (const std::exception& e) {
    UILog(kivo::LOG_ERROR, kComponent, "Resources not prepared: %s", e.what());
  }
  // Told before the workflow starts: a refused folder cancels the run before it begins.
  refuseUnsuitableInstallLocation();
  sendMessageToGateway(kWorkflow, "UILoaded", "");
  if (!setSharedFolderPermissions()) {
    UILog(kivo::LOG_WARN, kComponent, "Failed to set access permissions for some files/directories in ASF");
  }
  const int result = EventUtils::WaitforEvent(quitEvent, -1);
  if (result == KivoUtils::kEventError) {
    UILog(kivo::LOG_ERROR, kComponent, "WaitforEvent returned error = %d", result);
  }
}

int32_t ViewMediatorSilent::exitCodeForErrorCode(const std::string& errorCode) {
  // Surrounding blanks of the XML text are not part of the number.
  const size_t first = errorCode.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return kGenericFailureExitCode;
  const size_t last = errorCode.find_last_not_of(" \t\r\n");
  const std::string text = errorCode.substr(first, last - first + 1);
  size_t digits = (text[0] == '-' || text[0] == '+') ? 1 : 0;
  if (digits == text.size()) return kGenericFailureExitCode;
  for (size_t i = digits; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return kGenericFailureExitCode;
  }
  errno = 0;
  const long long value = std::strtoll(text.c_str(), nullptr, 10);
  if (errno == ERANGE || value < INT32_MIN || value > INT32_MAX) return kGenericFailureExitCode;
  // A failure must never read as success: only 130 counts as one.
  if (value == 0) return kGenericFailureExitCode;
  if (value == 130) return 0;
  return static_cast<int32_t>(value);
}

bool ViewMediatorSilent::setExitCodeBeforeQuit(int32_t code) {
  std::lock_guard<std::mutex> lock(stateMutex);
  if (quitReceived.load()) return false;
  // A run an interrupt cancelled stays a failure: an error 130 that comes after it is no success.
  if (code != 0 || !interrupted) exitCode = code;
  outcomeDecided = true;
  return true;
}

void ViewMediatorSilent::decideOutcome() {
  std::lock_guard<std::mutex> lock(stateMutex);  // ordered with an interrupt's decision
  outcomeDecided = true;
}

bool ViewMediatorSilent::refuseUnsuitableInstallLocation() {
  // Product installs (0), updates (2) and suite installs (4) put the product into the install folder.
  if (config == nullptr || (mode != 0 && mode != 2 && mode != 4)) return false;
  const std::string location = config->getProductInstallLocation();
  kivo::platform::FileSystemProbe& probe =
      fileSystemProbe != nullptr ? *fileSystemProbe : kivo::platform::SystemFileSystemProbe();
  std::string number;
  if (location.empty() || !probe.isDirectory(location) || kivo::ui::IsInstallableLocation(probe, location, number)) {
    return false;
  }
  const char* key = kivo::ui::InstallLocationWarningKey(number);
  UILog(kivo::LOG_ERROR, kComponent, "The install folder %s is not suitable (%s): the run ends before it installs.",
        location.c_str(), number.c_str());
  if (!setExitCodeBeforeQuit(kInvalidInstallLocationExitCode)) return true;
  silent_failure::recordKeys(kivo::ui::kInstallLocationWarningTitle, key != nullptr ? key : "InstallLocationGenericErr",
                             "", false);
  sendMessageToGateway(kWorkflow, "cancelClicked", "");
  return true;
}

void ViewMediatorSilent::handleError(const std::string& name, const std::string& data) {
  const std::string code = ValueAt(data, "/messageData/errorData/errorCode");
  const int32_t result = exitCodeForErrorCode(code);
  if (result == 0) UILog(kivo::LOG_DEBUG, kComponent, "Considering Error 130 as success.");
  if (!setExitCodeBeforeQuit(result)) {
    UILog(kivo::LOG_DEBUG, kComponent, "Ignoring an error received after quit");
    return;
  }
  if (result != 0) {
    recordFailure(name, data);
  } else if (exitCode.load() != 0) {
    UILog(kivo::LOG_DEBUG, kComponent, "The run was interrupted before Error 130: it stays interrupted.");
  }
  sendMessageToGateway(kWorkflow, "cancelClicked", "");
}

void ViewMediatorSilent::recordFailure(const std::string& name, const std::string& data) {
  const ESDProductInfo* product = metaData != nullptr ? metaData->currentProduct : nullptr;
  kivo::ui::RecordFailureLine(name, data, mode, product != nullptr ? product->productName : "");
}

void ViewMediatorSilent::printProgress(const std::string& data) {
  const int32_t progress = KivoUtils::StringUtils::NativeStringToInt(ValueAt(data, "/messageData/progress"));
  const std::string line = "\rProgress: " + std::to_string(progress) + "%";
  writeOut(line.c_str());
}

void ViewMediatorSilent::handleGatewayMessage(const std::string& name, const std::string& data) {
  const std::string logged =
      kivo::platform::AddressesForLog(name == "setProxyCredentials" ? MaskedProxyData(data) : data);
  UILog(kivo::LOG_DEBUG, kComponent, "Handle message from message gateway. Message: '%s' MessageData: '%s'",
        name.c_str(), logged.c_str());

  if (name == "setProxyCredentials") return;
  if (quitReceived.load()) {
    UILog(kivo::LOG_DEBUG, kComponent, "Ignoring message '%s' received after quit", name.c_str());
    return;
  }
  if (name == "showProxyAlert") {
    if (setExitCodeBeforeQuit(kProxyRequiredExitCode)) {
      recordFailure(name, data);
      sendMessageToGateway(kWorkflow, "cancelClicked", "");
    }
  } else if (name == "showTyxScreen" || name == "showBrowserTyxScreen") {
    sendKeyValue(kWorkflow, "signInComplete", "deviceToken", "");
  } else if (name == "showPIIScreen") {
    analyticsSetEnabled(analytics, false);
    sendMessageToGateway(kWorkflow, "piiContinueButtonClicked", "");
  } else if (name == "showMainScreen") {
    // nothing to answer
  } else if (name == "showInstallOptionScreen") {
    sendMessageToGateway(kWorkflow, "installOptionsContinueClicked", "");
  } else if (name == "showSuiteOptionsScreen") {
    sendMessageToGateway(kWorkflow, "suiteOptionsContinueClicked", "");
  } else if (name == "showDownloadOptionScreen") {
    sendMessageToGateway(kWorkflow, "downloadOptionsContinueClicked", "");
  } else if (name == "showPackageExpiredScreen") {
    // Nothing is downloaded: the run fails, with the words of the page's expired screen.
    if (setExitCodeBeforeQuit(kPackageExpiredExitCode)) {
      recordFailure(name, data);
      sendMessageToGateway(kWorkflow, "cancelClicked", "");
    }
  } else if (name == "updateProgress") {
    printProgress(data);
  } else if (name == "quit") {
    {
      std::lock_guard<std::mutex> lock(stateMutex);
      quitReceived = true;
    }
    writeOut("\r");
    analyticsShutDown(analytics);
    EventUtils::SetEvnt(quitEvent);
  } else if (IsErrorMessage(name)) {
    handleError(name, data);
  } else if (IsOneOf(name, {"showInstallFinishScreen", "showSuiteInstallFinishScreen", "showUpdateFinishScreen",
                            "showDownloadFinishScreen"})) {
    decideOutcome();
    sendMessageToGateway(kWorkflow, "cancelClicked", "");
  } else if (name == "showLaunchingProductScreen") {
    // The product is in place and being started; the workflow ends the run by itself. An interrupt
    // now no longer makes the run a failure (a launch error still sets its own code).
    decideOutcome();
  } else if (name == "showQuittingScreen") {
    // nothing to answer
  } else if (name == "showUninstallFinishScreen") {
    decideOutcome();
    sendMessageToGateway(kWorkflow, "cancelClicked", "");
    deleteSharedResources();
  } else if (name == "showUninstallPreferencesScreen") {
    const bool remove = config != nullptr && config->getProperty(ConfigXml::kDeleteUserPreferences) == "true";
    sendMessageToGateway(kWorkflow, remove ? "removeUninstallPreferencesClicked" : "keepUninstallPreferencesClicked",
                         "");
  } else if (name == "showCheckingUpdateScreen") {
    writeOut("\rChecking for update...\n");
  } else if (name == "showNoNetworkScreen") {
    if (setExitCodeBeforeQuit(kNoNetworkExitCode)) {
      recordFailure(name, data);
      sendMessageToGateway(kWorkflow, "cancelClicked", "");
    }
  } else if (name == "showNoUpdateAvailableScreen") {
    writeOut("\rNo update is available\n");
    decideOutcome();  // the product is as it should be: an interrupt no longer makes the run a failure
    sendMessageToGateway(kWorkflow, "cancelClicked", "");
  } else if (name == "showUpdateAvailableScreen") {
    writeOut("\rUpdate is available\n");
    sendMessageToGateway(kWorkflow, "updateNowClicked", "");
  } else if (name == "conflictingProcessRunning") {
    // The workflow waits for the user here; a silent run has none, so it ends as the alert's
    // cancel would, with the alert's code.
    if (setExitCodeBeforeQuit(kConflictingProcessExitCode)) {
      recordFailure(name, data);
      sendMessageToGateway(kWorkflow, "cancelClicked", "");
    }
  } else {
    // Whatever an unknown message carries is masked like any text of the log.
    UILog(kivo::LOG_WARN, kComponent, "Unknown message received on message gateway. Message: '%s' MessageData: '%s'",
          kivo::platform::RedactSecrets(name).c_str(), kivo::platform::AddressesForLog(data).c_str());
  }
}
