#pragma once
// Reaching files and folders without asking a filesystem that a user's process serves (FUSE) for
// anything: what a process with root's rights uses to read what another user may have put where it
// reads (an installer's media, an installer bundle), so that it never waits on that user's server.
//
// An item is opened as a path first (O_PATH, without following a link: its folder's filesystem
// looks the name up, and reaching the root of a mount asks the mounted filesystem nothing), looked
// at through that descriptor without asking (LookWithoutAsking), and opened for reading only once
// the kernel is known to serve its mount (ServerOfMount): a folder through its "." and a regular
// file through the descriptor itself ("/proc/self/fd/N"), so that what is read is what was judged.
// Nothing else is opened for reading: never a device (O_NOCTTY all the same), never a FIFO
// (O_NONBLOCK). A filesystem whose server cannot be told counts as a user's.
#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/UniqueFd.h"
#include "platform/UserServedMount.h"

namespace kivo::platform {

// Links followed on the way to a folder, as a path lookup allows.
constexpr int kMaxLinksFollowed = 40;

class ReachWithoutAsking {
 public:
  enum class Opened { Yes, Missing, Refused };

  // Whether the items of the mount `mount`, where an item was looked at as `st`, may be asked for
  // anything: the kernel serves it. False, with `why` naming `where`, when a user's process serves
  // it or who does cannot be told. Who serves a mount is read once per mount and device: the kernel
  // gives a mount's number to the next mount once it is gone, and that mount has another device.
  bool mayAsk(uint64_t mount, const struct stat& st, const std::string& where, std::string& why);

  // The item (its `where`) whose filesystem mayAsk refused last, a user's or one whose server cannot
  // be told: empty while it refused none. What a caller tells its user when that was why it stopped.
  const std::string& refused() const { return refused_; }

  // Opens the item `name` of the folder open at `folder` (which may be open as a path) as a path,
  // without following a link; `st` receives what it is. Missing when nothing can be opened there;
  // Refused (with `why`, naming `where`) when it cannot be looked at or its mount may not be asked.
  Opened openPath(int folder, const std::string& name, const std::string& where, UniqueFd& item, struct stat& st,
                  std::string& why);

  // Opens the item open as a path at `item` (judged by openPath as `st`) for reading, when it is a
  // folder (`folder`) or a regular file (else). -1 when it is of another kind or is no longer that item.
  static int openForReading(const UniqueFd& item, const struct stat& st, bool folder);

  // Opens the item `name` of the folder open at `from` for reading when it is still the folder or
  // regular file (`folder` says which) `listed` was looked at as (its device and inode). -1, with
  // `why` set when its mount may not be asked, when not.
  int openListed(int from, const std::string& name, const std::string& where, const struct stat& listed, bool folder,
                 std::string& why);

 private:
  std::map<std::pair<uint64_t, dev_t>, MountServer> servers_;
  std::string refused_;
};

// A folder on the way to an item, open as a path and judged by a ReachWithoutAsking.
struct ReachedFolder {
  UniqueFd fd;
  std::string path;  // absolute, links resolved
  struct stat st;    // as it was looked at
};

// Reaches the folder `path` (absolute) from "/" one folder at a time through `reach`, filling
// `chain` with every folder from "/" down to it. With `followLinks`, links on the way are followed
// (at most kMaxLinksFollowed), "." and ".." resolved as a path lookup resolves them (".." of a
// folder reached through a link is the folder above the link's target); without, a link on the way
// is as nothing there. Missing when a part of the way is not there or is no folder; Refused, with
// `why`, when a folder on the way may not be asked.
ReachWithoutAsking::Opened ReachFolder(const std::string& path, ReachWithoutAsking& reach,
                                       std::vector<ReachedFolder>& chain, std::string& why, bool followLinks = true);

}  // namespace kivo::platform
