// The page's error alerts: the workflow's error messages turned into "showErrorAlert",
// "showErrorAlertForPath" or a special screen through the tables of ErrorAlertTables.cpp, the saved
// alert states, the current product's error block and the analytics event of an alert.
#include <json/value.h>

#include "AlertWords.h"
#include "ErrorAlertTables.h"
#include "KivoUtils/XMLParser1.h"
#include "ViewMediatorLog.h"
#include "bootstrap/AnalyticsServices.h"
#include "bootstrap/ConfigXml.h"
#include "bootstrap/ESDMetaData.h"
#include "bootstrap/SilentFailureLine.h"
#include "ui/ViewMediatorUI.h"

namespace {
// Error handlers parse the message's XML with ReadErrorData, look up the row for the error code or
// message name, and turn it into arguments for showErrorAlert or showErrorAlertForPath. Those two
// save the alert's state, send JSON to the page and report to analytics; restoreErrorAlerts
// replays the saved states through them. In suite mode a skippable product failure without a Retry
// or Continue button goes to the workflow as "skipClicked" instead of to the page. The analytics
// kind does double duty: kAnalyticsProduct also makes the alert overwrite the current product's
// errorState.
constexpr const char* kComponent = "ViewMediatorUI";
constexpr int32_t kTargetWorkflow = 1;
constexpr int32_t kSuiteMode = 4;
constexpr int32_t kDesktopManagerErrorEvent = 4;
constexpr int32_t kProductErrorEvent = 11;

using namespace kivo::ui;

// The error data of a workflow message.
struct ErrorData {
  std::string code;
  bool resumable = false;
  std::string moreInfoLink;
  // May itself hold an XML document as text, which handlers parse a second time through
  // ValueOfDocument.
  std::string detail;
  std::string driveName;
};

// A value of an XML document held as text (empty when it does not parse).
bool ValueOfDocument(const std::string& document, const std::string& query, std::string& value) {
  KivoUtils::XMLParser1 parser;
  // The result tells whether the document parsed, not whether the query matched: a parsed document
  // without the queried node still returns true. Callers that need a value must test the value
  // itself.
  if (document.empty() || !parser.initWithXMLString(document)) return false;
  parser.stringValueForXQuery(query, value);
  return true;
}

// Empty or unparsable data yields the defaults: an empty code and resumable false. Handlers then
// still look up a row and offer no button that depends on resumability.
ErrorData ReadErrorData(const std::string& data) {
  ErrorData e;
  KivoUtils::XMLParser1 parser;
  if (data.empty() || !parser.initWithXMLString(data)) return e;
  std::string resumable;
  parser.stringValueForXQuery("/messageData/errorData/errorCode", e.code);
  parser.stringValueForXQuery("/messageData/errorData/isResumable", resumable);
  parser.stringValueForXQuery("/messageData/errorData/moreInfoLink", e.moreInfoLink);
  parser.stringValueForXQuery("/messageData/errorData/errorDetail", e.detail);
  parser.stringValueForXQuery("/messageData/errorData/errorDetail/driveName", e.driveName);
  // The install engine sends its error parameters as an XML document held in the detail's text.
  if (e.driveName.empty()) ValueOfDocument(e.detail, "//driveName", e.driveName);
  // The comparison is exact, so "True", "1" or a missing node all count as not resumable.
  e.resumable = resumable == "true";
  return e;
}

std::string Flag(bool b) { return b ? "true" : "false"; }

}  // namespace

