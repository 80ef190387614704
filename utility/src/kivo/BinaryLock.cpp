#include "kivo/BinaryLock.h"

#include <sys/ipc.h>
#include <sys/sem.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

#include "LogPlatform.h"
#include "platform/ConsoleUser.h"

namespace kivo {
namespace {

// Semaphore 0 counts attached objects; semaphore 1 is the lock.
constexpr unsigned short kCount = 0;
constexpr unsigned short kLock = 1;
// How often create() starts over when the set it found was removed before it could attach.
constexpr int kAttachAttempts = 8;

union semun {
  int val;
  struct semid_ds* buf;
  unsigned short* array;
};

int SemOp(int id, unsigned short num, short delta, short flags) {
  struct sembuf op {};
  op.sem_num = num;
  op.sem_op = delta;
  op.sem_flg = flags;
  for (;;) {
    if (semop(id, &op, 1) == 0) return 0;
    // A signal interrupting a wait must not cost the line.
    if (errno != EINTR) return -1;
  }
}

// A set found at the key is used only when its owner and its creator are this process's user, root
// or the console user, nobody else may alter it, and it has the shape of ours. Anyone else's set
// could be held for ever, or freed under a writer.
bool Trusted(int id) {
  struct semid_ds ds {};
  semun arg{};
  arg.buf = &ds;
  if (semctl(id, 0, IPC_STAT, arg) != 0) return false;
  if (ds.sem_nsems != 2 || (ds.sem_perm.mode & 0022) != 0) return false;
  const auto console = kivo::platform::GetConsoleUser();
  const auto allowed = [&](uid_t uid) {
    return uid == geteuid() || uid == 0 || (console && uid == console->uid);
  };
  return allowed(ds.sem_perm.uid) && allowed(ds.sem_perm.cuid);
}

std::atomic<int64_t> gWaitLimitMs{BinaryLock::kWaitLimitMs};

int64_t NowMs() {
  struct timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The set is readable and writable by its owner only. A set made by root on behalf of the console
// user is given to that user, so the user's own processes can share the lock (root always can).
void GiveSetToConsoleUser(int id) {
  unsigned uid = 0, gid = 0;
  if (!logplatform::ConsoleOwnerForRoot(uid, gid)) return;
  struct semid_ds ds {};
  semun arg{};
  arg.buf = &ds;
  if (semctl(id, 0, IPC_STAT, arg) != 0) return;
  ds.sem_perm.uid = uid;
  ds.sem_perm.gid = gid;
  semctl(id, 0, IPC_SET, arg);
}

// Attaches to the key's set, creating it when there is none; the set's id, or -1 when there is no set
// this process may use.
int AttachSet(key_t key) {
  for (int attempt = 0; attempt < kAttachAttempts; ++attempt) {
    int id = semget(key, 2, 0);
    if (id == -1 && errno == ENOENT) {
      // Exclusive creation: only the creator sets the lock free. Two processes racing here must not
      // both initialise it, or the second could free a lock the first already holds.
      id = semget(key, 2, IPC_CREAT | IPC_EXCL | 0600);
      if (id != -1) {
        semun arg{};
        arg.val = 1;
        if (semctl(id, kLock, SETVAL, arg) != 0) {
          semctl(id, 0, IPC_RMID);
          return -1;
        }
        GiveSetToConsoleUser(id);
      } else if (errno == EEXIST) {
        continue;  // created by another process meanwhile: attach to it
      }
    }
    if (id == -1) return -1;
    if (!Trusted(id)) return -1;
    if (SemOp(id, kCount, 1, IPC_NOWAIT) == 0) return id;
    // The last holder removed the set between our lookup and our attach: start over.
    if (errno != EIDRM && errno != EINVAL) return -1;
  }
  return -1;
}

}  // namespace

// The lock of this process only for one key. The target hands a hold from one of its threads to the
// next, so the lock may be given back by another thread than the one that took it: a flag under a
// mutex, not a mutex held across the hold.
struct BinaryLock::LocalLock {
  std::mutex mutex;
  std::condition_variable freed;
  bool held = false;

