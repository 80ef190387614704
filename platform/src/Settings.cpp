/*
 * Holds the system root and home folder for the whole process behind a mutex, and maps absolute
 * paths below that root. Settings come from the environment at the first get, or from SetSettings;
 * a reset makes the next get read the environment again. Both ways strip trailing slashes, which
 * the path functions rely on when they join by plain appending.
 */
#include "platform/Settings.h"

#include <cstdlib>
#include <mutex>

namespace kivo::platform {
namespace {

std::mutex gMutex;
std::optional<Settings> gSettings;

std::string StripTrailingSlashes(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

Settings FromEnvironment() {
  Settings s;
  if (const char* root = std::getenv("KIVO_SYSTEM_ROOT"); root && *root) {
    s.systemRoot = StripTrailingSlashes(root);
  }
  if (const char* home = std::getenv("KIVO_HOME"); home && *home) {
    s.homeFolder = StripTrailingSlashes(home);
  }
  return s;
}

// Matches whole components: "/Library/Fonts" lies under "/Library", "/LibraryX" does not. Equal
// leading text means path is at least as long as prefix, so the index is in range.
bool HasPrefixComponent(const std::string& path, const std::string& prefix) {
  return path.compare(0, prefix.size(), prefix) == 0 &&
         (path.size() == prefix.size() || path[prefix.size()] == '/');
}

}  // namespace

Settings GetSettings() {
  std::lock_guard<std::mutex> lock(gMutex);
  if (!gSettings) gSettings = FromEnvironment();
  return *gSettings;
}

void SetSettings(const Settings& settings) {
  std::lock_guard<std::mutex> lock(gMutex);
  Settings s = settings;
  // "/" is the value that the path functions take as no mapping.
  if (s.systemRoot.empty()) s.systemRoot.assign(1, '/');
  s.systemRoot = StripTrailingSlashes(s.systemRoot);
  s.homeFolder = StripTrailingSlashes(s.homeFolder);
  gSettings = s;
}

void ResetSettingsFromEnvironment() {
  std::lock_guard<std::mutex> lock(gMutex);
  gSettings.reset();
}

std::string UnderSystemRoot(const std::string& absolutePath) {
  const Settings s = GetSettings();
  if (s.systemRoot == "/") return absolutePath;
  if (absolutePath.empty() || absolutePath[0] != '/') return s.systemRoot + "/" + absolutePath;
  return s.systemRoot + absolutePath;
}

std::string MapSystemPath(const std::string& macPath) {
  static const char* const kMapped[] = {"/Applications", "/Library", "/Users", "/Volumes", "/System",
                                        "/private"};
  const Settings s = GetSettings();
  if (s.systemRoot == "/") return macPath;
  // Keeps a second mapping from adding the root again. With the root "/r", "/Users/a" becomes
  // "/r/Users/a" and then stays so, while "/etc" is left alone.
  if (HasPrefixComponent(macPath, s.systemRoot)) return macPath;  // already mapped
  for (const char* prefix : kMapped) {
    if (HasPrefixComponent(macPath, prefix)) return s.systemRoot + macPath;
  }
  return macPath;
}

}  // namespace kivo::platform
