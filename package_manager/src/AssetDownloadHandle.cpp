/*
 * Forwards every call to the one AssetDownloadManager the handle owns, which does the locking and
 * runs the workflow's thread.
 */
#include "package_manager/AssetDownloadHandle.h"

#include "package_manager/AssetDownloadManager.h"

namespace zubro::PackageDownloadManager {

AssetDownloadHandle::AssetDownloadHandle() : manager_(std::make_unique<AssetDownloadManager>()) {}
// Defaulted here, where AssetDownloadManager is a complete type, as unique_ptr needs that to
// delete it. The manager's destructor closes the workflow and joins its thread, so destroying a
// handle can block.
AssetDownloadHandle::~AssetDownloadHandle() = default;

int32_t AssetDownloadHandle::initialize(const VEZInputStruct& input) { return manager_->initialize(input); }
int32_t AssetDownloadHandle::startWorkflow() { return manager_->startWorkflow(); }
int32_t AssetDownloadHandle::resumeWorkflow() { return manager_->resumeWorkflow(); }
int32_t AssetDownloadHandle::closeWorkflow() { return manager_->closeWorkflow(); }
int32_t AssetDownloadHandle::setDownloadPreference(const RIRPrefStruct& preference) {
  return manager_->setDownloadPreference(preference);
}
int32_t AssetDownloadHandle::getCurrentProgress(VEZProgressStruct& progress) {
  return manager_->getCurrentProgress(progress);
}
int32_t AssetDownloadHandle::getCurrentError(VEZErrorStruct& error) { return manager_->getCurrentError(error); }

}  // namespace zubro::PackageDownloadManager
