// The package manager's table behind the workflow's download seam drives a real handle.
#include <gtest/gtest.h>

#include "package_manager/AssetDownloadHandle.h"
#include "package_manager/AssetDownloadSeam.h"
#include "package_manager/WorkflowSeam.h"

using namespace zubro::PackageDownloadManager;

TEST(PackageManagerWorkflowSeam, InstalledTableMakesRealHandlesAndRefusesAnEmptyInput) {
  const AssetDownloadFunctions* previous = SetAssetDownloads(nullptr);
  InstallPackageManagerAssetDownloads();
  ASSERT_EQ(AssetDownloads(), PackageManagerAssetDownloads());
  {
    ScopedAssetDownload download;
    ASSERT_TRUE(download.valid());
    // An input without an asset is refused, and nothing starts.
    VEZInputStruct input;
    EXPECT_NE(download.functions()->initialize(download.handle(), input), 0);
    EXPECT_NE(download.functions()->startWorkflow(download.handle()), 0);
    VEZProgressStruct progress;
    download.functions()->getCurrentProgress(download.handle(), progress);
    EXPECT_LE(progress.percentage, 0);
  }
  SetAssetDownloads(previous);
}
