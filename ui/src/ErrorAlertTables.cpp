/*
 * Maps error codes, message names and run modes to the dictionary keys, buttons and links of
 * alerts, all held in constant tables. The Find functions walk a table from the top and return the
 * first match; where nothing matches, some give a catch-all row and others a null pointer. Callers
 * turn a code's text into a number with ErrorCodeNumber, CodeInList tests it against a row's list,
 * and ModeKey::resolve picks the key for the mode. AlertLocalizationKeys walks the same tables, so
 * a table added here must be added there as well.
 */
#include "ErrorAlertTables.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <iterator>
#include <set>

namespace kivo::ui {
namespace {

// The three slots are, in order, updating, uninstalling and every other mode. Swapping them in a
// row would still compile and show the wrong wording.
constexpr ModeKey Same(const char* key) { return {key, key, key}; }
// "A / B": A when updating, B in every other mode.
constexpr ModeKey UpdateOr(const char* update, const char* other) { return {update, other, other}; }
// Empty strings rather than null pointers, because resolve builds a std::string from the slot it
// picks. AlertLocalizationKeys leaves empty keys out.
constexpr ModeKey kNoKey = {"", "", ""};

using A = AlertAction;

// ---- Desktop-manager installation errors ----
const ZnbRow kZnbRows[] = {
    {"4, 72, 73, 202, 203, 205, 214", Same("ZNBInstallKTRFailed"), A::Alert},
    {"21", Same("InitErrorIncompatibleOS"), A::Alert},
    {"22", Same("InitErrorCaseSensitiveVolume"), A::Alert},
    {"23", Same("ZNBInstallErrorDiskSpace"), A::Alert},
    {"24", UpdateOr("ZNBInstallAdminErrorUpdate", "ZNBInstallAdminError"), A::Alert},
    {"41, 42, 45-49", UpdateOr("ZNBInstallFileAccessErrorUpdate", "ZNBInstallFileAccessErrorInstall"), A::Alert},
    {"43", UpdateOr("ZNBInstallFileCopyErrorUpdate", "ZNBInstallFileCopyErrorInstall"), A::Alert},
    {"44", UpdateOr("ZNBInstallFileCreateErrorUpdate", "ZNBInstallFileCreateErrorInstall"), A::Alert},
    {"71", Same("InitErrorNetworkPath"), A::Alert},
    {"81",
     {"InitErrorAnotherInstallerRunningUpdate", "InitErrorAnotherInstallerRunningUninstall",
      "InitErrorAnotherInstallerRunning"},
     A::Alert},
    {"82, 83", UpdateOr("ZNBInstallWaitOrCloseOtherInstancesUpdate", "ZNBInstallWaitOrCloseOtherInstances"), A::Alert},
    {"84, 85",
     UpdateOr("ZNBInstallWaitOrCloseOtherInstancesNotifierUpdate", "ZNBInstallWaitOrCloseOtherInstancesNotifier"),
     A::Alert},
    {"86", Same("ZNBInstallWaitOrCloseOtherInstancesZNBC"), A::Alert},
    {"87", UpdateOr("ZNBInstallAnotherMSIRunningUpdate", "ZNBInstallAnotherMSIRunning"), A::Alert},
    {"88", Same("ZNBInstallZubroDetecPluginLoaded"), A::Alert},
    {"201, 210, 211, 213", Same("ZNBInstallErrorDownloadError"), A::Alert},
    {"204", Same("ZNBInstallFileAccessError"), A::Alert},
    {"206", kNoKey, A::NoNetworkScreen},
    {"207", Same("ZNBInstallDownloadServerErr"), A::Alert},
    {"208", Same("ZNBInstallDownloadDiskSpaceErr"), A::Alert},
    {"209", Same("ZNBInstallDownloadPermisionErr"), A::Alert},
    {"212", Same("ZNBInstallDownloadResumableErr"), A::ProxyIfResumable},
    {nullptr, Same("InitErrorGeneric"), A::Alert},
};

// ---- Package download errors ----
// A retry downloads the same address into the same folder: no Retry where neither can change on its
// own (an address that is not valid, a folder the user may not write to).
const PackageRow kPackageRows[] = {
    {113, "PackageDownloadGenericHTTPError", "DownloadFailedTitle", A::Alert, kButtonRetry},
    {116, "PackageDownloadInvalidFile", "DownloadFailedTitle", A::Alert, kButtonRetry},
    {118, "", "", A::NoNetworkScreen, kButtonNone},
    {119, "PackageDownloadServerNotResponsingError", "PackageDownloadServerNotResponsingTitle", A::Alert,
     kButtonRetry},
    {120, "PackageDownloadDiskSpaceError", "PackageDownloadDiskSpaceTitle", A::Alert, kButtonRetry},
    {121, "PackageDownloadWritePermissionError", "PackageDownloadWritePermissionTitle", A::Alert, kButtonNone},
    {125, "PackageDownloadInvalidURLError", "DownloadFailedTitle", A::Alert, kButtonNone},
    {-1, "PackageDownloadGenericHTTPError", "DownloadFailedTitle", A::Alert, kButtonRetry},
};

// ---- Product installation, uninstallation and update errors ----
using T = TitleFrom;
using P = ParamFrom;
using B = ButtonsFrom;
using L = LinkFrom;
// Shared by product code 131 and the conflictingProcessRunning message, so both ways of reporting
// a conflict carry the same title.
constexpr ModeKey kConflictTitle = {"ProductUpdateTitleConflict", "ProductUnInstallationTitleConflict",
                                    "ProductInstallationTitleConflict"};
// Order matters: the first row whose list holds the code wins, and the row with null codes accepts
// everything, so a row placed after it would never be found. Rows whose action is NoNetworkScreen,
// ProxyAlert, SkipAsSuccess or PathAlert have no keys of their own, because the action decides
// what is shown. The FolderCause row does have keys, for when the reason or the folder is not
// known.
const ProductRow kProductRows[] = {
    {"104, 107, 115, 116, 117, 126, 128, 139, 143",
     UpdateOr("ProductUpdateInvalidFile", "ProductInstallationInvalidFile"), T::TitleByMode, kNoKey, P::Empty,
     B::None, L::Empty, "", A::Alert},
    {"105",
     {"ProductUpdateInvalidFile", "ProductUninstallationInvalidFile", "ProductInstallationInvalidFile"}, T::Empty,
     kNoKey, P::ProductName, B::None, L::Empty, "", A::Alert},
    {"108", Same("ProductInstallationmsiRunningErr"), T::TitleByMode, kNoKey, P::Empty, B::None, L::Empty, "",
     A::Alert},
    {"113, 122, 123, 125", Same("ProductInstallationgenericHTTPError"), T::Key,
     Same("ProductInstallationTitlegenericHTTPError"), P::Empty, B::RetryIfResumable, L::Empty, "", A::Alert},
    {"114", UpdateOr("ProductUpdategenericExtractionErr", "ProductInstallationgenericExtractionErr"), T::Empty,
     kNoKey, P::Empty, B::RetryIfResumable, L::Empty, "", A::Alert},
    {"118", kNoKey, T::Empty, kNoKey, P::Empty, B::None, L::Empty, "", A::NoNetworkScreen},
    {"119", Same("ProductInstallationnetworkUnavailableRetry"), T::Key,
     Same("ProductInstallationTitlegenericHTTPError"), P::Empty, B::RetryIfResumable, L::Empty, "", A::Alert},
    {"120, 203", Same("ProductInstallationdiskSpaceErr"), T::Key, Same("ProductInstallationTitlediskSpaceErr"),
     P::DriveName, B::RetryIfResumable, L::Empty, "", A::Alert},
    {"121", Same("ProductInstallationwriteErrorNew"), T::TitleByMode, kNoKey, P::Empty, B::None, L::Empty, "",
     A::Alert},
    {"124", kNoKey, T::Empty, kNoKey, P::Empty, B::None, L::Empty, "", A::ProxyAlert},
    {"127", UpdateOr("ProductUpdategenericExtractionErr", "ProductInstallationgenericExtractionErr"), T::Empty,
     kNoKey, P::Empty, B::None, L::Empty, "", A::Alert},
    {"130", kNoKey, T::Empty, kNoKey, P::Empty, B::None, L::Empty, "", A::SkipAsSuccess},
    {"131", Same("ProductInstallationconflictingProcessErr"), T::Key, kConflictTitle, P::ConflictingProcess,
     B::Continue, L::Empty, "true", A::Alert},
    {"133, 140, 179, 181, 189", kNoKey, T::Empty, kNoKey, P::Empty, B::None, L::Empty, "", A::PathAlert},
    {"138", UpdateOr("ProductUpdateNoMemoryError", "ProductInstallationNoMemoryError"), T::TitleByMode, kNoKey,
     P::Empty, B::None, L::Empty, "", A::Alert},
    {"145", Same("ProductInstallationFileAlreadyExist"), T::TitleByMode, kNoKey, P::Empty, B::None, L::Message, "",
     A::Alert},
    {"146", Same("ProductInstallationFileMoveError"), T::TitleByMode, kNoKey, P::Empty, B::None, L::Message, "",
     A::Alert},
    {"147", Same("ProductInstallationFileCopyError"), T::TitleByMode, kNoKey, P::Empty, B::None, L::Message, "",
     A::Alert},
    {"149", Same("ProductInstallationFolderDelError"), T::TitleByMode, kNoKey, P::Empty, B::None, L::Message, "",
     A::Alert},
    {"150", Same("ProductInstallationFileDelError"), T::TitleByMode, kNoKey, P::Empty, B::None, L::Message, "",
     A::Alert},
    {"151, 156", UpdateOr("ProductUpdateSymlinkCreateError", "ProductInstallationSymlinkCreateError"), T::Empty,
     kNoKey, P::ProductName, B::None, L::Empty, "", A::Alert},
    {"160", Same("ProductInstallationRegistryError"), T::Key, Same("ProductInstallationTitleRegistryError"),
     P::Empty, B::None, L::Empty, "", A::Alert},
    {"188", Same("ProductInstallationBuildNotSupprted"), T::TitleByMode, kNoKey, P::Empty, B::None, L::Message, "",
     A::Alert},
    {"190", Same("ProductInstallationOSNotSupported"), T::TitleByMode, kNoKey, P::Empty, B::None, L::Message, "",
     A::Alert},
    {"192",
     UpdateOr("ProductUpdateHigherVersionAlreadyInstalled", "ProductInstallationHigherVersionAlreadyInstalled"),
     T::TitleByMode, kNoKey, P::Empty, B::None, L::Message, "", A::Alert},
    {"193", UpdateOr("ProductUpdateOSBitnessNotSupported", "ProductInstallationOSBitnessNotSupported"),
     T::TitleByMode, kNoKey, P::Empty, B::None, L::Message, "", A::Alert},
    {"194", UpdateOr("ProductUpdateConflictWithOtherOSUser", "ProductInstallationConflictWithOtherOSUser"),
     T::TitleByMode, kNoKey, P::Empty, B::None, L::Message, "", A::Alert},
    {"195", Same("InitErrorIncompatibleHardware"), T::Empty, kNoKey, P::SystemRequirement, B::LearnMoreIfLink,
     L::SystemRequirement, "", A::Alert},
    {"202", Same("ProductInstallationpathUnavailableFatal"), T::TitleByMode, kNoKey, P::Empty, B::None, L::Empty,
     "", A::Alert},
    {"204", UpdateOr("ProductUpdatemaxPathErr", "ProductInstallationmaxPathErr"), T::TitleByMode, kNoKey, P::Empty,
     B::None, L::Empty, "", A::Alert},
    {"206", UpdateOr("ProductUpdatesystemReqErr", "ProductInstallationsystemReqErr"), T::TitleByMode, kNoKey,
     P::ProductName, B::None, L::Empty, "", A::Alert},
    {"207", Same("ProductInstallationbetaVersionErr"), T::TitleByMode, kNoKey, P::ProductName, B::None, L::Empty,
     "", A::Alert},
    {"208", UpdateOr("ProductUpdateSyncFailureError", "ProductInstallationSyncFailureError"), T::TitleByMode,
     kNoKey, P::ProductName, B::None, L::Empty, "", A::Alert},
    // The stand-in install engine's own code for a product folder it could not make. Where its
    // parameters name the folder and the reason, they give the alert (kFolderCauseRows).
    {"20",
     {"ProductUpdateInitializeFailed", "ProductUninstallationInitializeFailed", "ProductInstallationInitializeFailed"},
     T::Empty, kNoKey, P::ProductName, B::None, L::Empty, "", A::FolderCause},
    // Every other code: InitFailedByMode.
    {nullptr,
     {"ProductUpdateInitializeFailed", "ProductUninstallationInitializeFailed", "ProductInstallationInitializeFailed"},
     T::Empty, kNoKey, P::ProductName, B::None, L::Empty, "", A::Alert},
};

// Has no catch-all row. Each code in the PathAlert row of kProductRows needs an entry here, since
// that row's own keys are empty and falling back to it would give an alert without words. At
// present both hold 133, 140, 179, 181 and 189.
const PathAlertRow kPathAlertRows[] = {
    {"133", "ProductInstallationTitlediskSpaceErr", Same("ProductInstallationdiskSpaceErr3"), P::ErrorDetail,
     L::Message, 1},
    {"140", "ProductInstallationTitleRegistryError",
     UpdateOr("ProductUpdateaccessPermissionErrNew", "ProductInstallationaccessPermissionErrNew"), P::ProductName,
     L::Empty, 0},
    {"179, 181", "ProductInstallationTitleInvalidPath", Same("ProductInstallationNotFullPathError"), P::Empty,
     L::Empty, 0},
    {"189", "ProductInstallationTitlediskSpaceErr", Same("ProductInstallationdiskSpaceErr4"), P::ErrorDetail,
     L::Message, 0},
};

// The reasons of the install engine's folder failures (its parameter "reason"). The run cannot go on
// from these alerts (Quit is their one button), so their title says what happened; the message says
// what to do before the next run.
constexpr const char* kFolderCauseTitle = "ProductInstallationTitleFolderUnusable";
// Reasons are compared as whole, case-sensitive strings. One that is not listed gives no row, and
// the alert then uses the words of product code 20.
const FolderCauseRow kFolderCauseRows[] = {
    {"notFullPath", kFolderCauseTitle, "ProductInstallationFolderNotFullPath"},
    {"folderInTheWay", kFolderCauseTitle, "ProductInstallationFolderInTheWay"},
    {"fileInTheWay", kFolderCauseTitle, "ProductInstallationFileInTheWay"},
    {"nested", kFolderCauseTitle, "ProductInstallationFolderNested"},
    {"unusable", kFolderCauseTitle, "ProductInstallationFolderUnusable"},
    // The product is installed in another folder (the parameter's path): it goes there, or is
    // uninstalled first.
    {"installedElsewhere", kFolderCauseTitle, "ProductInstallationInstalledElsewhere"},
};

// ---- Messages that produce one fixed alert ----
const FixedAlertRow kFixedAlertRows[] = {
    {"launchSelfError", "InitErrorGeneric", kNoKey, true, "", B::RetryIfResumable, false, "", kAnalyticsNone, false},
    {"genericError", "InitErrorGeneric", kNoKey, false, "", B::None, false, "", kAnalyticsNone, false},
    {"thirdPartyInstallError", "ThirdPartyProductInstallationGenericError", kNoKey, false, "", B::None, false, "",
     kAnalyticsProduct, true},  // learn more with the product's link, the code as errorParam
    {"fwCheckForUpdateError", "CheckForUpdateFailed", Same("CheckForUpdateFailedTitle"), true, "",
     B::RetryIfResumable, true, "", kAnalyticsProduct, false},
    {"fwLaunchError", "FWLaunchFailed", Same("FWLaunchFailedTitle"), true, "", B::RetryIfResumable, true, "",
     kAnalyticsProduct, true},
    {"conflictingProcessRunning", "ProductInstallationconflictingProcessErr", kConflictTitle, false, "131",
     B::Continue, false, "true", kAnalyticsProduct, false},
};

// ---- Install-location warnings ----
struct WarningRow {
  // Kept as text and compared as text, so "1" matches but "01" or " 1" does not.
  const char* errorNumber;
  const char* errorType;
};
// There is no row for "2" and no catch-all; InstallLocationWarningKey answers null for a number
// that is not listed.
const WarningRow kWarningRows[] = {
    {"1", "InstallLocationRootPathErr"},          {"3", "InstallLocationFlashPathErr"},
    {"4", "InstallLocationNetworkPathErr"},       {"5", "InstallLocationCaseSensitivePathErr"},
    {"6", "InstallLocationLockedPathErr"},        {"7", "InstallLocationGenericErr"},
    {"8", "InstallLocationPanelAnswerErr"},
};

// Titles the alert handlers name besides the tables: a failed run by mode, and a resumable
// desktop-manager error by mode.
const char* const kOtherTitleKeys[] = {"InstallationFailedTitle",  "UpdateFailedTitle",  "UninstallationFailedTitle",
                                       "RetryInstallationTitle",   "RetryUpdatingTitle", "RetryUninstallationTitle"};

// Install-kind codes of the category table.
constexpr const char* kInstallCategoryCodes =
    "102-110, 128, 132, 133, 136-143, 145-147, 149-152, 156, 157, 160, 171, 176-181, 188, 189";

}  // namespace

// Mode 2 takes the update key, mode 1 the uninstall key, and any other value, including 0, the
// third. A key made with UpdateOr therefore gives the same words in mode 1 as in mode 0.
std::string ModeKey::resolve(int32_t mode) const {
  if (mode == 2) return update;
  if (mode == 1) return uninstall;
  return other;
}

// Tells whether a list such as "41, 42, 45-49" holds the code, both ends of a range included. For
// 47 the entries 41 and 42 fail, then 45 is read, the hyphen makes 49 the upper end, and 47 lies
// between them. A null list holds nothing. The list may contain only decimal numbers, hyphens,
// commas and spaces: strtol does not move past other text, and p must advance for the loop to end.
bool CodeInList(const char* list, int code) {
  if (list == nullptr) return false;
  const char* p = list;
  while (*p != '\0') {
    while (*p == ' ' || *p == ',') ++p;
    if (*p == '\0') break;
    char* end = nullptr;
    const long from = std::strtol(p, &end, 10);
    // A single number is treated as a range from itself to itself, so one comparison below serves
    // both forms.
    long to = from;
    p = end;
    // The hyphen has to follow the first number directly. In "45 -49" the space would end the
    // entry, and "-49" would then be read as a negative number of its own.
    if (*p == '-') {
      to = std::strtol(p + 1, &end, 10);
      p = end;
    }
    if (code >= from && code <= to) return true;
  }
  return false;
}

const ZnbRow& FindZnbRow(int code) {
  for (const ZnbRow& row : kZnbRows) {
    // The null test comes first and ends the search at the catch-all row, which therefore has to
    // stay last.
    if (row.codes == nullptr || CodeInList(row.codes, code)) return row;
  }
  // Reached only if the table loses its catch-all row; a function returning a reference still
  // needs a row to give back.
  return kZnbRows[std::size(kZnbRows) - 1];
}

const PackageRow& FindPackageRow(int code) {
  for (const PackageRow& row : kPackageRows) {
    // Here the catch-all is marked by code -1 instead of a null list, because each row holds one
    // number. Code 120 stops at the disk-space row, while 114 has no row and ends at the generic
    // download error.
    if (row.code == -1 || row.code == code) return row;
  }
  return kPackageRows[std::size(kPackageRows) - 1];
}

// The result is never missing, so callers use it without a check. Code 203 finds the row "120,
// 203"; code 0, which stands for an unreadable code, ends at the initialize-failed row.
const ProductRow& FindProductRow(int code) {
  for (const ProductRow& row : kProductRows) {
    if (row.codes == nullptr || CodeInList(row.codes, code)) return row;
  }
  return kProductRows[std::size(kProductRows) - 1];
}

// The pointer refers into the constant table, so it stays valid for the whole run and must not be
// freed. Null means the code has no path alert, and the caller has to test for that.
const PathAlertRow* FindPathAlertRow(int code) {
  for (const PathAlertRow& row : kPathAlertRows) {
    if (CodeInList(row.codes, code)) return &row;
  }
  return nullptr;
}

// An empty reason, as when the error's detail could not be parsed, matches no row and gives null.
const FolderCauseRow* FindFolderCauseRow(const std::string& reason) {
  for (const FolderCauseRow& row : kFolderCauseRows) {
    if (reason == row.reason) return &row;
  }
  return nullptr;
}

// Matches the full message name. Messages with a table of their own, such as fwInstallError, are
// not listed here and give null.
const FixedAlertRow* FindFixedAlertRow(const std::string& message) {
  for (const FixedAlertRow& row : kFixedAlertRows) {
    if (message == row.message) return &row;
  }
  return nullptr;
}

// Sorts a product error code into a category name, where only install-kind codes depend on the
// mode. Code 133 is "UpdateError" in mode 2 and "InstallationError" in mode 0, while 120 is
// "DownloadError" in every mode. The three lists do not overlap, so the order of the tests does
// not affect the result; a code added to two of them would go to the earlier one.
std::string ErrorCategory(int code, int32_t mode) {
  if (CodeInList(kInstallCategoryCodes, code)) {
    if (mode == 0 || mode == 4 || mode == 5) return "InstallationError";
    if (mode == 2) return "UpdateError";
    if (mode == 1) return "UninstallError";
    // Modes outside 0, 1, 2, 4 and 5 give an install-kind code no category at all, not
    // "GenericError".
    return "";
  }
  if (CodeInList("113, 115-126", code)) return "DownloadError";
  if (CodeInList("114, 127", code)) return "ExtractionError";
  return "GenericError";
}

// Returns a string literal that the caller does not own, or null when the number has no warning.
const char* InstallLocationWarningKey(const std::string& errorNumber) {
  for (const WarningRow& row : kWarningRows) {
    if (errorNumber == row.errorNumber) return row.errorType;
  }
  return nullptr;
}

// Gathers the dictionary keys that the tables and the named constants can yield, each once and in
// sorted order, since the set drops duplicates and sorts. A key used in several rows, such as
// "InitErrorGeneric", appears a single time.
std::vector<std::string> AlertLocalizationKeys() {
  std::set<std::string> keys;
  // Drops null and empty keys, so rows that use kNoKey or an empty title add nothing.
  auto add = [&](const char* key) {
    if (key != nullptr && *key != '\0') keys.insert(key);
  };
  // Adds all three variants because the list is made without knowing the mode. With Same the three
  // are equal and the set keeps one.
  auto addMode = [&](const ModeKey& k) {
    add(k.update);
    add(k.uninstall);
    add(k.other);
  };
  for (const ZnbRow& row : kZnbRows) addMode(row.errorType);
  for (const PackageRow& row : kPackageRows) {
    add(row.errorType);
    add(row.errorTitle);
  }
  for (const ProductRow& row : kProductRows) {
    addMode(row.errorType);
    addMode(row.titleKey);
  }
  for (const PathAlertRow& row : kPathAlertRows) {
    add(row.alertTitle);
    addMode(row.alertText);
  }
  for (const FolderCauseRow& row : kFolderCauseRows) {
    add(row.alertTitle);
    add(row.errorType);
  }
  for (const FixedAlertRow& row : kFixedAlertRows) {
    add(row.errorType);
    addMode(row.errorTitle);
  }
  for (const WarningRow& row : kWarningRows) add(row.errorType);
  // These titles are written as literals in TitleByMode and AlertWordsFor, where no table walk can
  // find them. A title changed there must be changed in kOtherTitleKeys too.
  for (const char* key : kOtherTitleKeys) add(key);
  add(kInstallLocationWarningTitle);
  add(kPathLeftButton);
  add(kPathRightButton);
  return {keys.begin(), keys.end()};
}

// Any mode other than 1 and 2 counts as an installation, the same split that ModeKey::resolve
// makes.
std::string TitleByMode(int32_t mode) {
  if (mode == 2) return "UpdateFailedTitle";
  if (mode == 1) return "UninstallationFailedTitle";
  return "InstallationFailedTitle";
}

// Reads the leading number and ignores what follows: "131" and "131abc" both give 131, and text
// without a number gives 0. No failure is reported, because an unlisted number simply ends at a
// table's catch-all row or finds no row.
int ErrorCodeNumber(const std::string& text) {
  const long value = std::strtol(text.c_str(), nullptr, 10);
  // A long can be wider than an int, and a plain cast could turn a huge number into a code that is
  // listed. 4294967426 cut to 32 bits would be 130, the success code; clamped to INT_MAX it
  // matches no listed code.
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

}  // namespace kivo::ui
