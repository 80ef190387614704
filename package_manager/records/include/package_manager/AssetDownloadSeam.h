#pragma once
// How code below the package manager (the catalogue download of the product metadata, the
// workflow's package and desktop-manager downloads) drives an AssetDownloadHandle without linking
// the package manager: a table of plain functions over an opaque handle, installed once per process.
// The package manager provides the real table; tests install a scripted one. While no table is
// installed, AssetDownloads() is null and a caller treats the download as impossible.
//
// The operations are those of AssetDownloadHandle:
//   create             a new, empty handle owned by the caller (null when none can be made)
//   initialize         0, or the refusal of the input
//   startWorkflow      0 when the work started on the package manager's own threads
//   getCurrentProgress / getCurrentError
//                      snapshots; safe to poll from another thread
//   setDownloadPreference, resumeWorkflow (acts only when paused), closeWorkflow
//   destroy            ends whatever still runs and frees the handle
#include <atomic>
#include <cstdint>

#include "package_manager/VEZRecords.h"

namespace zubro::PackageDownloadManager {

class AssetDownloadHandle;

struct AssetDownloadFunctions {
  AssetDownloadHandle* (*create)();
  int32_t (*initialize)(AssetDownloadHandle* handle, const VEZInputStruct& input);
  int32_t (*startWorkflow)(AssetDownloadHandle* handle);
  void (*getCurrentProgress)(AssetDownloadHandle* handle, VEZProgressStruct& progress);
  void (*getCurrentError)(AssetDownloadHandle* handle, VEZErrorStruct& error);
  void (*setDownloadPreference)(AssetDownloadHandle* handle, const ::RIRPrefStruct& preference);
  int32_t (*resumeWorkflow)(AssetDownloadHandle* handle);
  int32_t (*closeWorkflow)(AssetDownloadHandle* handle);
  void (*destroy)(AssetDownloadHandle* handle);
};

namespace seam_detail {
inline std::atomic<const AssetDownloadFunctions*>& Slot() {
  static std::atomic<const AssetDownloadFunctions*> slot{nullptr};
  return slot;
}
}  // namespace seam_detail

// The installed table, or null. The table is not copied: it must outlive its use.
inline const AssetDownloadFunctions* AssetDownloads() { return seam_detail::Slot().load(); }
// Installs `functions` (null uninstalls); returns the table it replaces.
inline const AssetDownloadFunctions* SetAssetDownloads(const AssetDownloadFunctions* functions) {
  return seam_detail::Slot().exchange(functions);
}

// One handle for one scope: created through the installed table, destroyed with it.
class ScopedAssetDownload {
 public:
  ScopedAssetDownload() : functions_(AssetDownloads()) {
    if (functions_ != nullptr && functions_->create != nullptr) handle_ = functions_->create();
  }
  ~ScopedAssetDownload() {
    if (handle_ != nullptr) functions_->destroy(handle_);
  }
  ScopedAssetDownload(const ScopedAssetDownload&) = delete;
  ScopedAssetDownload& operator=(const ScopedAssetDownload&) = delete;

  // False when no table is installed or the handle could not be made.
  bool valid() const { return handle_ != nullptr; }
  AssetDownloadHandle* handle() const { return handle_; }
  const AssetDownloadFunctions* functions() const { return functions_; }

 private:
  const AssetDownloadFunctions* functions_;
  AssetDownloadHandle* handle_ = nullptr;
};

}  // namespace zubro::PackageDownloadManager
