#pragma once
// Gives a test machine-wide installer locks of its own: a new folder is named in KIVO_LOCK_FOLDER
// for the test's lifetime, so the locks it takes never meet a real installer's or another test's.
// The semaphore sets keyed on the folder are removed with it.
#include <stdlib.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

#include <initializer_list>
#include <vector>
#include <string>

namespace kivo::test {

class PrivateLockFolder {
 public:
  explicit PrivateLockFolder(std::initializer_list<int> ids) : ids_(ids) {
    char folder[] = "/tmp/kivo-locks-XXXXXX";
    if (::mkdtemp(folder) != nullptr) {
      path_ = folder;
      ::setenv("KIVO_LOCK_FOLDER", path_.c_str(), 1);
    }
  }
  ~PrivateLockFolder() {
    if (path_.empty()) return;
    for (int id : ids_) {
      const key_t key = ::ftok(path_.c_str(), id);
      const int set = key == -1 ? -1 : ::semget(key, 0, 0);
      if (set != -1) ::semctl(set, 0, IPC_RMID);
    }
    ::unsetenv("KIVO_LOCK_FOLDER");
    ::rmdir(path_.c_str());
  }
  PrivateLockFolder(const PrivateLockFolder&) = delete;
  PrivateLockFolder& operator=(const PrivateLockFolder&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::vector<int> ids_;
  std::string path_;
};

}  // namespace kivo::test
