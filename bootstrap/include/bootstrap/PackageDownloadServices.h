#pragma once
// What the bootstrapper asks of the package download manager: one download through its handle
// (zubro::PackageDownloadManager::AssetDownloadHandle), reached through plain functions. The
// functions are defined by the package manager (target `package_manager`) and declared here, so
// that the bootstrapper never depends on it; the installer executable links it.
#include <cstdint>
#include <map>
#include <string>

#include "package_manager/VEZRecords.h"

namespace zubro::PackageDownloadManager {
class AssetDownloadHandle;
}

// The download preferences the bootstrapper sets; every other preference keeps the download
// engine's default.
struct AssetDownloadPreferences {
  std::string proxyUserName;
  std::string proxyPassword;
  bool singleStream = false;  // one connection, no byte ranges
  bool urlAlreadyEncoded = false;  // the address is sent as given (its percent-escapes kept)
  std::map<std::string, std::string> customHttpHeaders;  // sent with each request of the download
  // The largest file kept (after a gzip answer is inflated); past it the download stops and fails
  // with VEZ_INVALID_PACKAGE_DATA. 0: no limit.
  uint64_t maxFileBytes = 0;
};

// A new, idle handle with its own download manager.
zubro::PackageDownloadManager::AssetDownloadHandle* createAssetDownloadHandle();
// Closes the workflow, waits for its threads and destroys the handle. Null is allowed.
void deleteAssetDownloadHandle(zubro::PackageDownloadManager::AssetDownloadHandle* handle);
// AssetDownloadHandle::initialize with an input of the asset part and the preferences.
int32_t initializeAssetDownload(zubro::PackageDownloadManager::AssetDownloadHandle* handle,
                                const zubro::PackageDownloadManager::VEZAssetInfo& asset,
                                const AssetDownloadPreferences& preferences);
// AssetDownloadHandle::startWorkflow.
int32_t startAssetDownload(zubro::PackageDownloadManager::AssetDownloadHandle* handle);
// AssetDownloadHandle::getCurrentProgress and getCurrentError.
int32_t getAssetDownloadProgress(zubro::PackageDownloadManager::AssetDownloadHandle* handle,
                                 zubro::PackageDownloadManager::VEZProgressStruct& progress);
int32_t getAssetDownloadError(zubro::PackageDownloadManager::AssetDownloadHandle* handle,
                              zubro::PackageDownloadManager::VEZErrorStruct& error);