// Saves the alert, then either shows it or skips the product, and reports it to analytics in both
// cases. The state is saved before the skip decision because the skip branch switches it off
// again.
void ViewMediatorUI::showErrorAlert(const std::string& errorType, int32_t buttonType, const std::string& errorCode,
                                    const std::string& errorParam, const std::string& errorTitle,
                                    const std::string& moreInfoLink, const std::string& appendParamsAtEnd,
                                    int32_t analyticsKind, bool skippable) {
  Json::Value o(Json::objectValue);
  o["errorType"] = errorType;
  // The flags travel as the strings "true" and "false", not as JSON booleans. At most one of these
  // three is "true", since buttonType holds a single value.
  o["showRetry"] = Flag(buttonType == kButtonRetry);
  o["showContinue"] = Flag(buttonType == kButtonContinue);
  o["showLearnMoreButton"] = Flag(buttonType == kButtonLearnMore);
  o["errorCode"] = errorCode;
  o["errorParam"] = errorParam;
  o["errorTitle"] = errorTitle;
  o["moreInfoLink"] = moreInfoLink;
  o["appendParamsAtEnd"] = appendParamsAtEnd;
  // Continue counts as retryable too, while Learn More does not. The value decides on the skip
  // button, goes into the saved state and, when false, lets reportErrorToAnalytics set
  // errorReported.
  const bool retryable = buttonType == kButtonRetry || buttonType == kButtonContinue;
  if (mode == kSuiteMode && skippable && retryable) o["showSkipButton"] = "true";

  ViewErrorState state;
  state.active = true;
  state.retryable = retryable;
  state.skippable = skippable;
  state.errorCode = errorCode;
  state.errorTitle = errorTitle;
  state.errorType = errorType;
  state.errorParam = errorParam;
  state.appendParamsAtEnd = appendParamsAtEnd;
  state.moreInfoLink = moreInfoLink;
  state.buttonType = buttonType;
  setErrorState(state);
  // The block is a separate copy, so switching off viewErrorState.active further down leaves the
  // product's copy active. With another kind, such as kAnalyticsNone during a restore, the block
  // is not written.
  if (analyticsKind == kAnalyticsProduct && metaData != nullptr && metaData->currentProduct != nullptr) {
    metaData->currentProduct->errorState = state;
  }
  showMainView();
  // Example: in mode 4, a skippable alert with kButtonNone sends "skipClicked" and shows nothing,
  // while the same alert with kButtonRetry is shown with a skip button. During a restore the test
  // fails, so the alert is shown whatever its button.
  if (mode == kSuiteMode && skippable && (buttonType == kButtonNone || buttonType == kButtonLearnMore) &&
      !restoringAlerts) {
    // The product is skipped without asking; its error block keeps the failure for the finish screen.
    // No alert is on screen, so none is saved to be shown again.
    viewErrorState.active = false;
    sendMessageToGateway(kTargetWorkflow, "skipClicked", "");
  } else {
    // What the run knows of the error's cause beyond the alert's words (a missing library and where
    // it was looked for, the process that holds a lock), as the run's failure line gives it. A
    // saved alert shown again names the cause it named.
    if (!restoringAlerts) {
      // Cleared first so that the cause of an earlier alert cannot stay attached to this one. A
      // restore bypasses this block and reuses the alertCause and alertCauseLeads kept in the
      // members.
      alertCause.clear();
      alertCauseLeads = false;
      silent_failure::takeCause(alertCause, alertCauseLeads);
      // What the error's own data tells beyond the words (how much more space a full volume needs)
      // comes after them, in the words and with the figures of the run's line, which reads the same
      // data the same way (RecordFailureLine).
      AlertWords words;
      const ESDProductInfo* product = metaData != nullptr ? metaData->currentProduct : nullptr;
      // Runs after takeCause because a cause found in the message's own data replaces the one
      // taken from the run. If there is no message name, no matching words or no causeKey, the
      // taken cause stands.
      if (!workflowMessageName.empty() &&
          AlertWordsFor(workflowMessageName, workflowMessageData, mode, product != nullptr ? product->productName : "",
                        words) &&
          !words.causeKey.empty()) {
        alertCause = silent_failure::words(words.causeKey, words.causeValues, words.causeFallback);
        alertCauseLeads = false;
      }
    }
    // Without a cause both keys are absent from the JSON, rather than sent empty.
    if (!alertCause.empty()) {
      o["errorCause"] = alertCause;
      o["errorCauseFirst"] = Flag(alertCauseLeads);
    }
    disableCloseButton();
    sendJsonToView("showErrorAlert", o);
  }
  // Reached by the skip branch as well, so a product skipped without an alert still produces its
  // error event.
  reportErrorToAnalytics(errorCode, errorParam, analyticsKind, retryable);
}

// Replaces the whole state, so no field of an earlier alert lingers in the saved one.
void ViewMediatorUI::setErrorState(const ViewErrorState& state) {
  UILog(kivo::LOG_TRACE, kComponent, "setting view error state to true");
  viewErrorState = state;
}

void ViewMediatorUI::setPathErrorState(const ViewPathErrorState& state) {
  UILog(kivo::LOG_TRACE, kComponent, "setting view path error state to true");
  viewPathErrorState = state;
}

