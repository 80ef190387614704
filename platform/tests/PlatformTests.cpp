/*
 * Checks the platform layer's answers about paths, folders, the console user, the bundle and the
 * elevation command. The path, folder and user tests build a Sandbox first and compare results
 * with its root() and home(), so the expected values follow wherever it lies. The bundle and
 * elevation tests work through setters whose values outlast a single call, so the order of set,
 * read and check matters within each.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/ConsoleUser.h"
#include "platform/Elevation.h"
#include "platform/Profile.h"
#include "platform/Settings.h"
#include "platform/StandardFolders.h"
#include "support/Sandbox.h"

namespace kp = kivo::platform;

// A system folder matches only as whole path components: "/Applications" gains the root in front,
// while "/ApplicationsX" shares the letters but stays as it is. Relative paths are not mapped
// either.
TEST(PlatformSettings, MapsMacFoldersUnderTheRootAndLeavesOthers) {
  kivo::test::Sandbox sandbox;
  const std::string root = sandbox.root();
  struct Case { const char* in; std::string out; } cases[] = {
      {"/Applications", root + "/Applications"},
      {"/Library/Application Support/Zubro", root + "/Library/Application Support/Zubro"},
      {"/Users/Shared", root + "/Users/Shared"},
      {"/Volumes/Disk/Install.app", root + "/Volumes/Disk/Install.app"},
      {"/tmp/x_IN", "/tmp/x_IN"},
      {"/ApplicationsX", "/ApplicationsX"},
      {"relative/Library", "relative/Library"},
  };
  for (const auto& c : cases) EXPECT_EQ(kp::MapSystemPath(c.in), c.out) << c.in;
  // A path already under the root is not mapped twice.
  EXPECT_EQ(kp::MapSystemPath(root + "/Library"), root + "/Library");
}

TEST(PlatformStandardFolders, LocalAndUserFoldersLieInTheSandboxAndAreCreated) {
  kivo::test::Sandbox sandbox;
  std::string path = "unchanged";
  ASSERT_TRUE(kp::LookupStandardFolder(kp::StandardFolder::ApplicationSupport, kp::Domain::Local, path));
  EXPECT_EQ(path, sandbox.root() + "/Library/Application Support");
  EXPECT_EQ(access(path.c_str(), F_OK), 0);
  ASSERT_TRUE(kp::LookupStandardFolder(kp::StandardFolder::Downloads, kp::Domain::User, path));
  EXPECT_EQ(path, sandbox.home() + "/Downloads");
  // Reset because the successful lookups wrote to path. Both refused lookups below share this
  // marker, so a write by either one fails the last check.
  path = "unchanged";
  EXPECT_FALSE(kp::LookupStandardFolder(kp::StandardFolder::Desktop, kp::Domain::Local, path));
  EXPECT_FALSE(kp::LookupStandardFolder(kp::StandardFolder::Users, kp::Domain::User, path));
  EXPECT_EQ(path, "unchanged");
}

TEST(PlatformConsoleUser, DefaultsToTheRealUserWithTheHomeSetting) {
  kivo::test::Sandbox sandbox;
  auto user = kp::GetConsoleUser();
  ASSERT_TRUE(user.has_value());
  if (getuid() != 0) {
    EXPECT_EQ(user->uid, getuid());
  }
  EXPECT_EQ(user->home, sandbox.home());
  // An override holding an empty optional is still an override: it means nobody is at the console,
  // and the lookup must not fall back to the real user found above.
  kp::SetConsoleUserOverride(std::optional<kp::ConsoleUser>{});
  EXPECT_FALSE(kp::GetConsoleUser().has_value());
}

TEST(PlatformProfile, DefaultsLetALinuxRunPass) {
  kp::PlatformProfile p;
  EXPECT_EQ(p.osVersion, "10.15.7");
  EXPECT_FALSE(p.runningTranslated);
  EXPECT_FALSE(p.requireCaseInsensitive);
  EXPECT_DOUBLE_EQ(p.screenScale, 1.0);
}

TEST(PlatformBundle, MainBundleIsTheAppFolderOrTheExecutablesFolder) {
  // With the program in Contents/MacOS of an .app, the bundle lies three levels above the
  // executable; otherwise it is the executable's own folder.
  kp::SetExecutablePathOverride("/Volumes/Disk/Install.app/Contents/MacOS/Install");
  EXPECT_EQ(kp::MainBundlePath(), "/Volumes/Disk/Install.app");
  kp::SetExecutablePathOverride("/opt/kivo/bin/Install");
  EXPECT_EQ(kp::MainBundlePath(), "/opt/kivo/bin");
  kp::SetExecutablePathOverride("");
  EXPECT_FALSE(kp::ExecutablePath().empty());
}

// A run without root rights can be pointed at another elevation command from outside the process
// (the end-to-end runs use a command that starts the program as it is).
TEST(PlatformElevation, CommandComesFromTheEnvironmentUntilSet) {
  ::setenv("KIVO_ELEVATION_COMMAND", "/bin/env", 1);
  // Held by value, so the command read here can still be checked once the variable is gone.
  const kivo::platform::ElevationSettings fromEnvironment = kivo::platform::GetElevationSettings();
  ::unsetenv("KIVO_ELEVATION_COMMAND");
  EXPECT_EQ(fromEnvironment.command, "/bin/env");
  kivo::platform::SetElevationSettings({"/bin/env", true});
  EXPECT_EQ(kivo::platform::ElevatedArgv("/bin/true", {"a"}), (std::vector<std::string>{"/bin/env", "/bin/true", "a"}));
  // The variable is already unset, so default settings must give pkexec again.
  kivo::platform::SetElevationSettings({});
  EXPECT_EQ(kivo::platform::GetElevationSettings().command, "pkexec");
}
