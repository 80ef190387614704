/*
 * Holds two job queues, each with its own lock, wake event and optional source of idle work. Jobs
 * join at the back, or at the front to be taken next, and popNextJob takes them from the front.
 * They are raw pointers: the container deletes those still queued when it is cleared or destroyed,
 * while a popped job passes to the caller.
 */
#include "download_engine/JobPoolContainer.h"

#include "RIRLog.h"

JobPoolContainer::JobPoolContainer() {
  download_.lock.init();
  serialization_.lock.init();
}

JobPoolContainer::~JobPoolContainer() {
  // Clearing goes through popNextJob, which takes the queue locks, so it must come before they are
  // deleted.
  clearAllQueues();
  download_.lock.deleteLock();
  serialization_.lock.deleteLock();
}

JobPoolContainer::Queue* JobPoolContainer::queueFor(JobType type) {
  if (type == JOB_TYPE_DOWNLOAD) return &download_;
  if (type == JOB_TYPE_SERIALIZATION) return &serialization_;
  return nullptr;
}

// On false the job was not queued and stays with the caller; a full queue is refused without a log
// line.
bool JobPoolContainer::enqueueJob(BaseJob* job, JobType type, bool wakeWaiters) {
  Queue* queue = queueFor(type);
  if (job == nullptr || queue == nullptr) {
    RIR_ERROR("JobPoolContainer::enqueueJob : invalid parameters. ");
    return false;
  }
  {
    RIRLockGuard guard(queue->lock);
    if (queue->jobs.size() >= kMaxQueuedJobs) return false;
    queue->jobs.push_back(job);
  }
  // Signalled once the guard is gone, so a woken thread does not run straight into the held lock.
  if (wakeWaiters) queue->wake.signal();
  return true;
}

bool JobPoolContainer::enqueueJobAtFront(BaseJob* job, JobType type) {
  Queue* queue = queueFor(type);
  if (job == nullptr || queue == nullptr) {
    RIR_ERROR("JobPoolContainer::enqueueJobAtFront : invalid parameters. ");
    return false;
  }
  {
    RIRLockGuard guard(queue->lock);
    if (queue->jobs.size() >= kMaxQueuedJobs) return false;
    queue->jobs.push_front(job);
  }
  queue->wake.signal();
  return true;
}

bool JobPoolContainer::popNextJob(BaseJob** job, JobType type) {
  Queue* queue = queueFor(type);
  if (job == nullptr || queue == nullptr) {
    RIR_ERROR("JobPoolContainer::popNextJob : invalid parameters. ");
    return false;
  }
  RIRLockGuard guard(queue->lock);
  if (queue->jobs.empty()) return false;
  *job = queue->jobs.front();
  queue->jobs.pop_front();
  return true;
}

RIRWakeEvent* JobPoolContainer::wakeEventFor(JobType type) {
  Queue* queue = queueFor(type);
  return queue == nullptr ? nullptr : &queue->wake;
}

void JobPoolContainer::setIdleWorkSource(JobType type, std::function<bool()> source) {
  if (Queue* queue = queueFor(type)) queue->idleWork = std::move(source);
}

bool JobPoolContainer::takeIdleWork(JobType type) {
  Queue* queue = queueFor(type);
  return queue != nullptr && queue->idleWork && queue->idleWork();
}

size_t JobPoolContainer::getJobsCount(JobType type) {
  Queue* queue = queueFor(type);
  if (queue == nullptr) return 0;
  RIRLockGuard guard(queue->lock);
  return queue->jobs.size();
}

void JobPoolContainer::clearAllQueues() {
  for (JobType type : {JOB_TYPE_DOWNLOAD, JOB_TYPE_SERIALIZATION}) clearQueue(type);
}

// The lock is taken anew for each pop and is free again while the job's destructor runs.
void JobPoolContainer::clearQueue(JobType type) {
  BaseJob* job = nullptr;
  while (popNextJob(&job, type)) delete job;
}
