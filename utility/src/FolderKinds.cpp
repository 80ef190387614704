// Folder kinds (FileUtils::GetDirectoryPath), the console-user switch and folder tokens.
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "KivoUtils/FileUtils.h"
#include "KivoUtils/LogEntry.h"
#include "KivoUtils/Path.h"
#include "platform/ConsoleUser.h"
#include "platform/StandardFolders.h"
#include "platform/UserFolders.h"

namespace KivoUtils {
namespace {

using kivo::platform::Domain;
using kivo::platform::StandardFolder;

// "SwitchToLoginUserCriticalSection": switches are made one at a time.
std::recursive_mutex& SwitchLock() {
  static std::recursive_mutex lock;
  return lock;
}

// Sets the effective user id of the calling thread alone. The kernel keeps the ids of every thread
// apart; the C library's seteuid() sets them on all threads of the process, so that whatever another
// thread did meanwhile (making or removing root's own files, say) would be done as the console user.
int SetThreadEffectiveUser(uid_t uid) {
  return static_cast<int>(::syscall(SYS_setresuid, static_cast<uid_t>(-1), uid, static_cast<uid_t>(-1)));
}

// The same for the effective group id and the supplementary groups (the C library's setegid() and
// setgroups() also set them on every thread).
int SetThreadEffectiveGroup(gid_t gid) {
  return static_cast<int>(::syscall(SYS_setresgid, static_cast<gid_t>(-1), gid, static_cast<gid_t>(-1)));
}

int SetThreadGroups(const std::vector<gid_t>& groups) {
  return static_cast<int>(::syscall(SYS_setgroups, groups.size(), groups.data()));
}

// The calling thread's supplementary groups; false when they cannot be read.
bool ThreadGroups(std::vector<gid_t>& groups) {
  const int count = ::getgroups(0, nullptr);
  if (count < 0) return false;
  groups.resize(static_cast<size_t>(count));
  const int read = count == 0 ? 0 : ::getgroups(count, groups.data());
  if (read < 0) return false;
  groups.resize(static_cast<size_t>(read));
  return true;
}

bool LocalLookup(StandardFolder folder, std::string& out) {
  return kivo::platform::LookupStandardFolder(folder, Domain::Local, out);
}

// A user-domain lookup made as the console user. `switched` is false when the identity switch
// failed: the lookup is then not made, so it never runs with the wrong rights.
bool UserLookup(StandardFolder folder, std::string& out, bool& switched) {
  SwitchToLoginUser as;
  switched = as.ok();
  if (!switched) return false;
  return kivo::platform::LookupStandardFolder(folder, Domain::User, out);
}

// Rule for kinds that report success whatever the lookup gave: the lookup's folder when it
// succeeded, else the caller's text, followed by the suffix.
bool LocalWithSuffix(StandardFolder folder, const char* suffix, std::string& path) {
  std::string base = path;
  LocalLookup(folder, base);
  path = base + suffix;
  return true;
}

bool UserWithSuffix(StandardFolder folder, const char* suffix, std::string& path) {
  std::string base = path;
  bool switched = true;
  UserLookup(folder, base, switched);
  if (!switched) return false;
  path = base + suffix;
  return true;
}

bool HomeFolder(std::string& path) {
  SwitchToLoginUser as;
  if (!as.ok()) return false;
  std::string home = kivo::platform::CurrentHomeFolder();
  if (!home.empty()) path = home;
  return true;
}

std::string Standardize(const std::string& path) {
  // Removes "." components, doubled and trailing '/'; the rest stays as it is.
  std::string out;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string part = path.substr(i, j - i);
    if (!part.empty() && part != ".") out += "/" + part;
    i = j + 1;
  }
  if (out.empty()) return path.empty() || path[0] != '/' ? path : "/";
  return path[0] == '/' ? out : out.substr(1);
}

std::string DeleteLastComponent(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const size_t slash = p.rfind('/');
  if (slash == std::string::npos) return std::string();
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

std::string OwnLocation() {
  const std::string exe = kivo::platform::ExecutablePath();
  const std::string holder = Standardize(DeleteLastComponent(exe));
  const std::string bundle = Standardize(kivo::platform::MainBundlePath());
  return holder == bundle ? exe : bundle;
}

}  // namespace

SwitchToLoginUser::SwitchToLoginUser() {
  // The gate first: a lock-file open on another thread may itself need this switch's lock.
  OwnUserForLockFiles::EnterConsoleUserScope();
  SwitchLock().lock();
  auto console = kivo::platform::GetConsoleUser();
  const uid_t current = geteuid();
  if (!console || console->uid == current) return;
  // Only root may change its groups: root takes the user's effective group and supplementary groups
  // first (they decide what the thread may read and which group its new files get), then the user
  // id. Each step is checked; a failed step undoes the ones before it.
  const bool withGroups = current == 0;
  const gid_t currentGroup = getegid();
  std::vector<gid_t> currentGroups;
  int error = 0;
  bool groupsSet = false, groupSet = false;
  if (withGroups) {
    if (!ThreadGroups(currentGroups) || SetThreadGroups(kivo::platform::GroupsOfUser(*console)) != 0) {
      error = errno;
    } else {
      groupsSet = true;
      if (SetThreadEffectiveGroup(console->gid) != 0 || getegid() != console->gid) {
        error = errno != 0 ? errno : EPERM;
      } else {
        groupSet = true;
      }
    }
  }
  if (error == 0 && (SetThreadEffectiveUser(console->uid) != 0 || geteuid() != console->uid)) {
    error = errno != 0 ? errno : EPERM;
  }
  if (error == 0) {
    savedEuid_ = static_cast<int32_t>(current);
    if (withGroups) {
      savedEgid_ = static_cast<int64_t>(currentGroup);
      savedGroups_ = std::move(currentGroups);
    }
    return;
  }
  ok_ = false;
  if (groupSet && SetThreadEffectiveGroup(currentGroup) != 0) {
    LogMessage(nullptr, "FileUtils", kivo::LOG_FATAL, "Unable to restore the effective group (errno %d)", errno);
  }
  if (groupsSet && SetThreadGroups(currentGroups) != 0) {
    LogMessage(nullptr, "FileUtils", kivo::LOG_FATAL, "Unable to restore the groups (errno %d)", errno);
  }
  LogMessage(nullptr, "FileUtils", kivo::LOG_ERROR, "Unable to switch to the console user (errno %d)", error);
}

SwitchToLoginUser::~SwitchToLoginUser() {
  // The user id first: only root may set the groups back.
  if (savedEuid_ >= 0 && (SetThreadEffectiveUser(static_cast<uid_t>(savedEuid_)) != 0 ||
                          geteuid() != static_cast<uid_t>(savedEuid_))) {
    LogMessage(nullptr, "FileUtils", kivo::LOG_FATAL, "Unable to restore the effective user (errno %d)",
               errno);
  }
  if (savedEgid_ >= 0 && (SetThreadEffectiveGroup(static_cast<gid_t>(savedEgid_)) != 0 ||
                          getegid() != static_cast<gid_t>(savedEgid_))) {
    LogMessage(nullptr, "FileUtils", kivo::LOG_FATAL, "Unable to restore the effective group (errno %d)",
               errno);
  }
  if (savedEgid_ >= 0 && SetThreadGroups(savedGroups_) != 0) {
    LogMessage(nullptr, "FileUtils", kivo::LOG_FATAL, "Unable to restore the groups (errno %d)", errno);
  }
  SwitchLock().unlock();
  OwnUserForLockFiles::LeaveConsoleUserScope();
}

KeepOwnUser::KeepOwnUser() { SwitchLock().lock(); }
KeepOwnUser::~KeepOwnUser() { SwitchLock().unlock(); }

namespace {
struct ConsoleScopeGate {
  std::mutex mutex;
  std::condition_variable changed;
  int consoleScopes = 0;  // scopes acting as the console user
  int lockOpens = 0;      // lock-file opens in progress
  int waiting = 0;        // opens waiting for console scopes
};
// Lock-file opens of this thread: a console-user scope inside one (a folder lookup) does not wait.
thread_local int tOwnOpens = 0;
// Console-user scopes of this thread: an open inside one does not wait for it.
thread_local int tOwnScopes = 0;
ConsoleScopeGate& Gate() {
  static ConsoleScopeGate* gate = new ConsoleScopeGate;  // used until the process ends
  return *gate;
}
}  // namespace

OwnUserForLockFiles::OwnUserForLockFiles() {
  ConsoleScopeGate& gate = Gate();
  std::unique_lock<std::mutex> lock(gate.mutex);
  // Bounded: a scope that waits for another thread must not hold the locks off for ever.
  ++gate.waiting;
  gate.changed.wait_for(lock, std::chrono::seconds(30), [&] { return gate.consoleScopes == tOwnScopes; });
  --gate.waiting;
  ++gate.lockOpens;
  ++tOwnOpens;
}

int OwnUserForLockFiles::WaitingOpensForTesting() {
  std::lock_guard<std::mutex> lock(Gate().mutex);
  return Gate().waiting;
}

OwnUserForLockFiles::~OwnUserForLockFiles() {
  ConsoleScopeGate& gate = Gate();
  {
    std::lock_guard<std::mutex> lock(gate.mutex);
    --gate.lockOpens;
    --tOwnOpens;
  }
  gate.changed.notify_all();
}

void OwnUserForLockFiles::EnterConsoleUserScope() {
  ConsoleScopeGate& gate = Gate();
  std::unique_lock<std::mutex> lock(gate.mutex);
  // Opens are short and wait for nothing; this thread's own open goes on.
  gate.changed.wait(lock, [&] { return gate.lockOpens == tOwnOpens; });
  ++gate.consoleScopes;
  ++tOwnScopes;
}

void OwnUserForLockFiles::LeaveConsoleUserScope() {
  ConsoleScopeGate& gate = Gate();
  {
    std::lock_guard<std::mutex> lock(gate.mutex);
    --gate.consoleScopes;
    --tOwnScopes;
  }
  gate.changed.notify_all();
}



bool FileUtils::GetDirectoryPath(PathType kind, std::string& path, void* /*logger*/) {
  std::string out;
  switch (kind) {
    case 0:
      if (!LocalLookup(StandardFolder::Applications, out)) return false;
      path = out;
      return true;
    case 2:
    case 3:
      if (!LocalLookup(StandardFolder::ApplicationSupport, out)) return false;
      path = out;
      return true;
    case 9:
      return HomeFolder(path);
    case 10: {
      auto console = kivo::platform::GetConsoleUser();
      std::string result = path;
      if (console) {
        if (auto home = kivo::platform::HomeFolderForUser(console->name)) result = *home;
      }
      if (!console || result.empty()) return HomeFolder(path);
      path = result;
      return true;
    }
    case 11: return UserWithSuffix(StandardFolder::Documents, "", path);
    case 13: return UserWithSuffix(StandardFolder::ApplicationSupport, "", path);
    case 14: return LocalWithSuffix(StandardFolder::Users, "/Shared", path);
    case 16: return LocalWithSuffix(StandardFolder::Applications, "/Utilities", path);
    case 17: return LocalWithSuffix(StandardFolder::ApplicationSupport, "/../LaunchAgents/", path);
    case 18:
      path = "/tmp";
      return true;
    case 19:
      path = OwnLocation();
      return true;
    case 20:
      path = DeleteLastComponent(OwnLocation());
      return true;
    case 21:
    case 22:
    case 23: return LocalWithSuffix(StandardFolder::ApplicationSupport, "/Zubro", path);
    case 24: return UserWithSuffix(StandardFolder::ApplicationSupport, "/Zubro", path);
    case 25: return LocalWithSuffix(StandardFolder::Users, "/Shared/Zubro", path);
    case 26: return LocalWithSuffix(StandardFolder::ApplicationSupport, "/Zubro/Kivo", path);
    case 27: return UserWithSuffix(StandardFolder::ApplicationSupport, "/Zubro/Kivo", path);
    case 28: return LocalWithSuffix(StandardFolder::Users, "/Shared/Zubro/Kivo", path);
    case 29:
      return LocalWithSuffix(StandardFolder::Applications, "/Utilities/Zubro Application Manager/", path);
    case 30: return LocalWithSuffix(StandardFolder::ApplicationSupport, "/Zubro/Kivo/Mivra", path);
    case 31: return UserWithSuffix(StandardFolder::ApplicationSupport, "/Zubro/Kivo/Mivra", path);
    case 32:
      return LocalWithSuffix(StandardFolder::ApplicationSupport,
                             "/Zubro/ZubroApplicationManager/QRMRefs", path);
    case 33:
    case 34: return LocalWithSuffix(StandardFolder::ApplicationSupport, "/Zubro/ZDCRefs", path);
    case 35:
    case 36:
      return LocalWithSuffix(StandardFolder::ApplicationSupport, "/Zubro/Zubro Desktop Common", path);
    case 37:
    case 38: return LocalWithSuffix(StandardFolder::Applications, "/Utilities/Zubro Nimbrel/", path);
    case 39:
      if (!LocalLookup(StandardFolder::Library, out)) return false;
      path = out + "/Preferences";
      return true;
    case 40: return UserWithSuffix(StandardFolder::Library, "/Preferences", path);
    case 41: {
      std::string home;
      if (!HomeFolder(home) || home.empty()) return false;
      // Made without a switch; when root makes them for the console user they are given to that
      // user, and a link in their place is refused.
      if (!kivo::platform::MakeUserFolders(home, "Library/Logs", 0700)) return false;
      path = home + "/Library/Logs";
      return true;
    }
    case 42:
      if (!LocalLookup(StandardFolder::Library, out)) return false;
      path = out;
      return true;
    case 43: return UserWithSuffix(StandardFolder::Library, "", path);
    case 44: return UserWithSuffix(StandardFolder::Desktop, "", path);
    case 45: return UserWithSuffix(StandardFolder::Downloads, "", path);
    default:
      return false;  // 1, 4 to 8, 12, 15, negative and above 45
  }
}

}  // namespace KivoUtils

