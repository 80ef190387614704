#pragma once
// The package manager's table of AssetDownloadHandle operations for package_manager/AssetDownloadSeam.h.
// The installer executable installs it once at start, so the workflow can download packages.
namespace zubro::PackageDownloadManager {

struct AssetDownloadFunctions;

const AssetDownloadFunctions* PackageManagerAssetDownloads();
void InstallPackageManagerAssetDownloads();

}  // namespace zubro::PackageDownloadManager
