#pragma once
// Administrator rights: the stand-in for the platform's authorisation services.
//
// A process that runs as root already has administrator rights. Any other process gives them to a
// program by starting it through the elevation command (default "pkexec"), which asks the user to
// authenticate as an administrator. The command exits with 126 when the user dismisses its dialog
// and with 127 when authentication fails; in both cases the program never ran.
#include <cstdint>
#include <string>
#include <vector>

namespace kivo::platform {

// Authorisation statuses, with the platform's values.
constexpr int32_t kAuthorizationSuccess = 0;
constexpr int32_t kAuthorizationDenied = -60005;
constexpr int32_t kAuthorizationCanceled = -60006;
constexpr int32_t kAuthorizationInternal = -60008;
constexpr int32_t kAuthorizationToolExecuteFailure = -60031;

struct ElevationSettings {
  // The elevation command: a path, or a name looked up in the directories of PATH. Until settings
  // are set, KIVO_ELEVATION_COMMAND (when not empty) names it: the command runs with the caller's
  // own rights, so choosing it gives nothing that the caller could not run anyway.
  std::string command = "pkexec";
  // Go through the command even when the process runs as root (tests use a scripted command).
  bool alwaysUseCommand = false;
};

ElevationSettings GetElevationSettings();
void SetElevationSettings(const ElevationSettings& settings);

// True when a program this process starts runs with administrator rights without the command.
bool HasAdministratorRights();

// The argument vector that runs `program` with `args` with administrator rights: the program itself
// when the process has them, else the elevation command's absolute path, the program and the
// arguments. Empty when the command cannot be found.
std::vector<std::string> ElevatedArgv(const std::string& program, const std::vector<std::string>& args);

// The status of an elevated start whose command ended before the program answered, from the exit
// status: 126 canceled by the user, 127 denied, anything else an internal failure.
int32_t AuthorizationStatusForExit(int exitStatus);

}  // namespace kivo::platform
