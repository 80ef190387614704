#pragma once
// What a program that root starts as another user (the console user) gets besides that user's ids:
// that user's home folder as its working folder, and an environment of that user's in which root's
// own session, credentials and search path have no place. Every process of that user may read the
// environment of such a program. The start itself is the one program start (ProgramStart.h, with
// `account`).
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/ProgramStart.h"

namespace kivo::platform {

// The search path of a program that root starts as another user, in place of root's own.
inline constexpr const char* kAnotherUsersPath = "/usr/local/bin:/usr/bin:/bin";

// Whether an environment variable (by its name) belongs to the caller's own session (its XDG_*
// folders, its runtime folder and session bus, its temporary folder) or carries the caller's
// credentials (the proxy user and password, the relaunch credentials): nothing a program started
// as another user may get.
bool IsCallersSessionOrCredential(std::string_view name);

// What root passes on of its environment to a program it starts as another user (`uid`): only what
// is named here. PATH (kAnotherUsersPath); the locale (LANG, LANGUAGE, LC_*), TZ and TERM; the
// display (DISPLAY, WAYLAND_DISPLAY, and XAUTHORITY when it names a regular file of that user's);
// the proxy settings as they are (the caller removes their credentials); and this system's own
// KIVO_* settings but the credentials among them (IsCallersSessionOrCredential). The user's own
// HOME, USER, LOGNAME and the like are for the caller to add. "NAME=value" entries.
std::vector<std::string> EnvironmentForAnotherUser(uid_t uid);

// A start as another account: the account, its home folder and the program's environment.
struct AccountStart {
  ProgramAccount account;
  // The account's home folder from the passwd database (empty without an entry): the program's
  // working folder (ProgramLaunch::folder), which it starts in when it may enter it.
  std::string home;
  // "NAME=value" entries: the caller's environment (from root, only what EnvironmentForAnotherUser
  // passes on), but HOME, USER, LOGNAME and SHELL are the account's own from the passwd database
  // (none of them without an entry), and neither the caller's session and credentials
  // (IsCallersSessionOrCredential) nor a proxy setting whose address carries a user name or
  // password ("http://name:password@host") is passed on.
  std::vector<std::string> environment;
  // The environment names the account's own session folder and bus (StartAsAccount with
  // `usersSession`).
  bool sessionBus = false;
};

// What a program started as `account` gets. With `usersSession`, the account's own session folder
// and bus (/run/user/<uid> and its "bus" socket, both the account's) are named as XDG_RUNTIME_DIR and
// DBUS_SESSION_BUS_ADDRESS when it has them.
AccountStart StartAsAccount(const ProgramAccount& account, bool usersSession);

}  // namespace kivo::platform
