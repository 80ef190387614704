/*
 * Checks which paths the numbered folder kinds and the folder tokens resolve to below a sandbox's
 * root and home, and what a failed lookup leaves in the caller's text. Overrides for the
 * executable path and the console user steer the lookups, so a test sets them before it asks.
 * Lookups for the user may create folders, which is why owner, mode and links are checked as well
 * as the text. Tests that take on another identity need root and are skipped without it.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "KivoUtils/FileUtils.h"
#include "KivoUtils/Path.h"
#include "platform/ConsoleUser.h"
#include "platform/StandardFolders.h"
#include "support/HeldLoginUserSwitch.h"
#include "support/Sandbox.h"

using KivoUtils::FileUtils;

namespace {

// Serves lookups that must succeed. The start text goes in as the in/out argument, so a lookup
// that reports success without setting a path shows up as "caller" in the comparison.
std::string Kind(int kind, std::string start = "caller") {
  EXPECT_TRUE(FileUtils::GetDirectoryPath(kind, start)) << "kind " << kind;
  return start;
}

}  // namespace

// Paths are compared as text, so the trailing slashes of kinds 17, 29, 37 and 38 and the
// unresolved "/../" in 17 are part of the result. Several kinds share one path, such as 21 to 23.
// Kinds 19 and 20 depend on the executable's location and have their own test.
TEST(FolderKinds, EveryValidKindResolvesUnderTheSandbox) {
  kivo::test::Sandbox sb;
  const std::string R = sb.root(), H = sb.home();
  const std::string AS = R + "/Library/Application Support";
  struct Case { int kind; std::string expected; } cases[] = {
      {0, R + "/Applications"},
      {2, AS}, {3, AS},
      {9, H}, {10, H},
      {11, H + "/Documents"},
      {13, H + "/Library/Application Support"},
      {14, R + "/Users/Shared"},
      {16, R + "/Applications/Utilities"},
      {17, AS + "/../LaunchAgents/"},
      {18, "/tmp"},
      {21, AS + "/Zubro"}, {22, AS + "/Zubro"}, {23, AS + "/Zubro"},
      {24, H + "/Library/Application Support/Zubro"},
      {25, R + "/Users/Shared/Zubro"},
      {26, AS + "/Zubro/Kivo"},
      {27, H + "/Library/Application Support/Zubro/Kivo"},
      {28, R + "/Users/Shared/Zubro/Kivo"},
      {29, R + "/Applications/Utilities/Zubro Application Manager/"},
      {30, AS + "/Zubro/Kivo/Mivra"},
      {31, H + "/Library/Application Support/Zubro/Kivo/Mivra"},
      {32, AS + "/Zubro/ZubroApplicationManager/QRMRefs"},
      {33, AS + "/Zubro/ZDCRefs"}, {34, AS + "/Zubro/ZDCRefs"},
      {35, AS + "/Zubro/Zubro Desktop Common"}, {36, AS + "/Zubro/Zubro Desktop Common"},
      {37, R + "/Applications/Utilities/Zubro Nimbrel/"},
      {38, R + "/Applications/Utilities/Zubro Nimbrel/"},
      {39, R + "/Library/Preferences"},
      {40, H + "/Library/Preferences"},
      {41, H + "/Library/Logs"},
      {42, R + "/Library"},
      {43, H + "/Library"},
      {44, H + "/Desktop"},
      {45, H + "/Downloads"},
  };
  for (const auto& c : cases) EXPECT_EQ(Kind(c.kind), c.expected) << "kind " << c.kind;
}

TEST(FolderKinds, InvalidKindsFailAndLeaveTheTextAlone) {
  kivo::test::Sandbox sb;
  // These are the gaps between the valid numbers, plus values beyond both ends: 45 is the last
  // valid kind, so 46 is the first one above the range.
  for (int kind : {-1, 1, 4, 5, 6, 7, 8, 12, 15, 46, 100}) {
    std::string path = "untouched";
    EXPECT_FALSE(FileUtils::GetDirectoryPath(kind, path)) << kind;
    EXPECT_EQ(path, "untouched") << kind;
  }
}

TEST(FolderKinds, LookupFailuresFollowTheirKindsRule) {
  kivo::test::Sandbox sb;
  // A file where the Library folder should be makes the local Library lookups fail.
  ASSERT_EQ(close(creat((sb.root() + "/Library").c_str(), 0644)), 0);
  std::string path = "caller";
  EXPECT_FALSE(FileUtils::GetDirectoryPath(42, path));  // lookup's success
  EXPECT_FALSE(FileUtils::GetDirectoryPath(39, path));  // the one suffix kind that reports failure
  EXPECT_FALSE(FileUtils::GetDirectoryPath(2, path));
  EXPECT_EQ(path, "caller");
  // "true" kinds keep the caller's text and append their suffix.
  EXPECT_TRUE(FileUtils::GetDirectoryPath(21, path));
  EXPECT_EQ(path, "caller/Zubro");
}

TEST(FolderKinds, LogFolderIsCreatedPrivateOrAcceptedWhenPresent) {
  kivo::test::Sandbox sb;
  const std::string logs = Kind(41);
  struct stat st {};
  ASSERT_EQ(stat(logs.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The missing parent is created on the way and must be as private as the log folder itself.
  ASSERT_EQ(stat((sb.home() + "/Library").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(Kind(41), logs);  // already there
  // A file in the way of the Logs folder is a creation error other than "exists as folder".
  kivo::test::Sandbox sb2;
  // The second sandbox is made while the first still exists, and the lookup has to use the newer
  // one: in the first, the log folder is already there and the call would succeed.
  ASSERT_EQ(mkdir((sb2.home() + "/Library").c_str(), 0700), 0);
  ASSERT_EQ(close(creat((sb2.home() + "/Library/Logs").c_str(), 0600)), 0);
  std::string path = "caller";
  // mkdir reports EEXIST for a file too; a file is not a log folder.
  EXPECT_FALSE(FileUtils::GetDirectoryPath(41, path));
  EXPECT_EQ(path, "caller");
}

// Inside a bundle, kind 19 is the ".app" folder, three levels above the executable; otherwise it
// is the executable itself. Kind 20 is the folder that holds whatever kind 19 names.
TEST(FolderKinds, OwnLocationIsTheBundleOrTheBareExecutable) {
  kivo::test::Sandbox sb;
  kivo::platform::SetExecutablePathOverride("/Volumes/Disk/Install.app/Contents/MacOS/Install");
  EXPECT_EQ(Kind(19), "/Volumes/Disk/Install.app");
  EXPECT_EQ(Kind(20), "/Volumes/Disk");
  kivo::platform::SetExecutablePathOverride("/opt/tools/Install");
  EXPECT_EQ(Kind(19), "/opt/tools/Install");
  EXPECT_EQ(Kind(20), "/opt/tools");
  kivo::platform::SetExecutablePathOverride("");
}

TEST(FolderKinds, NoConsoleUserMakesKindTenTheSameAsNine) {
  kivo::test::Sandbox sb;
  // The empty optional says that nobody is logged in at the console, so kind 10 has no other
  // user's home to turn to and falls back to the answer of kind 9.
  kivo::platform::SetConsoleUserOverride(std::optional<kivo::platform::ConsoleUser>{});
  EXPECT_EQ(Kind(10), Kind(9));
}

TEST(FolderKinds, ElevatedProcessGetsTheConsoleUsersFolders) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  kivo::test::Sandbox sb;
  auto nobody = kivo::platform::LookupUser(std::string("nobody"));
  ASSERT_TRUE(nobody.has_value());
  // The other user must be able to pass through the base folder to reach the home, and must own
  // the home to create anything in it. Without these two steps the lookup would fail for lack of
  // rights.
  ASSERT_EQ(chmod(sb.base().c_str(), 0755), 0);
  ASSERT_EQ(chown(sb.home().c_str(), nobody->uid, nobody->gid), 0);
  kivo::platform::SetConsoleUserOverride(std::optional<kivo::platform::ConsoleUser>(*nobody));
  // Nothing in this test has made the Library folder yet, so its owner tells which identity the
  // lookup had when it created it.
  const std::string userLibrary = Kind(43);
  EXPECT_EQ(userLibrary, sb.home() + "/Library");
  struct stat st {};
  ASSERT_EQ(stat(userLibrary.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, nobody->uid);         // created as the console user
  EXPECT_EQ(Kind(42), sb.root() + "/Library");  // machine-wide, no switch
  EXPECT_EQ(geteuid(), 0u);                  // restored
}

// Root working for the console user (an elevated copy): the log folder it makes belongs to that user,
// who must go on opening it, and a link the user planted in its place leads nowhere.
TEST(FolderKinds, ElevatedProcessMakesTheLogFolderForTheConsoleUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  auto nobody = kivo::platform::LookupUser(std::string("nobody"));
  // If "nobody" had uid 0, the ownership checks below could not tell the user's folders from
  // root's.
  if (!nobody || nobody->uid == 0) GTEST_SKIP() << "no unprivileged user 'nobody'";
  kivo::test::Sandbox sb;
  ASSERT_EQ(chmod(sb.base().c_str(), 0755), 0);
  ASSERT_EQ(chown(sb.home().c_str(), nobody->uid, nobody->gid), 0);
  kivo::platform::ConsoleUser user = *nobody;
  user.home = sb.home();
  kivo::platform::SetConsoleUserOverride(std::optional<kivo::platform::ConsoleUser>(user));

  EXPECT_EQ(Kind(41), sb.home() + "/Library/Logs");
  // Both levels are checked, because a parent left to root with mode 0700 would lock the user out
  // of a log folder that is otherwise right.
  for (const std::string& p : {sb.home() + "/Library", sb.home() + "/Library/Logs"}) {
    struct stat st {};
    ASSERT_EQ(lstat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_uid, user.uid) << p;
    EXPECT_EQ(st.st_gid, user.gid) << p;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }

  const std::string outside = sb.base() + "/outside";
  ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
  // rmdir takes only empty folders, so the inner one goes first; then the name Library is free for
  // the link.
  ASSERT_EQ(rmdir((sb.home() + "/Library/Logs").c_str()), 0);
  ASSERT_EQ(rmdir((sb.home() + "/Library").c_str()), 0);
  ASSERT_EQ(symlink(outside.c_str(), (sb.home() + "/Library").c_str()), 0);
  std::string path = "caller";
  EXPECT_FALSE(FileUtils::GetDirectoryPath(41, path));
  EXPECT_EQ(path, "caller");
  // The outside folder belongs to root with mode 0755, so a "Logs" in it could only come from a
  // lookup that created it with root's rights.
  struct stat st {};
  EXPECT_NE(lstat((outside + "/Logs").c_str(), &st), 0) << "a folder was made through the link";
}

// Root looking up the console user's folders on one thread: only that thread acts as the user. The
// others go on with root's own ids meanwhile: what they make is root's, and a folder only root may
// enter is still theirs to remove.
TEST(FolderKinds, TheConsoleUserSwitchIsTheSwitchingThreadsAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  auto nobody = kivo::platform::LookupUser(std::string("nobody"));
  if (!nobody || nobody->uid == 0) GTEST_SKIP() << "no unprivileged user 'nobody'";
  kivo::test::Sandbox sb;
  const std::string rootOnly = sb.base() + "/root-only";
  // Mode 0700 makes this folder a probe: if the switch reached this thread too, the mkdir below
  // would be refused.
  ASSERT_EQ(mkdir(rootOnly.c_str(), 0700), 0);
  kivo::platform::SetConsoleUserOverride(std::optional<kivo::platform::ConsoleUser>(*nobody));

  kivo::test::HeldLoginUserSwitch lookup;  // released at the test's end, however it ends

  // Linux keeps user ids per thread, but glibc's seteuid applies a change to all threads of the
  // process. A switch made that way would show here as the other user's id.
  EXPECT_EQ(geteuid(), 0u) << "the switch reached another thread";
  const std::string made = rootOnly + "/made";
  EXPECT_EQ(mkdir(made.c_str(), 0700), 0) << strerror(errno);
  // The file makes the folder non-empty, so the deletion below has to clear contents and not just
  // remove a name.
  const int fd = open((made + "/file").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  EXPECT_GE(fd, 0) << strerror(errno);
  if (fd >= 0) close(fd);
  struct stat st {};
  ASSERT_EQ(lstat(made.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  // (Without the special-path check: that check looks up the home folder, which waits for the switch.)
  EXPECT_TRUE(FileUtils::DeleteDirectoryAtPath(made, true, false, nullptr, false, false));
  EXPECT_NE(lstat(made.c_str(), &st), 0) << "not removed";
  // The switch is let go before its results are read, because the id after its scope exists only
  // once that scope has ended.
  lookup.release();
  kivo::platform::SetConsoleUserOverride(std::nullopt);

  EXPECT_EQ(lookup.inside(), nobody->uid) << "the switching thread acts as the console user";
  EXPECT_EQ(lookup.after(), 0u) << "and is root again after its scope";
}

TEST(FolderKinds, FailedIdentitySwitchFailsTheLookup) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user first";
  kivo::test::Sandbox sb;
  auto nobody = kivo::platform::LookupUser(std::string("nobody"));
  ASSERT_TRUE(nobody.has_value());
  // Giving up root for good cannot be undone, so it happens in a child. The child reports by exit
  // code: 0 when the lookup failed as expected, 10 when it could not drop root, 11 when the lookup
  // misbehaved.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // As an ordinary user, switching to another user is refused by the system.
    if (setgid(nobody->gid) != 0 || setuid(nobody->uid) != 0) _exit(10);
    // Uid 1 only has to differ from the child's own id, so that the lookup must attempt a switch
    // the system refuses. It must then fail, keep the text and leave the identity as it was.
    kivo::platform::ConsoleUser other = *nobody;
    other.uid = 1;
    kivo::platform::SetConsoleUserOverride(std::optional<kivo::platform::ConsoleUser>(other));
    std::string path = "caller";
    const bool ok = FileUtils::GetDirectoryPath(43, path);
    _exit(!ok && path == "caller" && geteuid() == nobody->uid ? 0 : 11);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // The exit code means something only after a normal exit; a child ended by a signal is caught
  // here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Different tokens may share a folder, as ProgramFiles and ZubroProgramFiles do, and some name a
// subfolder, such as FontsFolder for "Fonts" below the Library.
TEST(FolderTokens, TokensMapToTheirKindsAndSubfolders) {
  kivo::test::Sandbox sb;
  const std::string R = sb.root(), H = sb.home();
  struct Case { const char* token; std::string expected; } cases[] = {
      {"ZubroCommon", R + "/Library/Application Support/Zubro"},
      {"_KivoHome", R + "/Library/Application Support/Zubro"},
      {"ZubroProgramFiles", R + "/Applications"},
      {"ProgramFiles", R + "/Applications"},
      {"SharedDocuments", R + "/Users/Shared"},
      {"FontsFolder", R + "/Library/Fonts"},
      {"ColorSyncProfiles", R + "/Library/ColorSync/Profiles"},
      {"UserInternetPlugins", H + "/Library/Internet Plug-Ins"},
      {"UserPreferences", H + "/Library/Preferences"},
      {"UserHome", H},
      {"UserDesktop", H + "/Desktop"},
  };
  for (const auto& c : cases) {
    Path p;
    ASSERT_TRUE(resolveFolderToken(c.token, p)) << c.token;
    EXPECT_EQ(p.str(), c.expected) << c.token;
  }
  Path unchanged("/keep");
  // Tokens are matched with their exact case, so "userhome" is as unknown as "Nonsense", and an
  // unknown token leaves the path alone.
  EXPECT_FALSE(resolveFolderToken("userhome", unchanged));
  EXPECT_FALSE(resolveFolderToken("Nonsense", unchanged));
  EXPECT_EQ(unchanged.str(), "/keep");
}
