#pragma once
// Auto-reset events behind a flat handle interface.
//
// An event is not signalled after CreateEvnt, after ResetEvnt and after every WaitforEvent; SetEvnt
// signals it and wakes at most one waiter.
#include <pthread.h>

#include <cstdint>

namespace KivoUtils {

struct KivoEventsIntl {
  pthread_mutex_t mutex;
  pthread_cond_t condition;  // waits on the monotonic clock
  int notSignalled;          // 1 not signalled, 0 signalled
  int waiters;               // threads inside a wait that has not taken a signal or timed out yet
};

using Kivo_Event_t = void*;

// WaitforEvent results.
enum : int { kEventSignalled = 0, kEventTimedOut = 1, kEventError = 2 };

KivoEventsIntl* CreateEvntIntl();
void SetEvntIntl(KivoEventsIntl* event);
void ResetEvntIntl(KivoEventsIntl* event);
int WaitforEvntIntl(KivoEventsIntl* event, int64_t timeoutMs);
int WaiterCountIntl(KivoEventsIntl* event);
int CloseHandleIntl(KivoEventsIntl* event);

class EventUtils {
 public:
  // A new event, not signalled; null on failure.
  static Kivo_Event_t CreateEvnt();
  static void SetEvnt(Kivo_Event_t event);
  static void ResetEvnt(Kivo_Event_t event);
  // Waits up to `timeoutMs` milliseconds (-1: without limit). 0 signalled, 1 timed out, 2 error or
  // null handle (also for a negative time-out other than -1). The event is not signalled afterwards.
  static int WaitforEvent(Kivo_Event_t event, int64_t timeoutMs);
  // How many threads are inside WaitforEvent on the event, blocked for a signal; -1 for a null
  // handle. Lets a test know that a thread waits before it checks that nothing happened yet.
  static int WaiterCount(Kivo_Event_t event);
  // 0, or -1 for a null handle.
  static int DestroyEvent(Kivo_Event_t event);
};

}  // namespace KivoUtils
