#pragma once
// Watches a folder while a download writes into it: the largest size that any regular file below
// it (links are not followed) was seen to have, looked at about every millisecond until stop().
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

namespace kivo::test {

class PeakFileSize {
 public:
  explicit PeakFileSize(std::string folder) : folder_(std::move(folder)) {
    thread_ = std::thread([this] {
      while (!stopping_.load()) {
        scan(folder_, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      scan(folder_, 0);
    });
  }
  ~PeakFileSize() { stop(); }
  PeakFileSize(const PeakFileSize&) = delete;
  PeakFileSize& operator=(const PeakFileSize&) = delete;

  // Ends the watch; the largest size seen.
  uint64_t stop() {
    stopping_.store(true);
    if (thread_.joinable()) thread_.join();
    return peak_.load();
  }

 private:
  void scan(const std::string& folder, int depth) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return;
    while (dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      const std::string path = folder + "/" + name;
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode) && depth < 4) {
        scan(path, depth + 1);
      } else if (S_ISREG(st.st_mode)) {
        uint64_t seen = peak_.load();
        const auto size = static_cast<uint64_t>(st.st_size);
        while (size > seen && !peak_.compare_exchange_weak(seen, size)) {
        }
      }
    }
    ::closedir(dir);
  }

  std::string folder_;
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> peak_{0};
  std::thread thread_;
};

}  // namespace kivo::test
