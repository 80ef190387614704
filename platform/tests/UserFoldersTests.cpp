// Folders made in the console user's home folder: owned by that user when root makes them, and never
// made through a link planted in the chain.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "platform/ConsoleUser.h"
#include "platform/UserFolders.h"
#include "support/Sandbox.h"

namespace kp = kivo::platform;

namespace {

struct stat StatOf(const std::string& path) {
  struct stat st {};
  st.st_uid = static_cast<uid_t>(-1);
  lstat(path.c_str(), &st);
  return st;
}

bool IsEmptyFolder(const std::string& path) {
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return false;
  int entries = 0;
  while (dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") ++entries;
  }
  closedir(dir);
  return entries == 0;
}

// Root working for another user: the console user is "nobody", whose home is the sandbox's home
// folder (given to it, as a real home would be).
class RootForAUser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    auto nobody = kp::LookupUser(std::string("nobody"));
    if (!nobody || nobody->uid == 0) GTEST_SKIP() << "no unprivileged user 'nobody'";
    user_ = *nobody;
    user_.home = sandbox_.home();
    ASSERT_EQ(chmod(sandbox_.base().c_str(), 0755), 0);
    ASSERT_EQ(chown(sandbox_.home().c_str(), user_.uid, user_.gid), 0);
    kp::SetConsoleUserOverride(std::optional<kp::ConsoleUser>(user_));
    outside_ = sandbox_.base() + "/outside";
    ASSERT_EQ(mkdir(outside_.c_str(), 0755), 0);
  }
  // Whether the user's own process can create a file in `folder`.
  bool UserCanWriteIn(const std::string& folder) const {
    pid_t pid = fork();
    if (pid == 0) {
      if (setgid(user_.gid) != 0 || setuid(user_.uid) != 0) _exit(2);
      int fd = open((folder + "/probe").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
      _exit(fd >= 0 ? 0 : 1);
    }
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  kivo::test::Sandbox sandbox_;
  kp::ConsoleUser user_;
  std::string outside_;
};

}  // namespace

TEST_F(RootForAUser, FoldersRootMakesBelongToTheConsoleUser) {
  const std::string home = sandbox_.home();
  ASSERT_TRUE(kp::MakeUserFolders(home, "Library/Logs/Nimbrel", 0700));
  for (const std::string& p : {home + "/Library", home + "/Library/Logs", home + "/Library/Logs/Nimbrel"}) {
    const struct stat st = StatOf(p);
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << p;
    EXPECT_EQ(st.st_uid, user_.uid) << p;
    EXPECT_EQ(st.st_gid, user_.gid) << p;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << p;
  }
  EXPECT_TRUE(UserCanWriteIn(home + "/Library/Logs/Nimbrel"));

  // An existing folder is used as it is; only what is made below it changes hands. The mode is
  // exact whatever the creation mask.
  const std::string kept = home + "/Kept";
  ASSERT_EQ(mkdir(kept.c_str(), 0750), 0);
  const mode_t mask = umask(077);
  EXPECT_TRUE(kp::MakeUserFolderPath(home + "/", kept + "//Inner/", 0755));
  umask(mask);
  EXPECT_EQ(StatOf(kept).st_uid, 0u);
  EXPECT_EQ(StatOf(kept).st_mode & 07777, 0750u);
  EXPECT_EQ(StatOf(kept + "/Inner").st_uid, user_.uid);
  EXPECT_EQ(StatOf(kept + "/Inner").st_mode & 07777, 0755u);
  EXPECT_TRUE(kp::MakeUserFolders(home, "", 0700)) << "the home folder alone";
}

