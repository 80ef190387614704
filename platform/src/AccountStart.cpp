#include "platform/AccountStart.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <optional>

extern char** environ;

namespace kivo::platform {

namespace {

// What the passwd database says of a user: the name, the home folder and the login shell.
struct Login {
  std::string name;
  std::string home;
  std::string shell;
};

// The passwd entry of a user id; nothing when the database has none.
std::optional<Login> LoginOf(uid_t uid) {
  const long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<size_t>(hint) : 4096);
  for (int attempt = 0; attempt < 6; ++attempt) {
    passwd entry{};
    passwd* found = nullptr;
    const int rc = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr) return std::nullopt;
    return Login{entry.pw_name != nullptr ? entry.pw_name : "", entry.pw_dir != nullptr ? entry.pw_dir : "",
                 entry.pw_shell != nullptr ? entry.pw_shell : ""};
  }
  return std::nullopt;
}

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.size() > prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

constexpr std::string_view kProxySuffix = "_proxy";

// Whether a name ends with "_proxy", in any letter case.
bool EndsWithProxy(std::string_view name) {
  if (name.size() < kProxySuffix.size()) return false;
  const std::string_view tail = name.substr(name.size() - kProxySuffix.size());
  return std::equal(tail.begin(), tail.end(), kProxySuffix.begin(), [](char a, char b) {
    return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
  });
}

// A proxy setting: "https_proxy", "ALL_PROXY" and the like.
bool IsProxyName(std::string_view name) { return name.size() > kProxySuffix.size() && EndsWithProxy(name); }

// A proxy setting whose address carries user information before an "@"
// ("http://name:password@host:port"): the caller's credentials. Any "@" in the value counts: a
// password written with "/", "?" or "#" in it is no less a password.
bool IsProxyWithCredentials(std::string_view name, std::string_view value) {
  return EndsWithProxy(name) && value.find('@') != std::string_view::npos;
}

// The session folder and bus of a user's own login session (/run/user/<uid> and its "bus" socket,
// both the user's): added to `environment` as XDG_RUNTIME_DIR and DBUS_SESSION_BUS_ADDRESS when
// there. Whether the bus is there.
bool UsersSession(uid_t uid, std::vector<std::string>& environment) {
  const std::string folder = "/run/user/" + std::to_string(uid);
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != uid) return false;
  environment.push_back("XDG_RUNTIME_DIR=" + folder);
  if (::lstat((folder + "/bus").c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != uid) return false;
  environment.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + folder + "/bus");
  return true;
}

}  // namespace

bool IsCallersSessionOrCredential(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR",
      "DBUS_SESSION_BUS_ADDRESS", "TMPDIR", "TMP", "TEMP",
      "KIVO_PROXY_USER", "KIVO_PROXY_PASSWORD", "KIVO_RELAUNCH_CREDENTIALS"};
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

std::vector<std::string> EnvironmentForAnotherUser(uid_t uid) {
  static constexpr std::string_view kNames[] = {"LANG", "LANGUAGE", "TZ", "TERM", "DISPLAY", "WAYLAND_DISPLAY"};
  std::vector<std::string> out;
  out.push_back(std::string("PATH=") + kAnotherUsersPath);
  for (char** variable = environ; variable != nullptr && *variable != nullptr; ++variable) {
    const std::string_view entry(*variable);
    const size_t equals = entry.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view name = entry.substr(0, equals);
    bool passed = std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames) ||
                  StartsWith(name, "LC_") || IsProxyName(name) ||
                  (StartsWith(name, "KIVO_") && !IsCallersSessionOrCredential(name));
    if (name == "XAUTHORITY") {
      // The user's own authority file only: root's is none of the user's business.
      struct stat st {};
      const std::string file(entry.substr(equals + 1));
      passed = !file.empty() && ::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == uid;
    }
    if (passed) out.emplace_back(entry);
  }
  return out;
}

AccountStart StartAsAccount(const ProgramAccount& account, bool usersSession) {
  AccountStart start;
  start.account = account;
  const std::optional<Login> login = LoginOf(account.uid);
  if (login) start.home = login->home;
  constexpr std::string_view kUsersOwn[] = {"HOME", "USER", "LOGNAME", "SHELL"};
  std::vector<std::string> callers;
  if (::geteuid() == 0 && account.uid != 0) {
    callers = EnvironmentForAnotherUser(account.uid);
  } else {
    for (char** variable = environ; variable != nullptr && *variable != nullptr; ++variable)
      callers.emplace_back(*variable);
  }
  for (const std::string& variable : callers) {
    const std::string_view entry(variable);
    const size_t equals = entry.find('=');
    const std::string_view name = entry.substr(0, equals);
    if (std::find(std::begin(kUsersOwn), std::end(kUsersOwn), name) != std::end(kUsersOwn)) continue;
    if (IsCallersSessionOrCredential(name)) continue;
    if (equals != std::string_view::npos && IsProxyWithCredentials(name, entry.substr(equals + 1))) continue;
    start.environment.emplace_back(entry);
  }
  if (login) {
    if (!login->home.empty()) start.environment.push_back("HOME=" + login->home);
    if (!login->name.empty()) {
      start.environment.push_back("USER=" + login->name);
      start.environment.push_back("LOGNAME=" + login->name);
    }
    if (!login->shell.empty()) start.environment.push_back("SHELL=" + login->shell);
  }
  if (usersSession) start.sessionBus = UsersSession(account.uid, start.environment);
  return start;
}

}  // namespace kivo::platform
