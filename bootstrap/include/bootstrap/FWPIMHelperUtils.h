#pragma once
// FWPIMHelperUtils: feature flags of the catalogue's features document, and the installer error
// code of a package-download error.
//
// Features document: <feature-response> with <feature-entry id=".." state=".."> children; a feature
// is on when its state is exactly "ENABLED" or "true". An entry's <data> text is itself XML whose
// //platforms/mac is "ALL" or a comma-separated list of SAP codes.
#include <cstdint>
#include <string>

#include "package_manager/VEZRecords.h"

class FWPIMHelperUtils {
 public:
  // True when the feature's entry exists and is on; then `data` = the entry's <data> text (left as
  // it was when there is none). Ids are compared as text, never placed into a query.
  static bool getFeatureFlagState(const std::string& featuresXml, const std::string& featureId,
                                  std::string& data);
  // True when the feature is on and its mac platforms are "ALL" or list the SAP code (exact pieces;
  // blanks are not trimmed).
  static bool isFeatureEnabledForSAPCode(const std::string& featuresXml, const std::string& sapCode,
                                         const std::string& featureId);
  // Installer error code 0 or 113..126 of the error's type; clears its resumable flag except for
  // the types 0, -8, -45 and -50.
  static int32_t getErrorCodeForVEZError(zubro::PackageDownloadManager::VEZErrorStruct& error);
};
