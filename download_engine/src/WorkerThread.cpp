#include "download_engine/WorkerThread.h"

#include <cstring>

#include "RIRLog.h"
#include "download_engine/RIRClock.h"

WorkerThread::WorkerThread() { lock_.init(); }

WorkerThread::~WorkerThread() {
  if (haveThread_) {
    if (state_.load() != WORKER_TERMINATED) state_.store(WORKER_TERMINATING);
    wakeUp();
    pthread_join(thread_, nullptr);
    haveThread_ = false;
  }
  if (currentJob_ != nullptr) putBack(currentJob_);
  lock_.deleteLock();
}

bool WorkerThread::init(JobType type, JobPoolContainer* container) {
  // A type without a queue (JOB_TYPE_INVALID) has nothing to serve.
  if (container == nullptr || container->wakeEventFor(type) == nullptr) {
    RIR_ERROR("WorkerThread::init : invalid paramters");
    initialised_ = false;
    return false;
  }
  type_ = type;
  container_ = container;
  initialised_ = true;
  return true;
}

bool WorkerThread::run() {
  if (!initialised_) {
    RIR_ERROR("Thread is not initialized, so it cannot run");
    return false;
  }
  if (haveThread_) {
    RIR_TRACE("thread (%u) is already running. Closing it first", threadIndex_);
    waitTillTerminate();
  }
  state_.store(WORKER_PAUSED);
  const int rc = pthread_create(&thread_, nullptr, &WorkerThread::ThreadProc, this);
  if (rc != 0) {
    RIR_ERROR("failed to create a new thread. Fatal Error. %d", rc);
    return false;
  }
  haveThread_ = true;
  threadIndex_ = 0;
  return true;
}

bool WorkerThread::pause() {
  if (!initialised_ || state_.load() == WORKER_TERMINATED) {
    RIR_TRACE("thread is either stopped or not initialized");
    return false;
  }
  state_.store(WORKER_PAUSING);
  wakeUp();
  RIR_TRACE("pausing the thread (%u)", threadIndex_);
  RIRLockGuard guard(lock_);
  if (currentJob_ != nullptr) currentJob_->pauseJob();
  return true;
}

bool WorkerThread::resume() {
  if (!initialised_ || state_.load() == WORKER_TERMINATED) {
    RIR_INFO("thread is either stopped or not initialized");
    return false;
  }
  state_.store(WORKER_RUNNING);
  wakeUp();
  RIR_TRACE("running the thread (%u)", threadIndex_);
  RIRLockGuard guard(lock_);
  if (currentJob_ != nullptr) currentJob_->resumeJob();
  return true;
}

bool WorkerThread::terminate() {
  if (!initialised_ || state_.load() == WORKER_TERMINATED) return true;
  state_.store(WORKER_TERMINATING);
  wakeUp();
  RIRLockGuard guard(lock_);
  if (currentJob_ != nullptr) currentJob_->terminateJob();
  return true;
}

bool WorkerThread::waitTillTerminate() {
  if (!initialised_) return true;
  if (state_.load() != WORKER_TERMINATED) state_.store(WORKER_TERMINATING);
  wakeUp();
  {
    RIRLockGuard guard(lock_);
    // Only a job inside execute has to stop; a job held but not started is put back by the loop.
    if (currentJob_ != nullptr && executing_) {
      currentJob_->terminateJob();
      RIRClock& clock = RIRClock::current();
      for (int poll = 1;; ++poll) {
        const int32_t s = currentJob_->getState();
        if (s == STOPPED_STATE || s == COMPLETED_STATE) break;
        if (poll == kForcePolls) {
          RIR_INFO("forcing the job (%u) to terminate.", currentJob_->jobId);
          currentJob_->forceTerminateJob();
        }
        if (poll >= kGiveUpPolls) {
          RIR_INFO("job (%u) is still not terminated. Closing the thread handle now", currentJob_->jobId);
          break;
        }
        clock.sleepMilliseconds(kPollMilliseconds);
      }
    }
  }
  if (haveThread_) {
    RIR_TRACE("trying to close the thread handle (%u)", threadIndex_);
    if (pthread_join(thread_, nullptr) != 0) RIR_WARN("failed to join with the current worker thread (%u)", threadIndex_);
    haveThread_ = false;
  }
  state_.store(WORKER_TERMINATED);
  return true;
}

