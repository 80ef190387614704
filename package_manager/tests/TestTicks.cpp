// Package workflows of the tests tick every 2 ms instead of every 100 ms; the engine log is closed
// when the test program ends.
#include <gtest/gtest.h>

#include "download_engine/RIRLogger.h"
#include "package_manager/AssetDownloadManager.h"

namespace {

class FastTicks : public ::testing::Environment {
 public:
  void SetUp() override { zubro::PackageDownloadManager::AssetDownloadManager::setTickMillisecondsForTesting(2); }
  void TearDown() override { rirLogger::closeLogger(); }
};

[[maybe_unused]] ::testing::Environment* const kFastTicks = ::testing::AddGlobalTestEnvironment(new FastTicks);

}  // namespace
