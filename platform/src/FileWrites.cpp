#include "platform/FileWrites.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <utility>

namespace kivo::platform {

namespace {

struct Fault {
  std::mutex mutex;
  int error = 0;
  uint64_t allowed = 0;
  uint64_t failed = 0;
  std::string path;  // empty: every file
};

// Checked on every write without a lock; the fault's state is read under its mutex.
std::atomic<bool> gFaultActive{false};

Fault& TheFault() {
  static Fault* fault = new Fault();  // lives as long as the process: writes may come from any thread
  return *fault;
}

// Whether the fault is for the file open at `fd`.
bool Concerns(const Fault& fault, int fd) {
  if (fault.path.empty()) return true;
  struct stat written {}, named {};
  return ::fstat(fd, &written) == 0 && ::stat(fault.path.c_str(), &named) == 0 && written.st_dev == named.st_dev &&
         written.st_ino == named.st_ino;
}

// The watch of ScopedWriteWatch; checked on every write without a lock.
std::atomic<bool> gWatchActive{false};

struct Watch {
  std::mutex mutex;
  std::function<void(int)> call;
};

Watch& TheWatch() {
  static Watch* watch = new Watch();  // lives as long as the process, as the fault does
  return *watch;
}

void Watched(int fd) {
  Watch& watch = TheWatch();
  std::lock_guard<std::mutex> lock(watch.mutex);
  if (watch.call) watch.call(fd);
}

// How many of `size` bytes written to `fd` the fault lets through; -1 with errno set when none.
ssize_t Allowance(int fd, size_t size) {
  Fault& fault = TheFault();
  std::lock_guard<std::mutex> lock(fault.mutex);
  if (fault.error == 0 || !Concerns(fault, fd)) return static_cast<ssize_t>(size);
  if (size == 0) return 0;
  if (fault.allowed == 0) {
    ++fault.failed;
    errno = fault.error;
    return -1;
  }
  const uint64_t n = size < fault.allowed ? size : fault.allowed;
  fault.allowed -= n;
  return static_cast<ssize_t>(n);
}

}  // namespace

ssize_t WriteToFile(int fd, const void* data, size_t size) {
  if (gWatchActive.load(std::memory_order_acquire)) Watched(fd);
  if (gFaultActive.load(std::memory_order_acquire)) {
    const ssize_t allowed = Allowance(fd, size);
    if (allowed < 0) return -1;
    size = static_cast<size_t>(allowed);
  }
  return ::write(fd, data, size);
}

ssize_t WriteToFileAt(int fd, const void* data, size_t size, off_t offset) {
  if (gWatchActive.load(std::memory_order_acquire)) Watched(fd);
  if (gFaultActive.load(std::memory_order_acquire)) {
    const ssize_t allowed = Allowance(fd, size);
    if (allowed < 0) return -1;
    size = static_cast<size_t>(allowed);
  }
  return ::pwrite(fd, data, size, offset);
}

bool IsDiskFullError(int error) { return error == ENOSPC || error == EDQUOT; }

ScopedWriteFault::ScopedWriteFault(int error, uint64_t allowedBytes) : ScopedWriteFault(error, allowedBytes, "") {}

ScopedWriteFault::ScopedWriteFault(int error, uint64_t allowedBytes, const std::string& path) {
  Fault& fault = TheFault();
  {
    std::lock_guard<std::mutex> lock(fault.mutex);
    fault.error = error;
    fault.allowed = allowedBytes;
    fault.failed = 0;
    fault.path = path;
  }
  gFaultActive.store(error != 0, std::memory_order_release);
}

ScopedWriteFault::~ScopedWriteFault() {
  gFaultActive.store(false, std::memory_order_release);
  Fault& fault = TheFault();
  std::lock_guard<std::mutex> lock(fault.mutex);
  fault.error = 0;
  fault.allowed = 0;
  fault.path.clear();
}

ScopedWriteWatch::ScopedWriteWatch(std::function<void(int fd)> watch) {
  Watch& w = TheWatch();
  {
    std::lock_guard<std::mutex> lock(w.mutex);
    w.call = std::move(watch);
  }
  gWatchActive.store(true, std::memory_order_release);
}

ScopedWriteWatch::~ScopedWriteWatch() {
  gWatchActive.store(false, std::memory_order_release);
  Watch& w = TheWatch();
  std::lock_guard<std::mutex> lock(w.mutex);
  w.call = nullptr;
}

uint64_t ScopedWriteFault::failedWrites() const {
  Fault& fault = TheFault();
  std::lock_guard<std::mutex> lock(fault.mutex);
  return fault.failed;
}

}  // namespace kivo::platform
