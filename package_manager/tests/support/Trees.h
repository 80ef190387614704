#pragma once
// Folder trees as maps, for comparing an extraction with what it should hold: each path below the
// root maps to "file:" + size and CRC, "link:" + target or "folder".
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

namespace kivo::test {

// A file's content as a tree shows it: its size and CRC-32.
inline std::string FileText(const std::string& content) {
  char crc[16];
  snprintf(crc, sizeof crc, "%08lx",
           ::crc32(0, reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(content.size())));
  return "file:" + std::to_string(content.size()) + ":" + crc;
}

inline void AddTree(const std::string& root, const std::string& relative, std::map<std::string, std::string>& out) {
  DIR* folder = ::opendir((root + relative).c_str());
  if (folder == nullptr) return;
  while (const dirent* entry = ::readdir(folder)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string rel = relative + "/" + name, path = root + rel;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      char target[4096];
      const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
      out[rel] = "link:" + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
    } else if (S_ISDIR(st.st_mode)) {
      out[rel] = "folder";
      AddTree(root, rel, out);
    } else {
      std::ifstream in(path, std::ios::binary);
      out[rel] = FileText(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
    }
  }
  ::closedir(folder);
}

inline std::map<std::string, std::string> TreeOf(const std::string& root) {
  std::map<std::string, std::string> out;
  AddTree(root, "", out);
  return out;
}

inline bool WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  return static_cast<bool>(out);
}

}  // namespace kivo::test
