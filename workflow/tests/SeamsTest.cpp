// The seams through which the workflow reaches the package manager and the sign-in integration
// without linking them: nothing installed, a scripted table or factory installed, and restoring
// what was there before.
#include <gtest/gtest.h>

#include "download_engine/RIRTypes.h"
#include "package_manager/AssetDownloadSeam.h"
#include "signin_integration/UserProfileSeam.h"
#include "support/ScriptedAssetDownload.h"
#include "support/ScriptedProfile.h"

using namespace zubro::PackageDownloadManager;

namespace {

TEST(AssetDownloadSeam, WithoutATableNoHandleIsMadeAndAScriptedTableIsPlayedAndRemoved) {
  // Both this check and the last one expect no installed table, so a test in the same process that
  // left one behind would fail here.
  ASSERT_EQ(AssetDownloads(), nullptr);
  {
    ScopedAssetDownload none;
    EXPECT_FALSE(none.valid());
  }

  {
    wftest::ScriptedAssetDownload script;
    // Each progress poll plays the next step: the first returns 10 percent, the second the
    // failure, and the polls after the resume end on completion.
    script.steps = {wftest::ScriptedAssetDownload::Running(10),
                    wftest::ScriptedAssetDownload::Failed(VEZ_ENGINE_ERROR_45, true, PAUSED_BY_ERROR),
                    wftest::ScriptedAssetDownload::Complete()};
    {
      // The inner block ends the handle's life before the script's, so the live count can be seen
      // falling to 0 and "destroy" is already logged when the calls are compared.
      ScopedAssetDownload download;
      ASSERT_TRUE(download.valid());
      EXPECT_EQ(script.liveHandles(), 1);
      const AssetDownloadFunctions& f = *download.functions();
      VEZInputStruct input;
      input.assetInfo.initiatorURL = "https://127.0.0.1:1/package.zip";
      EXPECT_EQ(f.initialize(download.handle(), input), 0);
      EXPECT_EQ(f.startWorkflow(download.handle()), 0);
      VEZProgressStruct progress;
      VEZErrorStruct error;
      f.getCurrentProgress(download.handle(), progress);
      EXPECT_EQ(progress.percentage, 10);
      f.getCurrentProgress(download.handle(), progress);
      // The error is read after the poll that played the failed step, so it describes that same
      // failure.
      f.getCurrentError(download.handle(), error);
      EXPECT_EQ(progress.vezState, PAUSED_BY_ERROR);
      EXPECT_EQ(error.errorType, VEZ_ENGINE_ERROR_45);
      EXPECT_EQ(f.resumeWorkflow(download.handle()), 0);
      f.getCurrentProgress(download.handle(), progress);
      f.getCurrentProgress(download.handle(), progress);  // the last snapshot repeats
      EXPECT_EQ(progress.vezState, COMPLETE);
      EXPECT_EQ(script.lastAsset().initiatorURL, "https://127.0.0.1:1/package.zip");
    }
    EXPECT_EQ(script.liveHandles(), 0);
    // Progress and error polls are absent from this log, so polling more often would not change
    // the expected list.
    EXPECT_EQ(script.calls(), (std::vector<std::string>{"create", "initialize https://127.0.0.1:1/package.zip",
                                                        "start", "resume", "destroy"}));

    // Here a table is installed but creating the handle fails, and valid() must report that just
    // as it does with no table.
    script.createFails = true;
    ScopedAssetDownload refused;
    EXPECT_FALSE(refused.valid());
  }
  EXPECT_EQ(AssetDownloads(), nullptr);
}

TEST(UserProfileSeam, FactoryIsUsedWhileInstalledAndTheDefaultProfileIsNotSignedIn) {
  EXPECT_FALSE(CreateUserProfileWrapper()->isUserSignedIn());
  {
    wftest::ScriptedProfile script;
    script.signedIn = true;
    // Declared after the script, the installation is destroyed first, so the factory is removed
    // while the script it points to still exists.
    wftest::ScriptedProfile::Installation installed(&script);
    auto profile = CreateUserProfileWrapper();
    EXPECT_TRUE(profile->isUserSignedIn());
    EXPECT_EQ(script.calls(), (std::vector<std::string>{"isUserSignedIn"}));
  }
  auto profile = CreateUserProfileWrapper();
  EXPECT_FALSE(profile->isUserSignedIn());
  // Non-empty starting values show that the default profile clears both strings instead of leaving
  // them as they were.
  std::string user = "x", password = "y";
  profile->getProxyCredentials(user, password);
  EXPECT_TRUE(user.empty());
  EXPECT_TRUE(password.empty());
}

}  // namespace
