// The tests' shorter pauses: only the installer's own pauses are shortened, never a wait a server
// asked for, and never in a run with lent rights.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>

#include "KivoUtils/RetryPause.h"
#include "platform/ProcessRights.h"

namespace {

constexpr uint64_t kNoLimit = std::numeric_limits<uint64_t>::max();

// The exit status of `body` run in a child process (-1 when it did not end normally). Each pause is
// read once per process: a child reads it afresh.
int InChild(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

bool SetLoginUid(uid_t uid) {
  const int fd = ::open("/proc/self/loginuid", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const std::string text = std::to_string(uid);
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return written;
}

}  // namespace

TEST(RetryPause, ATestsLimitIsAWholeNumberAndNothingInARunWithLentRights) {
  struct Case {
    const char* value;
    bool lent;
    uint64_t limit;
  } cases[] = {
      {"10", false, 10},        {"0", false, 0},           {nullptr, false, kNoLimit},
      {"", false, kNoLimit},    {"-5", false, kNoLimit},   {" 10", false, kNoLimit},
      {"10ms", false, kNoLimit}, {"99999999999999999999999", false, kNoLimit},
      {"10", true, kNoLimit},   {"0", true, kNoLimit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.value != nullptr ? c.value : "(unset)") + (c.lent ? ", lent rights" : ""));
    EXPECT_EQ(KivoUtils::TestPauseLimit(c.value, c.lent), c.limit);
  }
}

// With the tests' 10 ms, the installer's own pauses shrink to it, a server's Retry-After is waited in
// full, and the longer of the two is the wait.
TEST(RetryPause, ATestShortensTheInstallersOwnPauseNeverTheServersWait) {
  struct Case {
    const char* what;
    uint64_t own, server, wait;
  } cases[] = {
      {"own pause only", 2000, 0, 10},
      {"own pause shorter than the limit", 5, 0, 5},
      {"the server's wait", 0, 30000, 30000},
      {"the server's wait, shorter than the own pause", 2000, 3, 10},
      {"the server's wait, longer than the own pause", 2000, 5000, 5000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(InChild([&] {
                ::setenv(KivoUtils::kTestRetryPauseVariable, "10", 1);
                const uint64_t wait = KivoUtils::RetryPauseMilliseconds(c.own, c.server);
                return wait == c.wait && KivoUtils::RetryPauseMilliseconds(c.own) == std::min<uint64_t>(c.own, 10)
                           ? 0
                           : 1;
              }),
              0);
  }
}

// Root through sudo -E inherits the caller's environment, test settings among them: the kernel's
// login user tells such a run apart, and it keeps the full pauses.
TEST(RetryPause, ARootRunForAnotherLoginUserIgnoresTheTestsSettings) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a session a login user needs root";
  const auto pauses = [](bool otherLoginUser) {
    return InChild([otherLoginUser] {
      ::setenv(KivoUtils::kTestRetryPauseVariable, "10", 1);
      ::setenv(KivoUtils::kTestLaunchPauseVariable, "10", 1);
      if (otherLoginUser && !SetLoginUid(65534)) return 2;
      const bool full = KivoUtils::RetryPauseMilliseconds(2000) == 2000 &&
                        KivoUtils::RetryPauseMilliseconds(2000, 0) == 2000 &&
                        KivoUtils::LaunchPauseMilliseconds(5000) == 5000;
      const bool shortened = KivoUtils::RetryPauseMilliseconds(2000) == 10 &&
                             KivoUtils::RetryPauseMilliseconds(2000, 0) == 10 &&
                             KivoUtils::LaunchPauseMilliseconds(5000) == 10;
      return full ? 10 : shortened ? 11 : 1;
    });
  };
  const int lent = pauses(true);
  if (lent == 2) GTEST_SKIP() << "the kernel lets no process set its login user";
  EXPECT_EQ(lent, 10) << "full pauses expected";
  // Root without a login user (the suite's runs here and in CI) keeps the tests' short pauses.
  if (kivo::platform::RunsWithLentRights()) return;
  EXPECT_EQ(pauses(false), 11) << "the tests' pauses expected";
}