void WorkerThread::cancelCurrentJob() {
  RIRLockGuard guard(lock_);
  if (currentJob_ != nullptr) currentJob_->forceTerminateJob();
}

void* WorkerThread::ThreadProc(void* self) {
  static_cast<WorkerThread*>(self)->loop();
  return nullptr;
}

void WorkerThread::putBack(BaseJob* job) {
  // A job goes back to the head of the queue it came from. A piece whose write failed thus stays
  // ahead of the later pieces of its segment: they are never written (and the segment never freed)
  // before it.
  if (!container_->enqueueJobAtFront(job, type_)) delete job;
}

void WorkerThread::idleWait(int32_t state) {
  // Up to kIdleMilliseconds, in slices. A resume, a termination or a job queued wakes the wait at
  // once; the slices bound it should a wake be missed.
  // init accepts only types with a queue, and every queue has a wake event.
  RIRClock& clock = RIRClock::current();
  RIRWakeEvent& wake = *container_->wakeEventFor(type_);
  for (uint64_t waited = 0; waited < kIdleMilliseconds; waited += kIdleSliceMilliseconds) {
    const uint64_t seen = wake.generation();
    if (state_.load() != state) return;
    if (state == WORKER_RUNNING && container_->getJobsCount(type_) > 0) return;
    clock.waitMilliseconds(wake, seen, kIdleSliceMilliseconds);
  }
}

void WorkerThread::wakeUp() {
  // Called only once init has given the thread its queue.
  container_->wakeEventFor(type_)->signal();
}

void WorkerThread::loop() {
  if (state_.load() == WORKER_TERMINATED) return;
  for (;;) {
    int32_t state = state_.load();
    if (state == WORKER_TERMINATED || state == WORKER_TERMINATING) break;
    if (state == WORKER_PAUSING) {
      int32_t expected = WORKER_PAUSING;
      state_.compare_exchange_strong(expected, WORKER_PAUSED);
      continue;
    }
    if (state == WORKER_PAUSED) {
      idleWait(state);
      continue;
    }
    BaseJob* job = nullptr;
    bool start = false;
    {
      RIRLockGuard guard(lock_);
      if (currentJob_ != nullptr && currentJob_->getState() != COMPLETED_STATE) {
        job = currentJob_;
      } else if (container_->popNextJob(&job, type_)) {
        currentJob_ = job;
      } else {
        job = nullptr;
      }
      // A job taken while the worker was being paused stays held and runs when it runs again.
      if (job != nullptr && state_.load() == WORKER_RUNNING) {
        executing_ = true;
        start = true;
      }
    }
    if (job == nullptr) {
      // Nothing queued: a share of work under way, if there is one, before the thread waits.
      if (state_.load() == WORKER_RUNNING && container_->takeIdleWork(type_)) continue;
      idleWait(WORKER_RUNNING);
      continue;
    }
    if (!start) continue;

    const int32_t result = job->execute(threadIndex_);
    RIRLockGuard guard(lock_);
    executing_ = false;
    switch (result) {
      case kJobFinished:
        currentJob_ = nullptr;
        delete job;
        break;
      case kJobFailed:
        job->reset();
        if (job->getState() == ERROR_STATE) {
          RIR_INFO("WorkerThread::ThreadProc Current job is in Error State which is not recoverable");
          delete job;
        } else {
          putBack(job);
        }
        currentJob_ = nullptr;
        break;
      case kJobInterrupted:
        if (job->getState() == PAUSED_STATE) state_.store(WORKER_PAUSED);
        putBack(job);
        currentJob_ = nullptr;
        break;
      case kJobCancelled:
        putBack(job);
        currentJob_ = nullptr;
        break;
      default:
        break;  // executed again in the next pass
    }
  }
  RIRLockGuard guard(lock_);
  if (currentJob_ != nullptr) {
    putBack(currentJob_);
    currentJob_ = nullptr;
  }
}
