/*
 * Takes a snapshot of the process's user ids, group ids, secure-start flag and login uid, and
 * tells from it whether the process holds rights that were lent to it. CurrentProcessRights
 * gathers the values, and RunsWithLentRights decides from those values alone, so one snapshot
 * gives one answer however often it is asked.
 */
#include "platform/ProcessRights.h"

#include <fcntl.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/UniqueFd.h"

namespace kivo::platform {
namespace {

// The kernel's value for a session without a login user.
constexpr uint32_t kNoLoginUid = 4294967295u;

// /proc/self/loginuid: decimal digits, at most one line feed.
bool ReadLoginUid(std::optional<uid_t>& uid) {
  const UniqueFd fd(::open("/proc/self/loginuid", O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return false;
  char text[16];
  ssize_t n;
  do {
    n = ::read(fd.get(), text, sizeof text);
  } while (n < 0 && errno == EINTR);
  // A read that fills all 16 bytes is refused, as more may follow; the longest valid text, ten
  // digits and a line feed, takes 11.
  if (n <= 0 || n == static_cast<ssize_t>(sizeof text)) return false;
  if (text[n - 1] == '\n') --n;
  if (n == 0) return false;
  uint64_t value = 0;
  for (ssize_t i = 0; i < n; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + static_cast<uint64_t>(text[i] - '0');
    // Checked after each digit, so the next multiplication by ten cannot overflow 64 bits.
    if (value > kNoLoginUid) return false;
  }
  if (value == kNoLoginUid) {
    uid.reset();
  } else {
    uid = static_cast<uid_t>(value);
  }
  return true;
}

}  // namespace

ProcessRights CurrentProcessRights() {
  ProcessRights rights;
  rights.secureStart = ::getauxval(AT_SECURE) != 0;
  if (::getresuid(&rights.realUid, &rights.effectiveUid, &rights.savedUid) != 0) {
    rights.realUid = ::getuid();
    rights.effectiveUid = rights.savedUid = ::geteuid();
  }
  if (::getresgid(&rights.realGid, &rights.effectiveGid, &rights.savedGid) != 0) {
    rights.realGid = ::getgid();
    rights.effectiveGid = rights.savedGid = ::getegid();
  }
  rights.loginUidRead = ReadLoginUid(rights.loginUid);
  return rights;
}

bool RunsWithLentRights(const ProcessRights& rights) {
  if (rights.secureStart) return true;
  if (rights.realUid != rights.effectiveUid || rights.savedUid != rights.effectiveUid) return true;
  if (rights.realGid != rights.effectiveGid || rights.savedGid != rights.effectiveGid) return true;
  if (rights.effectiveUid != 0) return false;
  // Only root with matching ids gets here. A login uid of 1000 means lent rights, none or 0 does
  // not, and one that could not be read counts as lent.
  if (!rights.loginUidRead) return true;
  return rights.loginUid.has_value() && *rights.loginUid != 0;
}

bool RunsWithLentRights() { return RunsWithLentRights(CurrentProcessRights()); }

}  // namespace kivo::platform