TEST_F(RootForAUser, ALinkOrAFileInTheChainIsRefusedAndNothingIsMadeThroughIt) {
  const std::string home = sandbox_.home();
  struct Case {
    const char* what;
    std::function<void()> plant;
    const char* relative;
    int error;
  } cases[] = {
      {"the first folder is a link",
       [&] { ASSERT_EQ(symlink(outside_.c_str(), (home + "/Library").c_str()), 0); }, "Library/Logs", ELOOP},
      {"a deeper folder is a link",
       [&] {
         ASSERT_EQ(mkdir((home + "/Library").c_str(), 0700), 0);
         ASSERT_EQ(symlink(outside_.c_str(), (home + "/Library/Logs").c_str()), 0);
       },
       "Library/Logs/Nimbrel", ELOOP},
      {"the last folder is a link",
       [&] { ASSERT_EQ(symlink(outside_.c_str(), (home + "/Library").c_str()), 0); }, "Library", ELOOP},
      {"a dangling link", [&] { ASSERT_EQ(symlink((outside_ + "/made").c_str(), (home + "/Library").c_str()), 0); },
       "Library/Logs", ELOOP},
      {"a file in the way", [&] { ASSERT_EQ(close(creat((home + "/Library").c_str(), 0600)), 0); }, "Library/Logs",
       ENOTDIR},
      {"a name that climbs", [] {}, "Library/../../outside/x", EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.plant();
    errno = 0;
    EXPECT_FALSE(kp::MakeUserFolders(home, c.relative, 0700));
    EXPECT_EQ(errno, c.error);
    EXPECT_TRUE(IsEmptyFolder(outside_)) << "something was made through the link";
    // Clear the home folder for the next case.
    unlink((home + "/Library/Logs").c_str());
    rmdir((home + "/Library/Logs").c_str());
    unlink((home + "/Library").c_str());
    rmdir((home + "/Library").c_str());
  }
  errno = 0;
  EXPECT_FALSE(kp::MakeUserFolderPath(home, outside_ + "/x", 0700)) << "a path outside the home folder";
  EXPECT_EQ(errno, EINVAL);
  EXPECT_FALSE(kp::MakeUserFolderPath(home, home + "x/y", 0700)) << "a sibling that shares the prefix";
  EXPECT_TRUE(IsEmptyFolder(outside_));
}

// The walk for a folder root works in for the user: a folder of another user anywhere below the
// home is refused, and nothing is made in it; folders of the user or of root pass, as do links'
// refusals. The plain walk still takes another user's folder as it is.
TEST_F(RootForAUser, TheOwnFolderWalkRefusesAFolderOfAnotherUserAtAnyLevel) {
  const std::string home = sandbox_.home();
  const uid_t another = user_.uid - 1;
  const std::string theirs = home + "/Theirs";
  ASSERT_EQ(mkdir(theirs.c_str(), 0777), 0);
  ASSERT_EQ(chown(theirs.c_str(), another, user_.gid), 0);
  const std::string mine = home + "/Mine";
  ASSERT_EQ(mkdir(mine.c_str(), 0755), 0);
  ASSERT_EQ(chown(mine.c_str(), user_.uid, user_.gid), 0);
  ASSERT_EQ(mkdir((mine + "/Theirs").c_str(), 0777), 0);
  ASSERT_EQ(chown((mine + "/Theirs").c_str(), another, user_.gid), 0);
  ASSERT_EQ(mkdir((home + "/Roots").c_str(), 0755), 0);
  ASSERT_EQ(symlink(outside_.c_str(), (home + "/Link").c_str()), 0);
  struct Case {
    std::string path;
    int error;  // 0: opened
  } cases[] = {
      {theirs, EPERM},           {theirs + "/Below", EPERM}, {mine + "/Theirs", EPERM},
      {mine + "/Made", 0},       {home + "/Roots/Made", 0},  {home + "/Link", ELOOP},
      {home + "/Fresh/Made", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    errno = 0;
    const int fd = kp::OpenOwnUserFolderPath(home, c.path, 0755);
    if (c.error != 0) {
      EXPECT_EQ(fd, -1);
      EXPECT_EQ(errno, c.error);
      continue;
    }
    ASSERT_GE(fd, 0) << strerror(errno);
    struct stat st {};
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_uid, user_.uid) << "made as the user's";
    close(fd);
  }
  EXPECT_TRUE(IsEmptyFolder(theirs)) << "something was made in another user's folder";
  EXPECT_TRUE(IsEmptyFolder(outside_));
  const int plain = kp::OpenUserFolderPath(home, theirs, 0755);
  EXPECT_GE(plain, 0) << "the plain walk is unchanged";
  if (plain >= 0) close(plain);
}

TEST(UserFolders, WithoutRootNothingChangesHands) {
  kivo::test::Sandbox sandbox;
  kp::SetConsoleUserOverride(std::optional<kp::ConsoleUser>(kp::ConsoleUser{"self", geteuid(), getegid(), sandbox.home()}));
  EXPECT_FALSE(kp::ConsoleUserServedByRoot()) << "the process works for itself";
  ASSERT_TRUE(kp::MakeUserFolders(sandbox.home(), "Library/Logs", 0700));
  EXPECT_EQ(StatOf(sandbox.home() + "/Library/Logs").st_uid, geteuid());
}