  static std::shared_ptr<LocalLock> ForKey(key_t key) {
    static std::mutex* registryLock = new std::mutex;  // lives to the very end of the process
    static auto* registry = new std::map<key_t, std::weak_ptr<LocalLock>>;
    std::lock_guard<std::mutex> guard(*registryLock);
    std::weak_ptr<LocalLock>& slot = (*registry)[key];
    std::shared_ptr<LocalLock> lock = slot.lock();
    if (!lock) {
      lock = std::make_shared<LocalLock>();
      slot = lock;
    }
    return lock;
  }
};

BinaryLock::~BinaryLock() {
  if (semId_ != -1 || local_) finalize();
}

bool BinaryLock::create(const char* path, int projectId) {
  if (semId_ != -1 || local_) return true;
  if (path == nullptr) return false;
  key_t key = ftok(path, projectId);
  if (key == -1) return false;
  const int id = AttachSet(key);
  if (id != -1) {
    semId_ = id;
    return true;
  }
  // A set at the key that this process must not or cannot use (another user may have made it) is
  // left alone; the writers of this process still take turns, under a lock of their own.
  local_ = LocalLock::ForKey(key);
  return true;
}

int64_t BinaryLock::waitLimitMs() { return gWaitLimitMs.load(); }

void BinaryLock::SetWaitLimitMs(int64_t limitMs) { gWaitLimitMs.store(limitMs > 0 ? limitMs : kWaitLimitMs); }

bool BinaryLock::wait() { return waitFor(waitLimitMs()) == WaitResult::Held; }

BinaryLock::WaitResult BinaryLock::waitFor(int64_t limitMs) {
  if (local_) {
    std::unique_lock<std::mutex> guard(local_->mutex);
    if (local_->held) {
      if (limitMs <= 0 ||
          !local_->freed.wait_for(guard, std::chrono::milliseconds(limitMs), [&] { return !local_->held; })) {
        return WaitResult::TimedOut;
      }
    }
    local_->held = true;
    localHeld_ = true;
    return WaitResult::Held;
  }
  if (semId_ == -1) return WaitResult::Failed;
  struct sembuf op {};
  op.sem_num = kLock;
  op.sem_op = -1;
  op.sem_flg = SEM_UNDO | (limitMs <= 0 ? IPC_NOWAIT : 0);
  const int64_t deadline = NowMs() + (limitMs > 0 ? limitMs : 0);
  for (;;) {
    int rc;
    if (limitMs <= 0) {
      rc = semop(semId_, &op, 1);
    } else {
      const int64_t left = deadline - NowMs();
      if (left <= 0) return WaitResult::TimedOut;
      struct timespec timeout {};
      timeout.tv_sec = static_cast<time_t>(left / 1000);
      timeout.tv_nsec = static_cast<long>((left % 1000) * 1000000);
      rc = semtimedop(semId_, &op, 1, &timeout);
    }
    if (rc == 0) return WaitResult::Held;
    // A signal interrupting the wait must not cost the line: wait on for the time that is left.
    if (errno == EINTR) continue;
    return errno == EAGAIN ? WaitResult::TimedOut : WaitResult::Failed;
  }
}

bool BinaryLock::release() {
  if (local_) {
    {
      std::lock_guard<std::mutex> guard(local_->mutex);
      if (!localHeld_) return false;
      local_->held = false;
      localHeld_ = false;
    }
    local_->freed.notify_one();
    return true;
  }
  if (semId_ == -1) return false;
  return SemOp(semId_, kLock, 1, SEM_UNDO) == 0;
}

bool BinaryLock::finalize() {
  if (local_) {
    if (localHeld_) release();  // a hold of this object ends with it
    local_.reset();
    return true;
  }
  if (semId_ == -1) return true;
  const int id = semId_;
  semId_ = -1;
  if (SemOp(id, kCount, -1, IPC_NOWAIT) != 0) return false;
  int count = semctl(id, kCount, GETVAL);
  if (count < 0) return false;
  if (count > 0) return true;
  return semctl(id, 0, IPC_RMID) == 0;
}

}  // namespace kivo