// Path variant of showErrorAlert, with its own saved state. Its buttons are given as texts instead
// of a button type, so whether it can be retried is worked out from those texts.
void ViewMediatorUI::showErrorAlertForPath(const std::string& errorCode, const std::string& alertTitle,
                                           const std::string& alertText, const std::string& leftBtnText,
                                           const std::string& rightBtnText, const std::string& installLocation,
                                           const std::string& showAlertIcon, const std::string& errorParam,
                                           const std::string& moreInfoLink, int32_t analyticsKind, bool skippable,
                                           int32_t errorParamType) {
  Json::Value o(Json::objectValue);
  o["errorCode"] = errorCode;
  o["alertTitle"] = alertTitle;
  o["alertText"] = alertText;
  o["leftBtnText"] = leftBtnText;
  o["rightBtnText"] = rightBtnText;
  o["installLocation"] = installLocation;
  o["showAlertIcon"] = showAlertIcon;
  o["errorParam"] = errorParam;
  o["moreInfoLink"] = moreInfoLink;
  o["errorParamType"] = std::to_string(errorParamType);
  auto retryOrContinue = [](const std::string& t) { return t == "Retry" || t == "Continue"; };
  // Either side may carry the button: left "Cancel" with right "Retry" is retryable. The match is
  // on the exact words "Retry" and "Continue", so these arguments must be those keys and not
  // translated labels.
  const bool retryable = retryOrContinue(leftBtnText) || retryOrContinue(rightBtnText);
  if (mode == kSuiteMode && skippable && retryable) o["showSkipButton"] = "true";

  ViewPathErrorState state;
  state.active = true;
  state.skippable = skippable;
  state.errorCode = errorCode;
  state.alertTitle = alertTitle;
  state.alertText = alertText;
  state.leftBtnText = leftBtnText;
  state.rightBtnText = rightBtnText;
  state.errorParam = errorParam;
  state.moreInfoLink = moreInfoLink;
  state.showAlertIcon = showAlertIcon;
  state.installLocation = installLocation;
  state.errorParamType = errorParamType;
  setPathErrorState(state);
  if (analyticsKind == kAnalyticsProduct && metaData != nullptr && metaData->currentProduct != nullptr) {
    // The product's whole error block, as for any other alert: a product skipped from here is
    // listed on the finish screen with this alert's message, parameter, link and code.
    ViewErrorState block;
    block.active = true;
    block.retryable = retryable;
    block.skippable = skippable;
    block.errorCode = errorCode;
    // The block has no fields for a path alert's title and text, so alertTitle is stored as
    // errorTitle and alertText as errorType.
    block.errorTitle = alertTitle;
    block.errorType = alertText;
    block.errorParam = errorParam;
    block.moreInfoLink = moreInfoLink;
    // Retry wins over Continue when both are present: left "Continue" with right "Retry" gives
    // kButtonRetry. Other texts give kButtonNone, which agrees with retryable being false.
    block.buttonType = leftBtnText == "Retry" || rightBtnText == "Retry"             ? kButtonRetry
                       : leftBtnText == "Continue" || rightBtnText == "Continue" ? kButtonContinue
                                                                                  : kButtonNone;
    metaData->currentProduct->errorState = block;
  }
  sendJsonToView("showErrorAlertForPath", o);
  reportErrorToAnalytics(errorCode, errorParam, analyticsKind, retryable);
}

// Takes just the code and the resumable flag from the message; title, text, parameter and link are
// the caller's. With kAnalyticsNone it sends no event and leaves the product's error block alone.
void ViewMediatorUI::showErrorFromMessageData(const std::string& data, const std::string& errorTitle,
                                              const std::string& errorType, const std::string& errorParam,
                                              const std::string& appendParamsAtEnd, const std::string& moreInfoLink,
                                              bool retryIfResumable, bool skippable) {
  const ErrorData e = ReadErrorData(data);
  showErrorAlert(errorType, retryIfResumable && e.resumable ? kButtonRetry : kButtonNone, e.code, errorParam,
                 errorTitle, moreInfoLink, appendParamsAtEnd, kAnalyticsNone, skippable);
}

// The kind selects both the event number and the error type: a fixed type for the desktop manager,
// a category derived from the code for a product. Other kinds return early, leaving errorReported
// unchanged.
void ViewMediatorUI::reportErrorToAnalytics(const std::string& errorCode, const std::string& errorParam,
                                            int32_t analyticsKind, bool retryable) {
  std::string type;
  int32_t event;
  if (analyticsKind == kAnalyticsDesktopManager) {
    type = "InstallationError";
    event = kDesktopManagerErrorEvent;
  } else if (analyticsKind == kAnalyticsProduct) {
    getErrorCategory(errorCode, type);
    event = kProductErrorEvent;
  } else {
    return;
  }
  analyticsSendErrorEvent(analytics, event, progressText, type, errorCode, errorParam, retryable);
  // Set for final errors alone; an error the user can still retry or continue from does not mark
  // the run as reported.
  if (!retryable) errorReported = true;
}

