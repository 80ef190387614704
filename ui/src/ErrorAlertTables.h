#pragma once
// The error-code tables of the page's alerts, as data: which localisation keys, buttons and
// analytics kind an error message of the workflow turns into. The tables are in ErrorAlertTables.cpp;
// ViewMediatorUI reads them through the lookups below.
#include <cstdint>
#include <string>
#include <vector>

namespace kivo::ui {

// A localisation key that may depend on the mode: update (2), uninstall (1), every other mode.
struct ModeKey {
  const char* update;
  const char* uninstall;
  const char* other;
  std::string resolve(int32_t mode) const;
};

// Alert button types.
inline constexpr int32_t kButtonNone = 0;
inline constexpr int32_t kButtonRetry = 1;
inline constexpr int32_t kButtonContinue = 2;
inline constexpr int32_t kButtonLearnMore = 3;

// Analytics kinds of an alert.
inline constexpr int32_t kAnalyticsDesktopManager = 0;
inline constexpr int32_t kAnalyticsProduct = 1;
inline constexpr int32_t kAnalyticsNone = 3;

// What a row asks for instead of (or besides) an alert.
enum class AlertAction {
  Alert,             // "showErrorAlert"
  NoNetworkScreen,   // "showNoNetworkScreen"
  ProxyAlert,        // "showProxyAlert"
  ProxyIfResumable,  // proxy login when resumable, else the row's alert
  SkipAsSuccess,     // "skipClicked" to the workflow, nothing on the page
  PathAlert,         // "showErrorAlertForPath" (see PathAlertRow)
  FolderCause,       // the alert the reason of the engine's error parameters gives (see FolderCauseRow),
                     // else the row's own
};

// How a field of a product alert is filled.
enum class TitleFrom { Empty, TitleByMode, Key };
enum class ParamFrom { Empty, ProductName, DriveName, ConflictingProcess, ErrorDetail, SystemRequirement };
enum class ButtonsFrom { None, RetryIfResumable, Continue, LearnMoreIfLink };
enum class LinkFrom { Empty, Message, SystemRequirement };

// Desktop-manager installation errors ("znbInstallError").
struct ZnbRow {
  const char* codes;  // "4, 72, 45-49"; null: every other code
  ModeKey errorType;
  AlertAction action;
};
const ZnbRow& FindZnbRow(int code);

// Package download errors ("downloadPackageError").
struct PackageRow {
  int code;  // -1: every other code
  const char* errorType;
  const char* errorTitle;
  AlertAction action;
  int32_t buttonType;  // kButtonRetry where the same download may succeed again, else kButtonNone
};
const PackageRow& FindPackageRow(int code);

// Product errors ("fwInstallError", "fwUninstallError").
struct ProductRow {
  const char* codes;  // "4, 72, 45-49"; null: every other code
  ModeKey errorType;
  TitleFrom title;
  ModeKey titleKey;  // when title is Key
  ParamFrom param;
  ButtonsFrom buttons;
  LinkFrom link;
  const char* append;
  AlertAction action;
};
const ProductRow& FindProductRow(int code);

// The path alerts among the product errors.
struct PathAlertRow {
  const char* codes;
  const char* alertTitle;
  ModeKey alertText;
  ParamFrom param;
  LinkFrom link;
  int32_t errorParamType;
};
const PathAlertRow* FindPathAlertRow(int code);
// Why the install engine could not use a folder, as its error parameters tell it
// ("<errorParam><path>PATH</path><reason>REASON</reason></errorParam>"): the alert that says which
// folder (PATH fills the message), why and what to do.
struct FolderCauseRow {
  const char* reason;
  const char* alertTitle;
  const char* errorType;
};
// Null for a reason the table does not know.
const FolderCauseRow* FindFolderCauseRow(const std::string& reason);

// Whether the code is in a list written as in the tables ("102-110, 128").
bool CodeInList(const char* list, int code);
inline constexpr const char* kPathLeftButton = "Quit";
inline constexpr const char* kPathRightButton = "Retry";

// The messages that produce one fixed alert.
struct FixedAlertRow {
  const char* message;
  const char* errorType;
  ModeKey errorTitle;
  bool codeFromMessage;   // else fixedCode
  const char* fixedCode;
  ButtonsFrom buttons;
  bool linkFromMessage;   // "fwCheckForUpdateError", "fwLaunchError"
  const char* append;
  int32_t analyticsKind;
  bool skippable;
};
// Null when the message has no fixed alert.
const FixedAlertRow* FindFixedAlertRow(const std::string& message);

// The analytics category of a product error code in a mode ("" in modes 3 and 6 for install codes).
std::string ErrorCategory(int code, int32_t mode);

// The install-location warnings: the localisation key of a folder's error number ("1", "3" to "7";
// "8" for an answer of the folder panel that names no folder), null for a suitable folder or an
// unknown number; all of them with this title key.
const char* InstallLocationWarningKey(const std::string& errorNumber);
inline constexpr const char* kInstallLocationWarningTitle = "ProductInstallationTitleInvalidPath";
inline constexpr const char* kPanelAnswerRefused = "8";

// Every localisation key the alerts above may name, in every mode (titles, messages, path-alert
// buttons and the install-location warnings), each once. The page's dictionaries must hold them all.
std::vector<std::string> AlertLocalizationKeys();

// Title of a failed run by mode ("TitleByMode").
std::string TitleByMode(int32_t mode);
// The error code as a decimal number: leading digits (after an optional sign), 0 when there are none.
int ErrorCodeNumber(const std::string& text);

}  // namespace kivo::ui
