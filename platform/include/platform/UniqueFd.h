#pragma once
// An owning file descriptor: the one it holds is closed when it is replaced or goes out of scope.
#include <unistd.h>

#include <utility>

namespace kivo::platform {

// Holds one descriptor (or none: -1) and closes it on destruction. It moves, never copies.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it; holds none afterwards.
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held (if any) and holds `fd` instead. False when that close reports an
  // error; the descriptor is given up either way.
  bool reset(int fd = -1) {
    const int old = std::exchange(fd_, fd);
    return old < 0 || ::close(old) == 0;
  }
  // Closes now; false when the close reports an error (a write that did not reach the file).
  bool close() { return reset(); }

 private:
  int fd_ = -1;
};

}  // namespace kivo::platform
