#pragma once
// AssetDownloadHandle: a client's handle on one package workflow. Every operation forwards to the
// workflow's AssetDownloadManager and returns its result unchanged.
//
//   0 success, -1 failure, 30 wrong state for the operation, -40 not initialised, -10 input rejected
#include <cstdint>
#include <memory>

#include "download_engine/RIRTypes.h"
#include "package_manager/VEZRecords.h"

namespace zubro::PackageDownloadManager {

class AssetDownloadManager;

class AssetDownloadHandle {
 public:
  AssetDownloadHandle();
  // Closes the workflow, stops any extraction and waits for the manager thread.
  ~AssetDownloadHandle();
  AssetDownloadHandle(const AssetDownloadHandle&) = delete;
  AssetDownloadHandle& operator=(const AssetDownloadHandle&) = delete;

  int32_t initialize(const VEZInputStruct& input);
  int32_t startWorkflow();
  int32_t resumeWorkflow();
  int32_t closeWorkflow();
  int32_t setDownloadPreference(const RIRPrefStruct& preference);
  int32_t getCurrentProgress(VEZProgressStruct& progress);
  int32_t getCurrentError(VEZErrorStruct& error);

  AssetDownloadManager& manager() { return *manager_; }

 private:
  std::unique_ptr<AssetDownloadManager> manager_;
};

}  // namespace zubro::PackageDownloadManager