bool resolveFolderToken(const std::string& token, Path& path) {
  struct Token {
    const char* name;
    int kind;
    const char* sub1;
    const char* sub2;
  };
  static const Token kTokens[] = {
      {"ZubroCommon", 21, nullptr, nullptr},
      {"ZubroProgramFiles", 0, nullptr, nullptr},
      {"Common", 2, nullptr, nullptr},
      {"ProgramFiles", 0, nullptr, nullptr},
      {"SharedApplicationData", 2, nullptr, nullptr},
      {"SharedDocuments", 14, nullptr, nullptr},
      {"Utilities", 16, nullptr, nullptr},
      {"FontsFolder", 42, "Fonts", nullptr},
      {"Library", 42, nullptr, nullptr},
      {"LibraryPreferences", 42, "Preferences", nullptr},
      {"ScriptingAdditions", 42, "ScriptingAdditions", nullptr},
      {"InternetPlugins", 42, "Internet Plug-Ins", nullptr},
      {"ColorSyncProfiles", 42, "ColorSync", "Profiles"},
      {"UserInternetPlugins", 43, "Internet Plug-Ins", nullptr},
      {"UserPreferences", 43, "Preferences", nullptr},
      {"UserCommon", 13, nullptr, nullptr},
      {"UserDocuments", 11, nullptr, nullptr},
      {"UserHome", 9, nullptr, nullptr},
      {"UserDesktop", 44, nullptr, nullptr},
      {"_KivoHome", 21, nullptr, nullptr},
  };
  for (const Token& t : kTokens) {
    if (token != t.name) continue;
    std::string folder;
    if (!KivoUtils::FileUtils::GetDirectoryPath(t.kind, folder)) return false;
    Path result(folder);
    if (t.sub1) result.append(t.sub1);
    if (t.sub2) result.append(t.sub2);
    path = result;
    return true;
  }
  return false;
}
