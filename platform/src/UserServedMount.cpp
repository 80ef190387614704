/*
 * Tells whether a mount is served by a user process (FUSE) or by the kernel. LookWithoutAsking
 * yields a file's attributes and mount id, and that id is then looked up in the mount table, taken
 * from the override if one is set. An unreadable table, or an id that is missing or listed twice,
 * gives Unknown.
 */
#include "platform/UserServedMount.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <optional>

#include "platform/SystemFacts.h"
#include "platform/UniqueFd.h"

namespace kivo::platform {
namespace {

// The largest mount table read: far more than any machine's, and a bound on memory all the same.
constexpr size_t kMaxMountInfoBytes = 16u << 20;

// The mount table of the calling thread's view (a thread may have a mount namespace of its own).
std::optional<std::string> ReadMountInfo() {
  const UniqueFd fd(::open("/proc/thread-self/mountinfo", O_RDONLY | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  std::string text;
  char block[65536];
  while (true) {
    const ssize_t n = ::read(fd.get(), block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    // An oversized table is refused, not cut, since a cut one could lack the mount sought.
    if (text.size() + static_cast<size_t>(n) > kMaxMountInfoBytes) return std::nullopt;
    text.append(block, static_cast<size_t>(n));
  }
}

// Matches a base type alone or with a subtype: "fuse.sshfs" passes, "fusectl" does not, because a
// "c" and no dot follows "fuse".
bool IsUserServedType(const std::string& type) {
  for (const std::string_view base : {"fuse", "fuseblk"}) {
    if (type == base || (type.size() > base.size() && type.compare(0, base.size(), base) == 0 &&
                         type[base.size()] == '.')) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool LookWithoutAsking(int folder, const std::string& name, struct stat& st, uint64_t& mountId) {
  struct statx look {};
  // AT_STATX_DONT_SYNC accepts cached attributes, which may be out of date. An empty name means
  // the descriptor `folder` itself.
  const int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | AT_STATX_DONT_SYNC | (name.empty() ? AT_EMPTY_PATH : 0);
  if (::statx(folder, name.c_str(), flags, STATX_BASIC_STATS | STATX_MNT_ID, &look) != 0) return false;
  // statx can succeed without filling everything asked for; the mask tells what is valid.
  if ((look.stx_mask & STATX_MNT_ID) == 0 || (look.stx_mask & STATX_TYPE) == 0) {
    errno = ENOTSUP;
    return false;
  }
  // Fields not copied below, such as the times, stay zero.
  st = {};
  st.st_mode = look.stx_mode;
  st.st_uid = look.stx_uid;
  st.st_gid = look.stx_gid;
  st.st_size = static_cast<off_t>(look.stx_size);
  st.st_dev = makedev(look.stx_dev_major, look.stx_dev_minor);
  st.st_ino = static_cast<ino_t>(look.stx_ino);
  st.st_nlink = look.stx_nlink;
  mountId = look.stx_mnt_id;
  return true;
}

MountServer ServerOfMountIn(std::string_view mountInfoText, uint64_t mountId) {
  const MountedVolume* found = nullptr;
  const std::vector<MountedVolume> volumes = ParseMountInfo(mountInfoText);
  for (const MountedVolume& volume : volumes) {
    // Negative ids are dropped before the cast, which would turn them into huge numbers.
    if (volume.mountId < 0 || static_cast<uint64_t>(volume.mountId) != mountId) continue;
    if (found != nullptr) return MountServer::Unknown;
    found = &volume;
  }
  if (found == nullptr) return MountServer::Unknown;
  return IsUserServedType(found->fileSystemType) ? MountServer::UserProcess : MountServer::Kernel;
}

MountServer ServerOfMount(uint64_t mountId) {
  const SystemFactsOverride override = GetSystemFactsOverride();
  if (override.mountInfoText) return ServerOfMountIn(*override.mountInfoText, mountId);
  const std::optional<std::string> text = ReadMountInfo();
  return text ? ServerOfMountIn(*text, mountId) : MountServer::Unknown;
}

}  // namespace kivo::platform
