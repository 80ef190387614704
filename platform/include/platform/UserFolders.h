#pragma once
// Folders that the installer makes in the console user's home folder.
//
// An elevated copy runs as root on behalf of the console user. What it creates in that user's home
// must belong to the user (else the user can no longer open their own Library or append to their
// own logs), and a link the user planted below the home folder must never lead root elsewhere. So
// the chain is walked one level at a time from the home folder, each level opened relative to the
// one before with O_NOFOLLOW, and each folder made on the way is given to the console user before
// the walk descends into it.
#include <sys/types.h>

#include <optional>
#include <string>

#include "platform/ConsoleUser.h"

namespace kivo::platform {

// The console user when this process runs as root on behalf of another user (the owner that what
// root creates in that user's home must get); nothing otherwise.
std::optional<ConsoleUser> ConsoleUserServedByRoot();

// Whether this process runs as root for a console user it cannot name: an elevation asked for by a
// user id (or name) that the user database does not know. The display it holds is then someone's
// it cannot tell: root starts no program of the desktop there, neither as itself nor as a user.
bool RootForAnUnknownUser();

// Gives an open file or folder to the console user when this process runs as root on behalf of
// another user; nothing otherwise. False only when the change was due and failed.
bool GiveToConsoleUser(int fd);

// Creates the folders of `relative` (names separated by '/') below the folder `home`. `home` itself
// is opened as given and must exist; below it every level is opened without following links: a
// link anywhere in the chain fails the call (ELOOP) and nothing is created through it; anything
// else that is not a folder fails it too (ENOTDIR). Every folder created gets exactly `mode` and,
// when root works for another user, that user's user and group ids. Existing folders are used as
// they are. Empty, "." and ".." names are refused (EINVAL). True when the whole chain is folders
// afterwards; otherwise false with errno set.
bool MakeUserFolders(const std::string& home, const std::string& relative, mode_t mode);

// The same for an absolute path that lies below `home` (the part below `home` is created).
// A path outside `home` fails with EINVAL; `home` itself is accepted when it exists.
bool MakeUserFolderPath(const std::string& home, const std::string& path, mode_t mode);

// MakeUserFolders and MakeUserFolderPath that hand back the last folder of the walk, opened
// (O_RDONLY | O_DIRECTORY | O_CLOEXEC) from the descriptor of the folder above it: the caller works
// in the very folder that was checked, never re-opens it by its path, and closes it. -1 with errno
// set on failure.
int OpenUserFolders(const std::string& home, const std::string& relative, mode_t mode);
int OpenUserFolderPath(const std::string& home, const std::string& path, mode_t mode);

// OpenUserFolderPath for a folder that root works in on the console user's behalf: a folder below
// `home` that belongs neither to this process's user nor to the console user also fails the walk
// (EPERM), so nobody else can change what lies in the folder handed back.
int OpenOwnUserFolderPath(const std::string& home, const std::string& path, mode_t mode);

}  // namespace kivo::platform
