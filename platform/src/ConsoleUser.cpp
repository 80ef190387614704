#include "platform/ConsoleUser.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "platform/Settings.h"

namespace kivo::platform {
namespace {

std::mutex gMutex;
std::optional<std::optional<ConsoleUser>> gOverride;

std::optional<ConsoleUser> FromPasswd(const passwd* pw) {
  if (pw == nullptr) return std::nullopt;
  ConsoleUser u;
  u.name = pw->pw_name ? pw->pw_name : "";
  u.uid = pw->pw_uid;
  u.gid = pw->pw_gid;
  u.home = pw->pw_dir ? pw->pw_dir : "";
  return u;
}

template <typename Fn>
std::optional<ConsoleUser> WithPasswdBuffer(Fn&& fn) {
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 4096);
  for (int attempt = 0; attempt < 6; ++attempt) {
    passwd pwd{};
    passwd* result = nullptr;
    int rc = fn(&pwd, buf.data(), buf.size(), &result);
    if (rc == ERANGE) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0) return std::nullopt;
    return FromPasswd(result);
  }
  return std::nullopt;
}

std::optional<uid_t> ParseUid(const char* text) {
  if (text == nullptr || *text == '\0') return std::nullopt;
  char* end = nullptr;
  errno = 0;
  unsigned long v = std::strtoul(text, &end, 10);
  if (errno != 0 || *end != '\0') return std::nullopt;
  return static_cast<uid_t>(v);
}

std::optional<ConsoleUser> ApplyHomeSetting(std::optional<ConsoleUser> user) {
  if (!user) return user;
  const Settings s = GetSettings();
  if (!s.homeFolder.empty()) user->home = s.homeFolder;
  return user;
}

}  // namespace

std::optional<ConsoleUser> LookupUser(uid_t uid) {
  return WithPasswdBuffer([uid](passwd* p, char* b, size_t n, passwd** r) {
    return getpwuid_r(uid, p, b, n, r);
  });
}

std::optional<ConsoleUser> LookupUser(const std::string& name) {
  return WithPasswdBuffer([&name](passwd* p, char* b, size_t n, passwd** r) {
    return getpwnam_r(name.c_str(), p, b, n, r);
  });
}

std::vector<gid_t> GroupsOfUser(const ConsoleUser& user) {
  if (!user.name.empty()) {
    std::vector<gid_t> groups(32);
    for (int attempt = 0; attempt < 8; ++attempt) {
      int count = static_cast<int>(groups.size());
      if (getgrouplist(user.name.c_str(), user.gid, groups.data(), &count) != -1) {
        groups.resize(static_cast<size_t>(count));
        return groups;
      }
      groups.resize(count > static_cast<int>(groups.size()) ? static_cast<size_t>(count) : groups.size() * 2);
    }
  }
  return {user.gid};
}

void SetConsoleUserOverride(std::optional<std::optional<ConsoleUser>> user) {
  std::lock_guard<std::mutex> lock(gMutex);
  gOverride = std::move(user);
}

std::optional<ConsoleUser> GetConsoleUser() {
  {
    std::lock_guard<std::mutex> lock(gMutex);
    if (gOverride) return ApplyHomeSetting(*gOverride);
  }
  if (const char* name = std::getenv("KIVO_CONSOLE_USER"); name && *name) {
    return ApplyHomeSetting(LookupUser(std::string(name)));
  }
  uid_t uid = getuid();
  if (uid == 0) {
    if (auto asked = ParseUid(std::getenv("PKEXEC_UID"))) {
      uid = *asked;
    } else if (auto sudo = ParseUid(std::getenv("SUDO_UID"))) {
      uid = *sudo;
    }
  }
  return ApplyHomeSetting(LookupUser(uid));
}

std::optional<std::string> HomeFolderForUser(const std::string& userName) {
  auto console = GetConsoleUser();
  if (console && console->name == userName) return console->home;
  auto user = LookupUser(userName);
  if (!user) return std::nullopt;
  return user->home;
}

}  // namespace kivo::platform
