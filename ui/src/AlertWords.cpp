/*
 * Turns the message and XML data that end a run into the dictionary keys and parameters of an
 * alert. AlertWordsFor branches on the message name; product errors pass through ReadFields and
 * then ProductWords, which finds a table row by error code and resolves its keys for the mode.
 * RecordFailureLine calls AlertWordsFor and hands the result to silent_failure, substituting a
 * generic key when there is no alert. Nothing is kept between calls: the data is parsed afresh and
 * the caller's AlertWords is cleared first.
 */
#include "AlertWords.h"

#include <vector>

#include "ErrorAlertTables.h"
#include "KivoUtils/XMLParser1.h"
#include "bootstrap/SilentFailureLine.h"

namespace kivo::ui {

namespace {

struct ErrorFields {
  std::string code;
  bool resumable = false;
  std::string detail;
  std::string driveName;
  std::string bytesShort;  // how many bytes more a full volume needed, when the engine knows it
};

constexpr uint64_t kBytesPerMegabyte = 1024 * 1024;

std::string ValueOfDocument(const std::string& document, const std::string& query) {
  KivoUtils::XMLParser1 parser;
  std::string value;
  if (!document.empty() && parser.initWithXMLString(document)) parser.stringValueForXQuery(query, value);
  return value;
}

// Data that is empty or does not parse gives the defaults. The empty code then becomes 0 in
// ErrorCodeNumber, a number no row lists, so the lookup ends at the table's catch-all row.
ErrorFields ReadFields(const std::string& data) {
  ErrorFields e;
  KivoUtils::XMLParser1 parser;
  if (data.empty() || !parser.initWithXMLString(data)) return e;
  std::string resumable;
  parser.stringValueForXQuery("/messageData/errorData/errorCode", e.code);
  parser.stringValueForXQuery("/messageData/errorData/isResumable", resumable);
  parser.stringValueForXQuery("/messageData/errorData/errorDetail", e.detail);
  parser.stringValueForXQuery("/messageData/errorData/errorDetail/driveName", e.driveName);
  // The install engine sends its error parameters as an XML document held in the detail's text.
  if (e.driveName.empty()) e.driveName = ValueOfDocument(e.detail, "//driveName");
  e.bytesShort = ValueOfDocument(e.detail, "//bytesShort");
  // Only the exact text "true" counts; a missing element, "True" or "1" leaves the error not
  // resumable.
  e.resumable = resumable == "true";
  return e;
}

// A byte count written in decimal digits only; 0 for anything else (or one too large to be real).
uint64_t DecimalBytes(const std::string& text) {
  // Nineteen digits give at most 9,999,999,999,999,999,999, which fits in 64 unsigned bits, so the
  // multiplication below cannot overflow.
  if (text.empty() || text.size() > 19) return 0;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value;
}

// Clears whatever was filled in before, so the result carries a message key alone. The constant
// true lets callers return the call directly.
bool Screen(const char* key, AlertWords& words) {
  words = AlertWords{};
  words.messageKey = key;
  return true;
}

// Expects words to arrive empty, since a row without a title or parameter leaves those members as
// they are. Returns false only for SkipAsSuccess. FolderCause and PathAlert return early when
// their own table has a match, and otherwise drop through to the product row's words.
bool ProductWords(const ErrorFields& e, int32_t mode, const std::string& productName, AlertWords& words) {
  const int code = ErrorCodeNumber(e.code);
  const ProductRow& row = FindProductRow(code);
  switch (row.action) {
    case AlertAction::NoNetworkScreen:
      return Screen("NoNetwork", words);
    case AlertAction::ProxyAlert:
      return Screen("ProxyAlert", words);
    case AlertAction::SkipAsSuccess:
      return false;
    case AlertAction::FolderCause: {
      const FolderCauseRow* cause = FindFolderCauseRow(ValueOfDocument(e.detail, "//reason"));
      const std::string folder = ValueOfDocument(e.detail, "//path");
      // Without a known reason and a folder to name, the alert falls back to the row's own
      // initialize-failed message with the product name.
      if (cause == nullptr || folder.empty()) break;
      words.titleKey = cause->alertTitle;
      words.messageKey = cause->errorType;
      words.param = folder;
      return true;
    }
    case AlertAction::PathAlert:
      if (const PathAlertRow* path = FindPathAlertRow(code)) {
        words.titleKey = path->alertTitle;
        words.messageKey = path->alertText.resolve(mode);
        words.param = path->param == ParamFrom::ErrorDetail   ? e.detail
                      : path->param == ParamFrom::ProductName ? productName
                                                              : "";
        return true;
      }
      break;
    default:
      break;
  }
  // With TitleFrom::Empty neither test holds and the title key stays empty.
  if (row.title == TitleFrom::TitleByMode) words.titleKey = TitleByMode(mode);
  if (row.title == TitleFrom::Key) words.titleKey = row.titleKey.resolve(mode);
  words.messageKey = row.errorType.resolve(mode);
  switch (row.param) {
    case ParamFrom::ProductName:
      words.param = productName;
      break;
    case ParamFrom::DriveName: {
      words.param = e.driveName;
      // The amount the volume lacks, in whole megabytes rounded up.
      const uint64_t bytes = DecimalBytes(e.bytesShort);
      // Zero means the amount is absent or unreadable, and then no cause is given. 1,572,864 bytes
      // is one megabyte with 524,288 left over, so it becomes "2"; exactly 1,048,576 stays "1".
      if (bytes > 0) {
        const std::string megabytes =
            std::to_string(bytes / kBytesPerMegabyte + (bytes % kBytesPerMegabyte != 0 ? 1 : 0));
        words.causeKey = silent_failure::kCauseDiskShortfallKey;
        words.causeValues = {megabytes};
        words.causeFallback = "Free at least " + megabytes + " MB more";
      }
      break;
    }
    case ParamFrom::ConflictingProcess:
      words.param = ValueOfDocument(e.detail, "//conflictingProcess");
      break;
    case ParamFrom::SystemRequirement:
      words.param = ValueOfDocument(e.detail, "//SystemRequirement/FailingDescription");
      break;
    default:
      break;
  }
  words.appendParam = std::string(row.append) == "true";
  return true;
}

}  // namespace

bool AlertWordsFor(const std::string& message, const std::string& data, int32_t mode,
                   const std::string& productName, AlertWords& words) {
  words = AlertWords{};
  if (message == "showNoNetworkScreen") return Screen("NoNetwork", words);
  if (message == "showProxyAlert") return Screen("ProxyAlert", words);
  if (message == "showPackageExpiredScreen") {
    words.titleKey = "PackageExpiredTitle";
    words.messageKey = "PackageExpired";
    return true;
  }
  if (message == "fwInstallError" || message == "fwUninstallError") {
    return ProductWords(ReadFields(data), mode, productName, words);
  }
  if (message == "znbInstallError") {
    const ErrorFields e = ReadFields(data);
    const ZnbRow& row = FindZnbRow(ErrorCodeNumber(e.code));
    if (row.action == AlertAction::NoNetworkScreen) return Screen("NoNetwork", words);
    // A proxy error that is not resumable goes on to the row's own message below.
    if (row.action == AlertAction::ProxyIfResumable && e.resumable) return Screen("ProxyAlert", words);
    words.titleKey = !e.resumable ? TitleByMode(mode)
                     : mode == 2  ? "RetryUpdatingTitle"
                     : mode == 1  ? "RetryUninstallationTitle"
                                  : "RetryInstallationTitle";
    words.messageKey = row.errorType.resolve(mode);
    return true;
  }
  if (message == "downloadPackageError") {
    const PackageRow& row = FindPackageRow(ErrorCodeNumber(ReadFields(data).code));
    if (row.action == AlertAction::NoNetworkScreen) return Screen("NoNetwork", words);
    words.titleKey = row.errorTitle;
    words.messageKey = row.errorType;
    return true;
  }
  // Message names not handled above are matched against the fixed alerts; an unknown name returns
  // false with words still empty.
  const FixedAlertRow* row = FindFixedAlertRow(message);
  if (row == nullptr) return false;
  words.messageKey = row->errorType;
  if (message == "genericError") return true;  // the message's data is not read
  words.titleKey = row->errorTitle.resolve(mode);
  words.appendParam = std::string(row->append) == "true";
  if (message == "thirdPartyInstallError") {
    words.param = ReadFields(data).code;
  } else if (message == "conflictingProcessRunning") {
    KivoUtils::XMLParser1 parser;
    std::vector<std::string> processes;
    if (!data.empty() && parser.initWithXMLString(data)) {
      parser.stringValueListForXQuery("//errorData/conflictingProcesses/process", processes);
    }
    // Processes A and B give "<br>- A<br>- B<br>". The closing break is added even when the list
    // is empty.
    for (const std::string& p : processes) words.param += "<br>- " + p;
    words.param += "<br>";
  }
  return true;
}

void RecordFailureLine(const std::string& message, const std::string& data, int32_t mode,
                       const std::string& productName) {
  AlertWords words;
  if (!AlertWordsFor(message, data, mode, productName, words)) {
    words = AlertWords{};
    words.messageKey = "InitErrorGeneric";  // what the page shows for an error it has no alert of its own for
  }
  silent_failure::recordKeys(words.titleKey, words.messageKey, words.param, words.appendParam);
  // A cause exists only for the disk-space row (codes 120 and 203) with a usable byte count, so
  // most failures record just the first call.
  if (!words.causeKey.empty()) silent_failure::recordCauseKey(words.causeKey, words.causeValues, words.causeFallback);
}

}  // namespace kivo::ui