void ViewMediatorUI::getErrorCategory(const std::string& errorCode, std::string& category) const {
  category = ErrorCategory(ErrorCodeNumber(errorCode), mode);
}

// Lowers the active flags of the view's state and the product's block. The other fields keep their
// values, so it is the flag that says whether they still apply.
void ViewMediatorUI::clearErrorState() {
  UILog(kivo::LOG_TRACE, kComponent, "setting view error state to false");
  viewErrorState.active = false;
  if (metaData != nullptr && metaData->currentProduct != nullptr) metaData->currentProduct->errorState.active = false;
}

// Shows the saved alerts again (after a declined quit or a closed warning). The product's error
// block is left as the failure wrote it: the alert is the same one, and a product skipped from it
// must still be listed as failed on the finish screen.
void ViewMediatorUI::restoreErrorAlerts() {
  // Only shows alerts: never skips a product from here.
  restoringAlerts = true;
  if (viewErrorState.active) {
    // showErrorAlert takes its strings by reference and overwrites viewErrorState while running.
    // The copy keeps its arguments independent of the member being replaced.
    const ViewErrorState saved = viewErrorState;
    UILog(kivo::LOG_TRACE, kComponent, "setting view error state to false");
    viewErrorState.active = false;
    // The alert becomes active again through setErrorState, so it can be restored repeatedly.
    // kAnalyticsNone prevents a second event for the same failure and keeps the product's block
    // from being rewritten.
    showErrorAlert(saved.errorType, saved.buttonType, saved.errorCode, saved.errorParam, saved.errorTitle,
                   saved.moreInfoLink, saved.appendParamsAtEnd, kAnalyticsNone, saved.skippable);
  }
  if (viewPathErrorState.active) {
    UILog(kivo::LOG_TRACE, kComponent, "setting view path error state to false");
    viewPathErrorState.active = false;
    showPathErrorAlertFromState(viewPathErrorState, kAnalyticsNone);
  }
  // Must be lowered again: if it stayed true, later skippable failures in suite mode would be
  // shown instead of skipped, and new alerts would carry the old cause.
  restoringAlerts = false;
}

// The state is taken by value because callers pass viewPathErrorState itself, which
// showErrorAlertForPath replaces through setPathErrorState.
void ViewMediatorUI::showPathErrorAlertFromState(ViewPathErrorState state, int32_t analyticsKind) {
  showErrorAlertForPath(state.errorCode, state.alertTitle, state.alertText, state.leftBtnText, state.rightBtnText,
                        state.installLocation, state.showAlertIcon, state.errorParam, state.moreInfoLink,
                        analyticsKind, state.skippable, state.errorParamType);
}

void ViewMediatorUI::restoreCloseButton() {
  // While closeButtonLocked is set the call does nothing, so dismissing an alert cannot override
  // the lock.
  if (!closeButtonLocked) KivoUtils::UIUtils::UpdateWindowCloseButton(&mainWindow, true);
}

void ViewMediatorUI::showProxyAlert() {
  showMainView();
  disableCloseButton();
  sendMessageToView("showProxyAlert", "");
}

// Unlike the proxy alert, this screen does not disable the window's close button.
void ViewMediatorUI::showNoNetworkScreen() {
  showMainView();
  sendMessageToView("showNoNetworkScreen", "");
}

// ---- Handlers of the error messages ----

void ViewMediatorUI::handleZnbInstallError(const std::string& data) {
  const ErrorData e = ReadErrorData(data);
  const ZnbRow& row = FindZnbRow(ErrorCodeNumber(e.code));
  if (row.action == AlertAction::NoNetworkScreen) {
    showNoNetworkScreen();
    return;
  }
  // The proxy alert appears just for a resumable error. The same row with a error that is not
  // resumable falls through to an ordinary alert without a Retry button.
  if (row.action == AlertAction::ProxyIfResumable && e.resumable) {
    showProxyAlert();
    return;
  }
  std::string title;
  if (e.resumable) {
    // Example: a resumable error in mode 1 gets "RetryUninstallationTitle", and a mode other than
    // 1 or 2 gets the installation title. Errors that cannot be resumed take their title from
    // TitleByMode.
    title = mode == 2 ? "RetryUpdatingTitle" : mode == 1 ? "RetryUninstallationTitle" : "RetryInstallationTitle";
  } else {
    title = TitleByMode(mode);
  }
  // Passed as not skippable, so suite mode neither adds a skip button nor skips on its own here.
  showErrorAlert(row.errorType.resolve(mode), e.resumable ? kButtonRetry : kButtonNone, e.code, "", title, "", "",
                 kAnalyticsDesktopManager, false);
}

