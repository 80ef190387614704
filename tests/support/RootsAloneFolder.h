#pragma once
// A new folder of root's in /var/cache (mode 0755), whose every folder up to "/" is root's alone, for
// tests run as root that need one: root's private copies of other vendors' media are made only
// below such folders. A test that uses it leaves the machine's own folders (/var/cache/kivo) alone.
// Removed with everything in it at the end.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace kivo::test {

class RootsAloneFolder {
 public:
  // Empty path() when it cannot be made (a process that is not root cannot).
  RootsAloneFolder() {
    char folder[] = "/var/cache/kivo-test-XXXXXX";
    if (::geteuid() == 0 && ::mkdtemp(folder) != nullptr && ::chmod(folder, 0755) == 0) path_ = folder;
  }
  ~RootsAloneFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  RootsAloneFolder(const RootsAloneFolder&) = delete;
  RootsAloneFolder& operator=(const RootsAloneFolder&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace kivo::test
