#include "KivoUtils/EventUtils.h"

#include <cerrno>
#include <ctime>

#include "KivoUtils/LogEntry.h"

namespace KivoUtils {
namespace {

timespec DeadlineAfter(int64_t timeoutMs) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  timespec deadline{};
  deadline.tv_sec = now.tv_sec + static_cast<time_t>(timeoutMs / 1000);
  long nsec = now.tv_nsec + static_cast<long>(timeoutMs % 1000) * 1000000L;
  deadline.tv_sec += nsec / 1000000000L;
  deadline.tv_nsec = nsec % 1000000000L;
  return deadline;
}

}  // namespace

KivoEventsIntl* CreateEvntIntl() {
  auto* event = new KivoEventsIntl;
  if (pthread_mutex_init(&event->mutex, nullptr) != 0) {
    LogMessage(nullptr, "KivoEventsIntl", kivo::LOG_ERROR, "Failed to initialise the Mutex");
    delete event;
    return nullptr;
  }
  pthread_condattr_t attr;
  bool ok = pthread_condattr_init(&attr) == 0;
  if (ok) {
    // Time-outs are measured on the monotonic clock so that a change of the wall clock cannot
    // stretch or cut them.
    ok = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) == 0 &&
         pthread_cond_init(&event->condition, &attr) == 0;
    pthread_condattr_destroy(&attr);
  }
  if (!ok) {
    LogMessage(nullptr, "KivoEventsIntl", kivo::LOG_ERROR,
               "Failed to initialise the Condition Variable");
    pthread_mutex_destroy(&event->mutex);
    delete event;
    return nullptr;
  }
  event->notSignalled = 1;
  event->waiters = 0;
  return event;
}

void SetEvntIntl(KivoEventsIntl* event) {
  pthread_mutex_lock(&event->mutex);
  event->notSignalled = 0;
  pthread_cond_signal(&event->condition);
  pthread_mutex_unlock(&event->mutex);
}

void ResetEvntIntl(KivoEventsIntl* event) {
  pthread_mutex_lock(&event->mutex);
  event->notSignalled = 1;
  pthread_mutex_unlock(&event->mutex);
}

int WaitforEvntIntl(KivoEventsIntl* event, int64_t timeoutMs) {
  if (timeoutMs < -1) return kEventError;
  int result = kEventSignalled;
  pthread_mutex_lock(&event->mutex);
  if (event->notSignalled != 0) {
    // One deadline for the whole wait: wake-ups that find the event not signalled (spurious, or a
    // signal taken by another waiter) wait only for the time that is left.
    const timespec deadline = timeoutMs == -1 ? timespec{} : DeadlineAfter(timeoutMs);
    ++event->waiters;
    while (event->notSignalled != 0) {
      int rc = timeoutMs == -1 ? pthread_cond_wait(&event->condition, &event->mutex)
                               : pthread_cond_timedwait(&event->condition, &event->mutex, &deadline);
      if (event->notSignalled == 0) {
        // A signal that arrived as the time ran out is still a signal: it is taken, not lost.
        result = (rc == 0 || rc == ETIMEDOUT) ? kEventSignalled : kEventError;
        break;
      }
      if (rc == ETIMEDOUT) {
        result = kEventTimedOut;
        break;
      }
      if (rc != 0) {
        result = kEventError;
        break;
      }
    }
    --event->waiters;
  }
  // Auto-reset, under the same hold of the mutex so that a SetEvnt racing with the end of this wait
  // is never cleared unseen.
  event->notSignalled = 1;
  pthread_mutex_unlock(&event->mutex);
  return result;
}

int WaiterCountIntl(KivoEventsIntl* event) {
  pthread_mutex_lock(&event->mutex);
  const int waiters = event->waiters;
  pthread_mutex_unlock(&event->mutex);
  return waiters;
}

int CloseHandleIntl(KivoEventsIntl* event) {
  pthread_cond_destroy(&event->condition);
  pthread_mutex_destroy(&event->mutex);
  delete event;
  return 0;
}

Kivo_Event_t EventUtils::CreateEvnt() {
  KivoEventsIntl* event = CreateEvntIntl();
  if (event == nullptr) {
    LogMessage(nullptr, "KivoEvents", kivo::LOG_WARN, "Failed in CreateEvnt");
  }
  return event;
}

void EventUtils::SetEvnt(Kivo_Event_t event) {
  if (event == nullptr) {
    LogMessage(nullptr, "KivoEvents", kivo::LOG_ERROR, "NULL Kivo_Event_t object passed in SetEvnt ");
    return;
  }
  SetEvntIntl(static_cast<KivoEventsIntl*>(event));
}

void EventUtils::ResetEvnt(Kivo_Event_t event) {
  if (event == nullptr) {
    LogMessage(nullptr, "KivoEvents", kivo::LOG_ERROR,
               "NULL Kivo_Event_t object passed in ResetEvnt ");
    return;
  }
  ResetEvntIntl(static_cast<KivoEventsIntl*>(event));
}

int EventUtils::WaitforEvent(Kivo_Event_t event, int64_t timeoutMs) {
  if (event == nullptr) {
    LogMessage(nullptr, "KivoEvents", kivo::LOG_ERROR,
               "NULL Kivo_Event_t object passed in WaitforEvent ");
    return kEventError;
  }
  return WaitforEvntIntl(static_cast<KivoEventsIntl*>(event), timeoutMs);
}

int EventUtils::WaiterCount(Kivo_Event_t event) {
  if (event == nullptr) return -1;
  return WaiterCountIntl(static_cast<KivoEventsIntl*>(event));
}

int EventUtils::DestroyEvent(Kivo_Event_t event) {
  if (event == nullptr) {
    LogMessage(nullptr, "KivoEvents", kivo::LOG_ERROR,
               "NULL Kivo_Event_t object passed in DestroyEvent ");
    return -1;
  }
  return CloseHandleIntl(static_cast<KivoEventsIntl*>(event));
}

}  // namespace KivoUtils
