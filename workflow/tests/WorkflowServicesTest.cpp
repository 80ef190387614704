#include "bootstrap/WorkflowServices.h"

#include <gtest/gtest.h>

#include "support/Sandbox.h"

namespace {

TEST(WorkflowServices, DriveCaseSensitivity) {
  kivo::test::Sandbox sandbox;
  bool sensitive = false;
  EXPECT_TRUE(utilIsDriveCaseSensitive(sandbox.root(), sensitive));
  // /tmp on this build machine is an ordinary Linux file system.
  EXPECT_TRUE(sensitive);

  bool untouched = true;
  EXPECT_FALSE(utilIsDriveCaseSensitive(sandbox.base() + "/missing", untouched));
  EXPECT_TRUE(untouched);
  untouched = false;
  EXPECT_FALSE(utilIsDriveCaseSensitive("", untouched));
  EXPECT_FALSE(untouched);
}

}  // namespace
