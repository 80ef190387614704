#pragma once
// kivo::BinaryLock: a write lock shared by every thread of every process that writes one file.
//
// A System V set of two semaphores keyed by ftok(path, project id): semaphore 0 counts the objects
// attached to the set, semaphore 1 is the lock (1 free, 0 held). Taking and releasing the lock use
// SEM_UNDO, so the lock of a process that dies while holding it is given back by the kernel; the
// attach count is kept without undo.
#include <cstdint>

namespace kivo {

class BinaryLock {
 public:
  BinaryLock() = default;
  ~BinaryLock();  // finalizes an attached set
  BinaryLock(const BinaryLock&) = delete;
  BinaryLock& operator=(const BinaryLock&) = delete;

  // Attaches to (or creates) the set for the path, which must exist. True when attached.
  bool create(const char* path, int projectId);
  // Blocks until the lock is held. False when the set is gone or the call failed.
  bool wait();
  bool release();
  // Detaches; the last object attached removes the set. True when nothing failed.
  bool finalize();

  int32_t id() const { return semId_; }

 private:
  int32_t semId_ = -1;
};

}  // namespace kivo
