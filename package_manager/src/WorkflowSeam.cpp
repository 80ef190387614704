// The package manager's table behind package_manager/AssetDownloadSeam.h: the workflow's package
// and desktop-manager downloads reach AssetDownloadHandle through it without linking this target.
#include "package_manager/AssetDownloadHandle.h"
#include "package_manager/AssetDownloadSeam.h"
#include "package_manager/WorkflowSeam.h"

namespace zubro::PackageDownloadManager {
namespace {

// Entries match the struct's members by position, so their order must follow its declaration. The
// first entry allocates a handle with new and the last one deletes it, which makes the caller its
// owner in between. Calls that return a status give -1 for a null handle.
const AssetDownloadFunctions kFunctions = {
    []() -> AssetDownloadHandle* { return new AssetDownloadHandle(); },
    [](AssetDownloadHandle* h, const VEZInputStruct& input) { return h == nullptr ? -1 : h->initialize(input); },
    [](AssetDownloadHandle* h) { return h == nullptr ? -1 : h->startWorkflow(); },
    [](AssetDownloadHandle* h, VEZProgressStruct& progress) {
      // A null handle leaves the caller's struct as it was.
      if (h != nullptr) h->getCurrentProgress(progress);
    },
    [](AssetDownloadHandle* h, VEZErrorStruct& error) {
      if (h != nullptr) h->getCurrentError(error);
    },
    [](AssetDownloadHandle* h, const ::RIRPrefStruct& preference) {
      if (h != nullptr) h->setDownloadPreference(preference);
    },
    [](AssetDownloadHandle* h) { return h == nullptr ? -1 : h->resumeWorkflow(); },
    [](AssetDownloadHandle* h) { return h == nullptr ? -1 : h->closeWorkflow(); },
    [](AssetDownloadHandle* h) { delete h; },
};

}  // namespace

// The table is static: the pointer stays valid and must not be deleted.
const AssetDownloadFunctions* PackageManagerAssetDownloads() { return &kFunctions; }

void InstallPackageManagerAssetDownloads() { SetAssetDownloads(&kFunctions); }

}  // namespace zubro::PackageDownloadManager