void ViewMediatorUI::handleDownloadPackageError(const std::string& data) {
  const ErrorData e = ReadErrorData(data);
  const PackageRow& row = FindPackageRow(ErrorCodeNumber(e.code));
  if (row.action == AlertAction::NoNetworkScreen) {
    showNoNetworkScreen();
    return;
  }
  // The button comes from the table row, so the message's isResumable value has no influence on
  // this alert.
  showErrorAlert(row.errorType, row.buttonType, e.code, "", row.errorTitle, "", "", 2, false);
}

// Rows with a special action are finished inside the first switch. The rest, and special rows
// whose extra data is missing, go on to the general alert, whose title, parameter, link and
// buttons are put together from the row.
void ViewMediatorUI::handleProductError(const std::string& data) {
  const ErrorData e = ReadErrorData(data);
  const int code = ErrorCodeNumber(e.code);
  const ProductRow& row = FindProductRow(code);
  const ESDProductInfo* product = metaData != nullptr ? metaData->currentProduct : nullptr;
  const std::string productName = product != nullptr ? product->productName : "";

  switch (row.action) {
    case AlertAction::NoNetworkScreen:
      showNoNetworkScreen();
      return;
    case AlertAction::ProxyAlert:
      showProxyAlert();
      return;
    // Saves no error state and sends no error event, so the product is not recorded here as
    // failed. The workflow gets the same message as for a skipped product.
    case AlertAction::SkipAsSuccess:
      UILog(kivo::LOG_DEBUG, kComponent, "Considering Error 130 as success.");
      sendMessageToGateway(kTargetWorkflow, "skipClicked", "");
      return;
    case AlertAction::PathAlert: {
      const PathAlertRow* path = FindPathAlertRow(code);
      // A code without a path row leaves the switch and is shown as a general alert instead of
      // being dropped.
      if (path == nullptr) break;
      const std::string param = path->param == ParamFrom::ErrorDetail   ? e.detail
                                : path->param == ParamFrom::ProductName ? productName
                                                                        : "";
      const std::string link = path->link == LinkFrom::Message ? e.moreInfoLink : "";
      const std::string location = config != nullptr ? config->getProductInstallLocation() : "";
      showErrorAlertForPath(e.code, path->alertTitle, path->alertText.resolve(mode), kPathLeftButton,
                            kPathRightButton, location, "true", param, link, kAnalyticsProduct, true,
                            path->errorParamType);
      return;
    }
    case AlertAction::FolderCause: {
      std::string reason, folder;
      ValueOfDocument(e.detail, "//reason", reason);
      ValueOfDocument(e.detail, "//path", folder);
      const FolderCauseRow* cause = FindFolderCauseRow(reason);
      // Both an known reason and a folder are needed, since the folder is the alert's parameter.
      // If either is missing, for example because the detail is not XML, the general alert is
      // used.
      if (cause == nullptr || folder.empty()) break;
      showErrorAlert(cause->errorType, kButtonNone, e.code, folder, cause->alertTitle, "", "", kAnalyticsProduct, true);
      return;
    }
    default:
      break;
  }

  std::string title;
  // For any other title source the title stays empty.
  if (row.title == TitleFrom::TitleByMode) title = TitleByMode(mode);
  if (row.title == TitleFrom::Key) title = row.titleKey.resolve(mode);

  std::string param;
  std::string link = row.link == LinkFrom::Message ? e.moreInfoLink : "";
  switch (row.param) {
    case ParamFrom::ProductName:
      param = productName;
      break;
    case ParamFrom::DriveName:
      param = e.driveName;
      break;
    case ParamFrom::ConflictingProcess:
      ValueOfDocument(e.detail, "//conflictingProcess", param);
      break;
    case ParamFrom::SystemRequirement: {
      std::string failing;
      // When the detail is not XML, the parameter stays empty and the link keeps the value chosen
      // from the row. Otherwise the link is queried anew for the environment.
      if (ValueOfDocument(e.detail, "//SystemRequirement/FailingDescription", failing)) {
        param = failing;
        const std::string environment = config != nullptr ? config->getEnvironment() : "";
        // Example: "PROD" reads //SystemRequirement/LearnMoreUrl/Prod, while any other value, or
        // no config, reads the Stage node. The comparison is case-sensitive.
        const std::string which = environment == "PROD" || environment == "PRODUCTION" ? "Prod" : "Stage";
        ValueOfDocument(e.detail, "//SystemRequirement/LearnMoreUrl/" + which, link);
      }
      break;
    }
    default:
      break;
  }
  // Adds a log line only; the alert itself is built as for other codes.
  if (code == 188) {
    UILog(kivo::LOG_TRACE, kComponent,
          "The version of the ZNB/Quim installed is not compatible with the installer. Install the appropriate "
          "version of ZNB/Quim and try again.");
  }
  // Has to follow the parameter switch, because a system requirement can replace the link and
  // LearnMoreIfLink depends on the final one. The default of no button also makes suite mode skip
  // the product, since this alert is passed as skippable.
  int32_t buttons = kButtonNone;
  if (row.buttons == ButtonsFrom::RetryIfResumable && e.resumable) buttons = kButtonRetry;
  if (row.buttons == ButtonsFrom::Continue) buttons = kButtonContinue;
  if (row.buttons == ButtonsFrom::LearnMoreIfLink && !link.empty()) buttons = kButtonLearnMore;
  showErrorAlert(row.errorType.resolve(mode), buttons, e.code, param, title, link, row.append, kAnalyticsProduct,
                 true);
}

