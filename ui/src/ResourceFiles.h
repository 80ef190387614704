#pragma once
// File helpers of the mediators' resource preparation: names and relative paths checked before a
// path is built from them, link checks below a folder, rights set through descriptors, and the
// run's private temporary folder.
#include <string>

namespace ui_internal {

// One folder or file name: not empty, not "." or "..", no '/', no control character.
bool IsPlainName(const std::string& name);
// A relative path of plain names ("products/KSKT/icon.png"): not empty, not absolute, no "..".
bool IsSafeRelativePath(const std::string& path);
// base joined with the component; empty when base or component is empty.
std::string Join(const std::string& base, const std::string& component);
// True when `path` is `base` or lies below it (by text).
bool IsBelow(const std::string& base, const std::string& path);
// True when no existing component of `path` after `base` is a symbolic link (components that do
// not exist end the check). `path` must lie below `base`.
bool HasNoLinkBelow(const std::string& base, const std::string& path);
// True when `path` lies below `base` (or is it) and every existing level from `base` down may be
// used by this process as its own: no link, and every folder owned by this process's user or root
// and writable by neither group nor others (nobody else can change what lies in it). An item that
// is not a folder may only be the last level, and only one of this process's user or root (its
// owner could change it at any time); components that do not exist end the check.
bool HasOnlyOwnFoldersBelow(const std::string& base, const std::string& path);
// Makes the missing folders of `path` from `base` down (mode 0755, less the creation mask), checking
// each level as HasOnlyOwnFoldersBelow does before anything is made in it. `base`'s own parent
// must exist. True when every level is then there and passes.
bool MakeOwnFoldersBelow(const std::string& base, const std::string& path);
// True when a real folder (not a link) exists at the path.
bool IsRealFolder(const std::string& path);
// Folders 0755 and regular files 0644, the item itself and, with recursive, everything below it;
// links and other items are left as they are and never followed, and an item of another owner than
// this process's user or root is neither changed nor entered (and fails the call). True when the
// item exists and every change succeeded.
bool SetTreeRights(const std::string& path, bool recursive);
// The folder `base` (opened without following a link) as SetTreeRights without recursive, then its
// entry `name`, reached through that opened folder, with everything below it.
bool SetTreeRightsBelow(const std::string& base, const std::string& name);
// mkdir with mode 0700, failing when anything exists at the path; then checks that a folder of this
// user with no access for others is there.
bool MakePrivateFolder(const std::string& path);

}  // namespace ui_internal
