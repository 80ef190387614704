/*
 * Finds the standard folders of the machine and of the current user, creating them when missing,
 * and tells where the running executable and its bundle lie. Machine folders are placed below the
 * system root from the settings, user folders below CurrentHomeFolder. The executable's path comes
 * from an override under its own mutex or else from /proc.
 */
#include "platform/StandardFolders.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "platform/ConsoleUser.h"
#include "platform/Settings.h"

namespace kivo::platform {
namespace {

std::mutex gExeMutex;
std::string gExeOverride;

// Creates every missing folder of an absolute path (mode 0755 for machine folders, 0700 below the
// home folder is left to callers that need it). True when the folder exists afterwards.
bool EnsureFolder(const std::string& path) {
  if (path.empty() || path[0] != '/') return false;
  struct stat st {};
  // Something that exists but is no folder fails here, before anything is created.
  if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  std::string partial;
  size_t pos = 1;
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    partial = path.substr(0, next);
    // For "/a/b" this makes "/a", then "/a/b". EEXIST is passed over because parents usually exist
    // and another process may create one meanwhile; the last stat decides whether the result is a
    // folder.
    if (!partial.empty() && mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return false;
    pos = next + 1;
  }
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

const char* LocalSuffix(StandardFolder folder) {
  switch (folder) {
    case StandardFolder::Applications: return "/Applications";
    case StandardFolder::Library: return "/Library";
    case StandardFolder::Users: return "/Users";
    case StandardFolder::ApplicationSupport: return "/Library/Application Support";
    default: return nullptr;  // the local domain has no Documents, Desktop or Downloads
  }
}

const char* UserSuffix(StandardFolder folder) {
  switch (folder) {
    case StandardFolder::Applications: return "/Applications";
    case StandardFolder::Library: return "/Library";
    case StandardFolder::Documents: return "/Documents";
    case StandardFolder::Desktop: return "/Desktop";
    case StandardFolder::ApplicationSupport: return "/Library/Application Support";
    case StandardFolder::Downloads: return "/Downloads";
    default: return nullptr;  // no Users folder in the user domain
  }
}

}  // namespace

// The console user's home counts only when that user is also the effective user. Otherwise the
// account's home from LookupUser is the answer, or an empty string when there is none.
std::string CurrentHomeFolder() {
  const uid_t euid = geteuid();
  auto console = GetConsoleUser();
  if (console && console->uid == euid) return console->home;
  auto user = LookupUser(euid);
  if (!console) {
    // No console user: the home setting stands for the process's own user.
    const Settings s = GetSettings();
    // The setting can come from the environment, so it is used only when real and effective user
    // are the same.
    if (!s.homeFolder.empty() && euid == getuid()) return s.homeFolder;
  }
  return user ? user->home : std::string();
}

// Writes path only on success; a folder without a place in the domain, a home that is not absolute
// or a failed creation gives false.
bool LookupStandardFolder(StandardFolder folder, Domain domain, std::string& path) {
  std::string result;
  if (domain == Domain::Local) {
    const char* suffix = LocalSuffix(folder);
    if (suffix == nullptr) return false;
    result = UnderSystemRoot(suffix);
  } else {
    const char* suffix = UserSuffix(folder);
    if (suffix == nullptr) return false;
    std::string home = CurrentHomeFolder();
    if (home.empty() || home[0] != '/') return false;
    // A home of "/" is dropped before joining, giving "/Documents" and not "//Documents".
    result = (home == "/" ? std::string() : home) + suffix;
  }
  if (!EnsureFolder(result)) return false;
  path = result;
  return true;
}

void SetExecutablePathOverride(const std::string& path) {
  std::lock_guard<std::mutex> lock(gExeMutex);
  gExeOverride = path;
}

// An empty override counts as none, so setting one brings back the link in /proc.
std::string ExecutablePath() {
  {
    std::lock_guard<std::mutex> lock(gExeMutex);
    if (!gExeOverride.empty()) return gExeOverride;
  }
  char buf[PATH_MAX + 1];
  ssize_t n = readlink("/proc/self/exe", buf, PATH_MAX);
  if (n <= 0) return std::string();
  // readlink adds no terminating zero, so the length has to come from n.
  return std::string(buf, static_cast<size_t>(n));
}

std::string MainBundlePath() {
  const std::string exe = ExecutablePath();
  const size_t slash = exe.rfind('/');
  if (slash == std::string::npos) return std::string();
  std::string dir = slash == 0 ? "/" : exe.substr(0, slash);
  static const std::string kTail = ".app/Contents/MacOS";
  // For "/opt/X.app/Contents/MacOS/x" the result is "/opt/X.app". Text must precede ".app"; an
  // executable outside such a layout gets its own folder.
  if (dir.size() > kTail.size() && dir.compare(dir.size() - kTail.size(), kTail.size(), kTail) == 0) {
    return dir.substr(0, dir.size() - std::string("/Contents/MacOS").size());
  }
  return dir;
}

}  // namespace kivo::platform
