#pragma once
// What the download looks at before it uses, keeps or removes what stands at a name of its own.
#include <sys/stat.h>

#include <string>

#include "download_engine/RIRFileUtil.h"

namespace partial_file {

inline bool PathExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// A partial file may be used only when it is a regular file of this user (or of the console user
// the download's files go to) with a single name (no link planted at its name, no second name
// elsewhere).
inline bool IsOwnRegularFile(const std::string& path, bool toConsoleUser) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         rirUtilities::isDownloadOwner(st.st_uid, toConsoleUser) && st.st_nlink == 1;
}

}  // namespace partial_file
