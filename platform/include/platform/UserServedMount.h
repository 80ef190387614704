#pragma once
// Filesystems that a user's process serves (FUSE). Every request that reaches such a filesystem
// (a name looked up, an attribute asked for, a file opened or read) waits for whoever runs its
// server, which may answer late, wrongly or never; so a process with root's rights that must never
// wait on another user looks at an item first without asking its filesystem anything, and asks a
// filesystem only once it knows the kernel serves it.
//
// LookWithoutAsking tells what an item is and which mount it lies on from what the kernel already
// holds (statx with AT_STATX_DONT_SYNC, no link followed, no automount): a name looked up in a
// folder goes to that folder's filesystem, and reaching the root of a mount on it asks the mounted
// one nothing. ServerOfMount then tells who serves that mount, from its filesystem type in the
// calling thread's mount table (/proc/thread-self/mountinfo).
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace kivo::platform {

// Looks at the item `name` in the folder open at `folder` (an empty name: the open item itself,
// which may be opened with O_PATH) without following a link in its name, without triggering an
// automount and without asking its filesystem: `st` receives its type and mode, owner, size, device,
// inode and link count as the kernel holds them, `mountId` the id of the mount it lies on (as the
// first field of /proc/self/mountinfo gives it). False (errno set) when it cannot be looked at.
bool LookWithoutAsking(int folder, const std::string& name, struct stat& st, uint64_t& mountId);

enum class MountServer {
  Kernel,       // served by the kernel: its requests never wait on a process
  UserProcess,  // FUSE ("fuse", "fuseblk", with or without a subtype): a process answers its requests
  Unknown,      // not told: no line, or more than one, of this process's mount table names it
};

// Who serves the mount `mountId` of this process's view: the filesystem type of the one line of
// `mountInfoText` (the text of /proc/self/mountinfo) whose first field is that id. Lines are split
// at blanks, which the kernel escapes in every field a user can shape (mount points, sources,
// subtypes); a line that a mount's options could forge would name an id twice, which tells nothing.
MountServer ServerOfMountIn(std::string_view mountInfoText, uint64_t mountId);

// As ServerOfMountIn, for the calling thread's mount table now (SystemFactsOverride::mountInfoText
// when a test sets it). Unknown when the table cannot be read.
MountServer ServerOfMount(uint64_t mountId);

}  // namespace kivo::platform
