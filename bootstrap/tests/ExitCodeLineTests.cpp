// The exit status a run's code becomes: a failure never ends with status 0.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>

#include "bootstrap/ExitCodeLine.h"

namespace {

TEST(ProcessExitStatus, AFailureNeverEndsWithStatusZero) {
  struct Case {
    int32_t code;
    int status;  // the status a parent reads
  } cases[] = {
      {0, 0},        {1, 1},       {130, 130},  {162, 162}, {255, 255}, {-1, 255},
      {256, 1},      {512, 1},     {-256, 1},   {65536, 1}, {INT32_MIN, 1},
      {257, 1},      {-255, 1},    {300, 44},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    const int exitStatus = processExitStatus(c.code);
    EXPECT_EQ(exitStatus & 0xff, c.status);
    // What the parent of a process that ends with it reads.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) ::_exit(exitStatus);
    int status = -1;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.status);
  }
}

// Codes whose low eight bits already tell a failure are kept whole.
TEST(ProcessExitStatus, KeepsOtherCodesAsTheyAre) {
  for (int32_t code : {0, 1, 124, 131, 162, 300, -1, -300, INT32_MAX}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(processExitStatus(code), code);
  }
}

}  // namespace
