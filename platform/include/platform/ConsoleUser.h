#pragma once
// The console user: the user on whose behalf the installer runs.
//
// In the front process this is the real user of the process. In an elevated copy (running as root)
// it is the user who asked for elevation, taken from PKEXEC_UID or SUDO_UID; without either, root
// itself. KIVO_CONSOLE_USER (a user name) overrides both; tests can also set it in code.
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace kivo::platform {

struct ConsoleUser {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string home;  // home folder (the KIVO_HOME setting applies)
};

// The console user, or nothing when there is none (nobody logged in, or an unknown user id).
std::optional<ConsoleUser> GetConsoleUser();

// Home folder of a user by name: the home setting for the console user, else the passwd entry.
// Nothing when the platform knows no such user.
std::optional<std::string> HomeFolderForUser(const std::string& userName);

// The passwd entry of a user id or name.
std::optional<ConsoleUser> LookupUser(uid_t uid);
std::optional<ConsoleUser> LookupUser(const std::string& name);

// The supplementary groups of a user (its primary group among them), from the group database; only
// the primary group for a name the database does not know.
std::vector<gid_t> GroupsOfUser(const ConsoleUser& user);

// For tests: fix the console user (std::nullopt inside means "no console user").
void SetConsoleUserOverride(std::optional<std::optional<ConsoleUser>> user);

}  // namespace kivo::platform
