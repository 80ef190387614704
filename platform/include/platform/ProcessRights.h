#pragma once
// Whether this process runs with rights that another user lent it, from what the kernel holds about
// the process (never from a variable or a file a user can write):
//   - it was started set-user-id, set-group-id or with file capabilities (AT_SECURE);
//   - its real, effective and saved user ids, or group ids, differ;
//   - it runs as root while the user who logged in to its session is another user: the kernel keeps
//     the login user (/proc/self/loginuid) across sudo and pkexec, so a run through either, and the
//     elevated copy and helper tool they start, name the user who asked. A root run without a login
//     user (a service, a container, a root shell started outside a login) or whose login user is
//     root lends nothing; a root run whose login user cannot be read counts as lent.
// Such a run takes no setting meant for tests: what a test may shorten, it keeps as it is.
#include <sys/types.h>

#include <optional>

namespace kivo::platform {

struct ProcessRights {
  bool secureStart = false;  // AT_SECURE
  uid_t realUid = 0, effectiveUid = 0, savedUid = 0;
  gid_t realGid = 0, effectiveGid = 0, savedGid = 0;
  bool loginUidRead = false;       // /proc/self/loginuid could be read
  std::optional<uid_t> loginUid;   // nothing when the session has no login user
};

// This process's rights now.
ProcessRights CurrentProcessRights();

// Whether `rights` are lent (see above).
bool RunsWithLentRights(const ProcessRights& rights);

// The same, for this process now.
bool RunsWithLentRights();

}  // namespace kivo::platform
