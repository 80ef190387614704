#pragma once
// kivo::BinaryLock: a write lock shared by every thread of every process that writes one file.
//
// A System V set of two semaphores keyed by ftok(path, project id): semaphore 0 counts the objects
// attached to the set, semaphore 1 is the lock (1 free, 0 held). Taking and releasing the lock use
// SEM_UNDO, so the lock of a process that dies while holding it is given back by the kernel; the
// attach count is kept without undo.
//
// Any local user can compute the key and make a set for it first, or hold a set it may alter. So an
// existing set is joined only when it was made and is owned by this process's user, root or the
// console user, and nobody else may alter it; and a wait for the lock is bounded, so a holder that
// never lets go cannot stop the writer for good.
//
// When the set at the key cannot be used (not to be trusted, or not open to this process), the lock
// falls back to one of this process only, per key: the writers of this process still take turns and
// the rollover still runs under it, while other processes' writers are not held off.
#include <cstdint>
#include <memory>

namespace kivo {

class BinaryLock {
 public:
  // How long wait() waits for the lock before it gives up.
  static constexpr int64_t kWaitLimitMs = 5000;

  enum class WaitResult { Held, TimedOut, Failed };

  BinaryLock() = default;
  ~BinaryLock();  // finalizes an attached set
  BinaryLock(const BinaryLock&) = delete;
  BinaryLock& operator=(const BinaryLock&) = delete;

  // Attaches to (or creates) the set for the path, which must exist. True when attached, or when the
  // key's set could not be used and the lock of this process only took its place (processOnly()).
  // False when the path has no key.
  bool create(const char* path, int projectId);
  // Waits up to the wait limit for the lock. True when it is held.
  bool wait();
  // Waits up to `limitMs` (0: does not wait) for the lock.
  WaitResult waitFor(int64_t limitMs);
  bool release();
  // Detaches; the last object attached removes the set. True when nothing failed.
  bool finalize();

  int32_t id() const { return semId_; }
  // True when the shared set was refused and the lock holds off this process's writers only.
  bool processOnly() const { return local_ != nullptr; }

  // The bound of wait(): kWaitLimitMs unless a test sets another (a value of 0 or less restores it).
  static int64_t waitLimitMs();
  static void SetWaitLimitMs(int64_t limitMs);

 private:
  struct LocalLock;
  int32_t semId_ = -1;
  std::shared_ptr<LocalLock> local_;
  bool localHeld_ = false;  // this object holds local_
};

}  // namespace kivo
