#pragma once
// Where the installer's macOS-shaped folders live on this machine.
//
// Absolute paths such as "/Applications", "/Library", "/Users/Shared" and "/Volumes" resolve under one
// system root, and the console user's home folder ("~/Library/...") is one setting of its own. Both
// default to the real system ("/" and the user's home from the passwd database) and are read from the
// environment at first use:
//   KIVO_SYSTEM_ROOT  folder that stands for "/" (default "/")
//   KIVO_HOME         the console user's home folder (default: the passwd entry of the console user)
// Tests and the demo point them at a sandbox folder so that nothing touches the real system.
// "/tmp" always stays literal (FIFOs, temporary copies).
#include <optional>
#include <string>

namespace kivo::platform {

struct Settings {
  std::string systemRoot = "/";
  // Empty: the console user's home folder from the passwd database.
  std::string homeFolder;
};

// The process-wide settings (environment applied at first use).
Settings GetSettings();
// Replaces the process-wide settings; for start-up and tests. Not for use while other threads run.
void SetSettings(const Settings& settings);
// Forgets explicit settings and reads the environment again at next use.
void ResetSettingsFromEnvironment();

// The real location of a macOS-shaped absolute path: paths below "/Applications", "/Library",
// "/Users", "/Volumes", "/System" and "/private" move under the system root; every other path
// (including "/tmp" and paths already under the root) is returned as it is.
std::string MapSystemPath(const std::string& macPath);

// The system root joined with a path that starts with '/' ("/" + root when the root is "/").
std::string UnderSystemRoot(const std::string& absolutePath);

}  // namespace kivo::platform
