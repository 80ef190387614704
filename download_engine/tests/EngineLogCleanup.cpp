// Closes the engine log when a test program ends, so that its cross-process lock (a semaphore set
// keyed on the log file) is detached and removed instead of outliving the test's sandbox.
#include <gtest/gtest.h>

#include "download_engine/RIRLogger.h"

namespace {

class EngineLogCleanup : public ::testing::Environment {
 public:
  void TearDown() override { rirLogger::closeLogger(); }
};

[[maybe_unused]] ::testing::Environment* const kEngineLogCleanup =
    ::testing::AddGlobalTestEnvironment(new EngineLogCleanup);

}  // namespace
