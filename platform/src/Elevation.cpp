/*
 * Builds the argument list that runs a program as root, and maps a failed run's exit status to an
 * authorization status. ElevatedArgv puts the configured command, looked up through PATH, before
 * the program unless the process already has the rights. The settings behind this are
 * process-wide, guarded by gMutex, and handed out as copies.
 */
#include "platform/Elevation.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <optional>

namespace kivo::platform {
namespace {

std::mutex gMutex;
std::optional<ElevationSettings> gSettings;  // from the environment until set

ElevationSettings FromEnvironment() {
  ElevationSettings settings;
  // An empty variable counts as unset, so the struct's own default command stays.
  if (const char* command = std::getenv("KIVO_ELEVATION_COMMAND"); command != nullptr && *command != '\0') {
    settings.command = command;
  }
  return settings;
}

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The command's absolute path: as given when it names a path, else the first executable of that
// name in the directories of PATH (relative directories are skipped).
std::string ResolveCommand(const std::string& command) {
  if (command.empty()) return std::string();
  if (command.find('/') != std::string::npos) return IsExecutableFile(command) ? command : std::string();
  const char* env = std::getenv("PATH");
  const std::string path = env != nullptr && *env != '\0' ? env : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  // With "/usr/bin:/bin" the passes start at 0 and 9; the next start, 14, is past the size of 13
  // and ends the loop.
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    const std::string dir = path.substr(start, end - start);
    if (!dir.empty() && dir[0] == '/') {
      const std::string candidate = dir + "/" + command;
      if (IsExecutableFile(candidate)) return candidate;
    }
    start = end + 1;
  }
  return std::string();
}

}  // namespace

ElevationSettings GetElevationSettings() {
  std::lock_guard<std::mutex> lock(gMutex);
  if (!gSettings) gSettings = FromEnvironment();
  return *gSettings;
}

void SetElevationSettings(const ElevationSettings& settings) {
  std::lock_guard<std::mutex> lock(gMutex);
  gSettings = settings;
}

bool HasAdministratorRights() { return ::geteuid() == 0 && !GetElevationSettings().alwaysUseCommand; }

std::vector<std::string> ElevatedArgv(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv;
  if (!HasAdministratorRights()) {
    const std::string command = ResolveCommand(GetElevationSettings().command);
    // An empty list tells the caller that no usable command was found; a successful result holds
    // at least the program.
    if (command.empty()) return argv;
    argv.push_back(command);
  }
  argv.push_back(program);
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// Exit status 0 would also come out as kAuthorizationInternal, so success has to be handled before
// calling this.
int32_t AuthorizationStatusForExit(int exitStatus) {
  if (exitStatus == 126) return kAuthorizationCanceled;
  if (exitStatus == 127) return kAuthorizationDenied;
  return kAuthorizationInternal;
}

}  // namespace kivo::platform
