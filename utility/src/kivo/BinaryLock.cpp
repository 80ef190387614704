#include "kivo/BinaryLock.h"

#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

#include <cerrno>

#include "LogPlatform.h"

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

}  // namespace

BinaryLock::~BinaryLock() {
  if (semId_ != -1) finalize();
}

bool BinaryLock::create(const char* path, int projectId) {
  if (semId_ != -1) return true;
  if (path == nullptr) return false;
  key_t key = ftok(path, projectId);
  if (key == -1) return false;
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
          return false;
        }
        GiveSetToConsoleUser(id);
      } else if (errno == EEXIST) {
        continue;  // created by another process meanwhile: attach to it
      }
    }
    if (id == -1) return false;
    if (SemOp(id, kCount, 1, IPC_NOWAIT) == 0) {
      semId_ = id;
      return true;
    }
    // The last holder removed the set between our lookup and our attach: start over.
    if (errno != EIDRM && errno != EINVAL) return false;
  }
  return false;
}

bool BinaryLock::wait() {
  if (semId_ == -1) return false;
  return SemOp(semId_, kLock, -1, SEM_UNDO) == 0;
}

bool BinaryLock::release() {
  if (semId_ == -1) return false;
  return SemOp(semId_, kLock, 1, SEM_UNDO) == 0;
}

bool BinaryLock::finalize() {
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