// Serves messages whose alert is found by message name rather than error code; a name without a
// row is ignored. Three names need their own arguments, and the others share the general call at
// the end.
void ViewMediatorUI::handleFixedAlert(const std::string& name, const std::string& data) {
  const FixedAlertRow* row = FindFixedAlertRow(name);
  if (row == nullptr) return;
  const ESDProductInfo* product = metaData != nullptr ? metaData->currentProduct : nullptr;
  if (name == "genericError") {
    // The message's data is not read.
    showErrorAlert(row->errorType, kButtonNone, "", "", "", "", "", row->analyticsKind, row->skippable);
    return;
  }
  if (name == "thirdPartyInstallError") {
    const ErrorData e = ReadErrorData(data);
    // The code is passed as the alert's parameter and the error code is left empty, so analytics
    // receives it as the parameter too. The link comes from the product's metadata, not from the
    // message.
    showErrorAlert(row->errorType, kButtonLearnMore, "", e.code, "", product != nullptr ? product->moreInfoUrl : "",
                   "", row->analyticsKind, row->skippable);
    return;
  }
  if (name == "conflictingProcessRunning") {
    std::string list;
    KivoUtils::XMLParser1 parser;
    if (!data.empty() && parser.initWithXMLString(data)) {
      std::vector<std::string> processes;
      parser.stringValueListForXQuery("//errorData/conflictingProcesses/process", processes);
      // Processes A and B give "<br>- A<br>- B<br>" once the closing break is added. Without
      // readable data the list is just "<br>", and the alert is still shown.
      for (const std::string& p : processes) list += "<br>- " + p;
    }
    list += "<br>";
    // The code comes from the table row, as the message's own errorCode is not read here. Continue
    // makes the alert retryable, so suite mode shows it instead of skipping.
    showErrorAlert(row->errorType, kButtonContinue, row->fixedCode, list, row->errorTitle.resolve(mode), "",
                   row->append, row->analyticsKind, row->skippable);
    return;
  }
  const ErrorData e = ReadErrorData(data);
  showErrorAlert(row->errorType, e.resumable ? kButtonRetry : kButtonNone, e.code, "", row->errorTitle.resolve(mode),
                 row->linkFromMessage ? e.moreInfoLink : "", row->append, row->analyticsKind, row->skippable);
}

// This and the two handlers below only supply the name; it must match a row of the fixed alert
// table, or the error would be silently ignored.
void ViewMediatorUI::handleCheckForUpdateError(const std::string& data) { handleFixedAlert("fwCheckForUpdateError", data); }
void ViewMediatorUI::handleLaunchError(const std::string& data) { handleFixedAlert("fwLaunchError", data); }
void ViewMediatorUI::handleConflictingProcesses(const std::string& data) {
  handleFixedAlert("conflictingProcessRunning", data);
}
