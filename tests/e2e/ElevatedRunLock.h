#pragma once
// Runs for an unprivileged console user hand their elevated helper copy only the allow-listed
// environment, so the helper's installer locks are that user's, not the test's private lock folder:
// two such runs at once would meet there. Tests that make such a run hold this lock (a file lock in
// the build folder) for the run, so that the suite runs them one after the other.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

namespace e2e {

class ElevatedRunLock {
 public:
  ElevatedRunLock() {
    const std::string path = std::string(KIVO_BINARY_DIR) + "/e2e-elevated-runs.lock";
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) return;
    // Bounded: a run that holds it longer than this has already failed its own time limit.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(6);
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() > deadline) {
        ::close(fd_);
        fd_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    held_ = true;
  }
  ~ElevatedRunLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  ElevatedRunLock(const ElevatedRunLock&) = delete;
  ElevatedRunLock& operator=(const ElevatedRunLock&) = delete;

  bool held() const { return held_; }

 private:
  int fd_ = -1;
  bool held_ = false;
};

}  // namespace e2e
