#pragma once
// Gives a test machine-wide installer locks of its own: a new folder is named in KIVO_LOCK_FOLDER
// for the test's lifetime, so the locks it takes never meet a real installer's or another test's.
// The lock files in the folder are removed with it.
#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <initializer_list>
#include <string>

namespace kivo::test {

class PrivateLockFolder {
 public:
  PrivateLockFolder() {
    char folder[] = "/tmp/kivo-locks-XXXXXX";
    if (::mkdtemp(folder) != nullptr) {
      path_ = folder;
      ::setenv("KIVO_LOCK_FOLDER", path_.c_str(), 1);
    }
  }
  // The ids name the locks the test takes (kept for readers: every lock file goes with the folder).
  explicit PrivateLockFolder(std::initializer_list<int>) : PrivateLockFolder() {}
  ~PrivateLockFolder() {
    if (path_.empty()) return;
    if (DIR* dir = ::opendir(path_.c_str())) {
      while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") ::unlink((path_ + "/" + name).c_str());
      }
      ::closedir(dir);
    }
    ::unsetenv("KIVO_LOCK_FOLDER");
    ::rmdir(path_.c_str());
  }
  PrivateLockFolder(const PrivateLockFolder&) = delete;
  PrivateLockFolder& operator=(const PrivateLockFolder&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace kivo::test
