#pragma once
// The run's page folder in the temporary folder ("<temporary folder>/<GUID>", made by
// ViewMediatorBase::getTempResourcesPath) and the removal of page folders whose run has ended: a run
// that was killed leaves its folder (the page, its settings, the dictionary) behind, and a later run
// removes it.
//
// A run marks its page folder as its own with the file kPageFolderMarker inside it: it creates the
// file, takes an exclusive lock (flock) on it, then writes its process id into it, and holds the
// lock for as long as it lives. The kernel drops the lock with the process, however it ended, and
// a process that took over a dead run's number holds no lock: a marker that names a process and
// whose lock is free belongs to a run that is gone.
#include <cstddef>
#include <string>

namespace ui_internal {

inline constexpr const char* kPageFolderMarker = ".kivo-page-run";
// The largest marker read: a process id and a line feed.
inline constexpr size_t kMaxPageFolderMarkerBytes = 32;
// The deepest level below a page folder that the removal enters; a deeper tree is left as it is.
inline constexpr int kMaxPageFolderDepth = 16;

// Marks `folder`, a private folder this process has just made, as this run's page folder: the
// folder (opened without following a link) must be this user's; it becomes mode 0700, and its marker
// is created exclusively (0600, no link followed), locked, and given the process id. Returns the
// descriptor that holds the lock (close-on-exec, so no program the run starts keeps it), or -1 when
// the folder or its marker cannot be used.
int MarkPageFolder(const std::string& folder);

// Removes from `temporaryFolder` every page folder whose run has ended; returns how many it removed.
// Only a folder that is provably one is touched: its name is a GUID as the installer writes them,
// it is a real folder (not a link) of this process's user with mode 0700, and its marker is a
// regular file of this user with one name, holding a process id and a line feed, that nobody holds
// a lock on. Everything else (another user's folder, a link, a live run's folder, a folder without a
// marker or with an empty one, which a starting run has not locked yet) is left alone. The removal
// goes through descriptors (openat, unlinkat), never follows a link, and keeps the marker locked
// until the folder is gone, so that two runs never remove the same folder together. It never leaves
// the page folder's mount: a tree mounted inside the folder (only root can mount there) is neither
// entered nor emptied, its mount point stays (and with it the folder), and a page folder that is
// itself a mount point is left whole.
size_t RemoveEndedPageFolders(const std::string& temporaryFolder);

}  // namespace ui_internal
