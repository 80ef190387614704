// The package manager's side of bootstrap/PackageDownloadServices.h.
#include "bootstrap/PackageDownloadServices.h"

#include "package_manager/AssetDownloadHandle.h"

using zubro::PackageDownloadManager::AssetDownloadHandle;

// The caller owns the returned handle and releases it through deleteAssetDownloadHandle.
AssetDownloadHandle* createAssetDownloadHandle() { return new AssetDownloadHandle(); }

// A null handle is accepted, as delete does nothing with it.
void deleteAssetDownloadHandle(AssetDownloadHandle* handle) { delete handle; }

int32_t initializeAssetDownload(AssetDownloadHandle* handle, const zubro::PackageDownloadManager::VEZAssetInfo& asset,
                                const AssetDownloadPreferences& preferences) {
  if (handle == nullptr) return -1;
  zubro::PackageDownloadManager::VEZInputStruct input;
  input.assetInfo = asset;
  // Preferences are carried over field by field, so a field added to AssetDownloadPreferences has
  // no effect until it is copied here too. Fields of downloadPreference that are not set here keep
  // the values input was constructed with.
  input.downloadPreference.proxyUserName = preferences.proxyUserName;
  input.downloadPreference.proxyPassword = preferences.proxyPassword;
  input.downloadPreference.singleStream = preferences.singleStream;
  input.downloadPreference.urlAlreadyEncoded = preferences.urlAlreadyEncoded;
  input.downloadPreference.customHttpHeaders = preferences.customHttpHeaders;
  input.downloadPreference.maxFileBytes = preferences.maxFileBytes;
  return handle->initialize(input);
}

// A null handle gives -1 here and in the two calls below, which then leave the caller's output
// record untouched.
int32_t startAssetDownload(AssetDownloadHandle* handle) { return handle == nullptr ? -1 : handle->startWorkflow(); }

int32_t getAssetDownloadProgress(AssetDownloadHandle* handle, zubro::PackageDownloadManager::VEZProgressStruct& progress) {
  return handle == nullptr ? -1 : handle->getCurrentProgress(progress);
}

int32_t getAssetDownloadError(AssetDownloadHandle* handle, zubro::PackageDownloadManager::VEZErrorStruct& error) {
  return handle == nullptr ? -1 : handle->getCurrentError(error);
}
