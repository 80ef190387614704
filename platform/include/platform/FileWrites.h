#pragma once
// The writes of downloaded and extracted files go through here: one place where a test makes the
// disk full (or a write fail in another way) without filling a real disk. Outside a test both
// calls are write(2) and pwrite(2) as they are.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace kivo::platform {

ssize_t WriteToFile(int fd, const void* data, size_t size);
ssize_t WriteToFileAt(int fd, const void* data, size_t size, off_t offset);

// True for the error numbers of a full disk: no space left, or the user's quota used up.
bool IsDiskFullError(int error);

// Tests: while it lives, writes through the two calls above succeed for `allowedBytes` more bytes
// in all (a write that crosses the limit writes what still fits), then fail with -1 and errno
// `error`, as a file system does once it is full. One fault at a time per process.
class ScopedWriteFault {
 public:
  explicit ScopedWriteFault(int error, uint64_t allowedBytes = 0);
  // The same for the writes to one file only: the file at `path` when the write is made (writes to
  // any other file go through and are not counted).
  ScopedWriteFault(int error, uint64_t allowedBytes, const std::string& path);
  ~ScopedWriteFault();
  ScopedWriteFault(const ScopedWriteFault&) = delete;
  ScopedWriteFault& operator=(const ScopedWriteFault&) = delete;

  // Writes that failed because of the fault so far.
  uint64_t failedWrites() const;
};

// Tests: while it lives, `watch` is called with the descriptor of every write through the two calls
// above, before the write (from the writing thread): a test sees how each written file is open. One
// watch at a time per process.
class ScopedWriteWatch {
 public:
  explicit ScopedWriteWatch(std::function<void(int fd)> watch);
  ~ScopedWriteWatch();
  ScopedWriteWatch(const ScopedWriteWatch&) = delete;
  ScopedWriteWatch& operator=(const ScopedWriteWatch&) = delete;
};

}  // namespace kivo::platform
