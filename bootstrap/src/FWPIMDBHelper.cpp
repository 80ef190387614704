/*
 * Wraps one session with the PIM database for the lifetime of an object. The constructor opens the
 * session or throws, and starts a transaction when read-write mode was requested; the destructor
 * ends that transaction and closes the session. The queries in between run on the same session,
 * translate the platform name to a processor family and leave their status in lastStatus_, which
 * the next call overwrites.
 */
#include "bootstrap/FWPIMDBHelper.h"
#include "bootstrap/LogSink.h"

#include <cstdarg>

#include "KivoUtils/LogEntry.h"
#include "KivoUtils/StringUtils.h"

namespace {

constexpr const char* kComponent = "FWPIMDBHelper";
constexpr const char* kTransactionName = "FWPIMDLL-transaction";

// Every line of this class goes through here, with the component "FWPIMDBHelper".
void LogLine(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void LogLine(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  logSinkV(level, gLogSubDomain, kComponent, "", format, args);
  va_end(args);
}

}  // namespace

FWPIMDBHelper::FWPIMDBHelper(DBOpenMode mode, bool fallBackToReadWrite) : mode_(mode) {
  auto fail = [this]() {
    LogLine(kivo::LOG_FATAL, "Failed to open PIM database with error %d.", lastStatus_);
    // The exception text is the status number. Throwing from the constructor means the destructor
    // will not run, so session_ is reset to null before each call of this lambda.
    throw FW::CException(KivoUtils::StringUtils::IntToNativeString(lastStatus_), kExceptionCode);
  };

  lastStatus_ = pimDbCreateSession(&session_, mode_);
  if (lastStatus_ != kPIMDBSuccess || session_ == nullptr) {
    session_ = nullptr;
    // This call throws, so the second attempt is reached only when the fallback is allowed.
    if (!fallBackToReadWrite) fail();
    // Read-write creates the database when it is missing.
    lastStatus_ = pimDbCreateSession(&session_, kDBOpenModeReadWrite);
    if (lastStatus_ != kPIMDBSuccess || session_ == nullptr) {
      session_ = nullptr;
      fail();
    }
  }
  // mode_ keeps the requested mode even after a fallback. A session that was asked for in another
  // mode and then opened read-write therefore gets no transaction, and the destructor, testing the
  // same field, ends none. A failure to begin is kept in lastStatus_ and does not throw.
  if (mode_ == kDBOpenModeReadWrite) lastStatus_ = pimDbBeginTransaction(session_, kTransactionName);
}

FWPIMDBHelper::~FWPIMDBHelper() {
  if (session_ == nullptr) return;
  // The transaction has to end before its session is closed. The status of the close then replaces
  // that of the transaction.
  if (mode_ == kDBOpenModeReadWrite) lastStatus_ = pimDbEndTransaction(session_, kTransactionName);
  lastStatus_ = pimDbCloseSession(session_);
  session_ = nullptr;
}

int FWPIMDBHelper::getPlatformId(const std::string& platform) {
  // Upper-casing makes the comparison ignore case. osx10 gives the 32-bit family, while macarm64,
  // like any name not listed, falls through to the 64-bit one.
  const std::string name = KivoUtils::StringUtils::ToUpper(platform);
  if (name == "WIN32" || name == "OSX10" || name == "OSX") return kFWProcessorFamily32Bit;
  if (name == "WINARM64") return kFWProcessorFamilyArm64Bit;
  return kFWProcessorFamily64Bit;
}

int FWPIMDBHelper::getProductInstallStatus(const std::string& sapCode, const std::string& version,
                                           const std::string& platform, bool dbOnly) {
  // Preset so that a query which fails without writing it reports not installed; lastStatus_ tells
  // that apart from a real answer.
  FWInstallStatus status = kFWInstallStatusNotInstalled;
  const int family = getPlatformId(platform);
  lastStatus_ = dbOnly ? pimDbGetProductInstallStatusDBOnly(session_, sapCode.c_str(),
                                                            version.c_str(), family, &status)
                       : pimDbGetProductInstallStatus(session_, sapCode.c_str(), version.c_str(),
                                                      family, &status);
  return status;
}

// Shared ending of both meta queries. Only a not-found status can throw, and only on request;
// other errors, or success with no text, return false and leave value as the caller cleared it.
bool FWPIMDBHelper::finishMetaQuery(int status, const char* text, std::string& value,
                                    bool throwIfMissing) {
  lastStatus_ = status;
  if (status == kPIMDBNotFound && throwIfMissing) {
    throw FW::CException(KivoUtils::StringUtils::IntToNativeString(status), kExceptionCode);
  }
  if (status != kPIMDBSuccess || text == nullptr) return false;
  KivoUtils::StringUtils::UTF8ToNative(text, value);
  return true;
}

bool FWPIMDBHelper::getProductMetaInfo(const std::string& sapCode, const std::string& version,
                                       const std::string& platform, int infoId, std::string& value,
                                       bool throwIfMissing) {
  value.clear();
  char* text = nullptr;
  const int status = pimDbGetProductMetaInfo(session_, sapCode.c_str(), version.c_str(),
                                             getPlatformId(platform), infoId, &text);
  return finishMetaQuery(status, text, value, throwIfMissing);
}

bool FWPIMDBHelper::getProductMetaInfoByName(const std::string& sapCode, const std::string& version,
                                             const std::string& platform,
                                             const std::string& infoName, std::string& value,
                                             bool throwIfMissing) {
  value.clear();
  char* text = nullptr;
  const int status = pimDbGetProductMetaInfoC(session_, sapCode.c_str(), version.c_str(),
                                              getPlatformId(platform), infoName.c_str(), &text);
  return finishMetaQuery(status, text, value, throwIfMissing);
}

bool FWPIMDBHelper::getProductInstallDir(const std::string& sapCode, const std::string& version,
                                         const std::string& platform, std::string& folder) {
  folder.clear();
  char* text = nullptr;
  lastStatus_ = pimDbGetProductInstallDir(session_, sapCode.c_str(), version.c_str(),
                                          getPlatformId(platform), &text);
  if (text != nullptr) folder = text;
  LogLine(kivo::LOG_INFO, "Install Directory received from the DB(DBHelper) is %s", folder.c_str());
  // The result depends on whether a text came back, not on the status, which stays in lastStatus_.
  // Without a text, folder is empty.
  return text != nullptr;
}
