#pragma once
// Small file helpers of the installed-products database code.
#include <string>

namespace PIMWrapper::files {

// Whether an item exists at the path (links followed, so a dangling link does not exist).
bool PathExists(const std::string& path);
// Joins one component to a path with exactly one '/'; false (path unchanged) when either is empty.
bool AppendPath(std::string& path, const std::string& component);
// Creates the folder and its missing parents; true when the folder exists afterwards.
bool CreateDirectoryAtPath(const std::string& path);
// True when nothing exists at the path afterwards.
bool DeleteFileAtPath(const std::string& path);
// SQLite makes its commits durable itself; nothing further is needed. Always true.
bool FlushFileBuffers(const std::string& path);

}  // namespace PIMWrapper::files
