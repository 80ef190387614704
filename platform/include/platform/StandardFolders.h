#pragma once
// The platform's standard-folder service: one standard folder in the local (machine-wide) or the
// user domain, created when missing. Local folders lie under the system root; user folders under the
// home folder of the user whose effective id the process has (the console user's home setting when
// that is the console user).
#include <string>

namespace kivo::platform {

enum class StandardFolder {
  Applications,
  Library,
  Users,
  Documents,
  Desktop,
  ApplicationSupport,
  Downloads,
};

enum class Domain { Local, User };

// True with the folder's path when it exists or could be created; false otherwise (also for folders
// that a domain does not have, such as the local Desktop).
bool LookupStandardFolder(StandardFolder folder, Domain domain, std::string& path);

// Home folder of the user with the process's current effective id (NSHomeDirectory's counterpart).
std::string CurrentHomeFolder();

// The running executable's path, and the main bundle: the ".app" folder when the executable lies in
// "<name>.app/Contents/MacOS/", else the folder that holds the executable.
std::string ExecutablePath();
std::string MainBundlePath();

// For tests: pretend the executable is at this path (empty: the real one).
void SetExecutablePathOverride(const std::string& path);

}  // namespace kivo::platform
