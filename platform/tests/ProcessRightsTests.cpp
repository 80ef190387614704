// Rights another user lent a process: told from the kernel's facts of the process (its start, its
// ids, its session's login user), never from a variable.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "platform/ProcessRights.h"

namespace kp = kivo::platform;

namespace {

kp::ProcessRights Plain(uid_t uid, gid_t gid) {
  kp::ProcessRights r;
  r.realUid = r.effectiveUid = r.savedUid = uid;
  r.realGid = r.effectiveGid = r.savedGid = gid;
  r.loginUidRead = true;
  return r;
}

// The exit status of `body` run in a child process (-1 when it did not end normally).
int InChild(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Gives this process's session a login user; false where the kernel does not let it.
bool SetLoginUid(uid_t uid) {
  const int fd = ::open("/proc/self/loginuid", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const std::string text = std::to_string(uid);
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return written;
}

}  // namespace

TEST(ProcessRights, RightsAreLentBySetIdStartsMixedIdsAndRootForAnotherLoginUser) {
  struct Case {
    const char* what;
    std::function<void(kp::ProcessRights&)> change;
    bool lent;
  } cases[] = {
      {"a user's own run, no login user", [](kp::ProcessRights&) {}, false},
      {"a user's own run in their login session", [](kp::ProcessRights& r) { r.loginUid = 1000; }, false},
      {"a user's run in another user's session (su)", [](kp::ProcessRights& r) { r.loginUid = 1001; }, false},
      {"root without a login user (a service, a container, the tests)",
       [](kp::ProcessRights& r) { r = Plain(0, 0); }, false},
      {"root logged in as root", [](kp::ProcessRights& r) { r = Plain(0, 0), r.loginUid = 0; }, false},
      {"root through sudo or pkexec by a user", [](kp::ProcessRights& r) { r = Plain(0, 0), r.loginUid = 1000; },
       true},
      {"root whose login user cannot be read", [](kp::ProcessRights& r) { r = Plain(0, 0), r.loginUidRead = false; },
       true},
      {"a set-id start (AT_SECURE)", [](kp::ProcessRights& r) { r.secureStart = true; }, true},
      {"set-user-id root: real id the user's", [](kp::ProcessRights& r) { r.effectiveUid = r.savedUid = 0; }, true},
      {"saved id another", [](kp::ProcessRights& r) { r.savedUid = 0; }, true},
      {"set-group-id", [](kp::ProcessRights& r) { r.effectiveGid = r.savedGid = 42; }, true},
      {"saved group another", [](kp::ProcessRights& r) { r.savedGid = 0; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kp::ProcessRights rights = Plain(1000, 1000);
    c.change(rights);
    EXPECT_EQ(kp::RunsWithLentRights(rights), c.lent);
  }
}

TEST(ProcessRights, TheProcessesOwnRightsComeFromTheKernel) {
  const kp::ProcessRights now = kp::CurrentProcessRights();
  EXPECT_EQ(now.realUid, ::getuid());
  EXPECT_EQ(now.effectiveUid, ::geteuid());
  EXPECT_EQ(now.realGid, ::getgid());
  EXPECT_EQ(now.effectiveGid, ::getegid());
  EXPECT_FALSE(now.secureStart);
  if (::geteuid() != 0) GTEST_SKIP() << "giving a session a login user needs root";
  // A child whose session gets a login user other than root: the kernel now holds that another user
  // asked, as it does for sudo or pkexec.
  const int asked = InChild([] {
    if (!SetLoginUid(65534)) return 2;
    const kp::ProcessRights rights = kp::CurrentProcessRights();
    return rights.loginUid == uid_t{65534} && kp::RunsWithLentRights() ? 0 : 1;
  });
  if (asked == 2) GTEST_SKIP() << "the kernel lets no process set its login user";
  EXPECT_EQ(asked, 0);
  // Logged in as root, nothing is lent.
  EXPECT_EQ(InChild([] { return SetLoginUid(0) && !kp::RunsWithLentRights() ? 0 : 1; }), 0);
}
