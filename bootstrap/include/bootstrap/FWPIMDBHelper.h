#pragma once
// FWPIMDBHelper: a scoped session on the installed-products database, answering install status, meta
// information and install folder of one product. Opened when built (throws FW::CException with code
// 105 when no session can be opened), closed when destroyed. In read-write mode it also spans one
// named transaction.
#include <string>

#include "bootstrap/FWException.h"
#include "bootstrap/PIMDbInterface.h"

class FWPIMDBHelper {
 public:
  // Code of every FW::CException thrown here.
  static constexpr int kExceptionCode = 105;

  FWPIMDBHelper(DBOpenMode mode, bool fallBackToReadWrite);
  ~FWPIMDBHelper();
  FWPIMDBHelper(const FWPIMDBHelper&) = delete;
  FWPIMDBHelper& operator=(const FWPIMDBHelper&) = delete;

  // Processor family of a platform name: "WIN32", "OSX10", "OSX" 0; "WINARM64" 2; anything else 1
  // (letter case ignored).
  static int getPlatformId(const std::string& platform);

  // The install status (FWInstallStatus), 3 when the database has no record or did not set it.
  int getProductInstallStatus(const std::string& sapCode, const std::string& version,
                              const std::string& platform, bool dbOnly);
  // A meta value by key number (ProductMetaInfoKey); throws FW::CException when it is missing and
  // throwIfMissing is set.
  bool getProductMetaInfo(const std::string& sapCode, const std::string& version,
                          const std::string& platform, int infoId, std::string& value,
                          bool throwIfMissing);
  bool getProductMetaInfoByName(const std::string& sapCode, const std::string& version,
                                const std::string& platform, const std::string& infoName,
                                std::string& value, bool throwIfMissing);
  // Whether the database handed out a folder text (it may be empty or name a missing folder).
  bool getProductInstallDir(const std::string& sapCode, const std::string& version,
                            const std::string& platform, std::string& folder);

  int lastStatus() const { return lastStatus_; }

 private:
  bool finishMetaQuery(int status, const char* text, std::string& value, bool throwIfMissing);

  DBOpenMode mode_;
  const char* session_ = nullptr;
  int lastStatus_ = 0;
};
