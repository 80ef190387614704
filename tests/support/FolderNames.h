#pragma once
// The names in a folder, sorted (without "." and ".."); none when it cannot be read.
#include <dirent.h>

#include <algorithm>
#include <string>
#include <vector>

namespace kivo::test {

inline std::vector<std::string> FolderNames(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace kivo::test
