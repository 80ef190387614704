#pragma once
// Small helpers shared by the FileUtils sources. Not part of the public interface.
#include <string>
#include <utility>
#include <vector>

namespace KivoUtils::fileutils_internal {

// Splits a path into the folder that holds its last component and that component, ignoring
// trailing '/'. "/a/b/" -> ("/a", "b"); "b" -> (".", "b"); "/" -> ("/", ""); "" -> (".", "").
std::pair<std::string, std::string> SplitLastComponent(const std::string& path);

// Collapses "//" and "/./", removes a trailing '/' (except for "/") and, in absolute paths,
// resolves ".." textually (".." of the root is the root). Relative paths keep their "..".
std::string NormalizeLexically(const std::string& path);

// The path as the kernel would reach it, for comparing with protected folders: links in the
// folders above the last component are resolved, the last component is not (unless it is "." or
// ".."). Relative paths are made absolute. Falls back to NormalizeLexically when the folders above
// cannot be resolved (then nothing at the path can be reached either).
std::string CanonicalizeParent(const std::string& path);

// Appends the names in the open folder (without "." and "..") to `names`; the descriptor stays open
// and unmoved. False, with errno set, when the folder cannot be read to its end.
bool ListFolderNames(int folder, std::vector<std::string>& names);

// Removes the entry `name` of the open folder `parent` with everything below it, without following
// a link at any level (a link is removed itself). Stops at the first error, with errno set.
bool RemoveEntry(int parent, const std::string& name);

}  // namespace KivoUtils::fileutils_internal
