#pragma once
// JobPoolContainer: the download queue and the serialization queue, each a locked double-ended
// queue of jobs. The container owns the queued jobs.
#include <cstddef>
#include <deque>
#include <functional>

#include "download_engine/BaseJob.h"
#include "download_engine/RIRClock.h"
#include "download_engine/RIRFileUtil.h"

class JobPoolContainer {
 public:
  // Most jobs one queue holds; an enqueue beyond it fails.
  static constexpr size_t kMaxQueuedJobs = size_t{1} << 25;

  JobPoolContainer();
  ~JobPoolContainer();
  JobPoolContainer(const JobPoolContainer&) = delete;
  JobPoolContainer& operator=(const JobPoolContainer&) = delete;

  // `wakeWaiters` false queues the job for the next look of an idle thread (within its slice)
  // instead of waking it at once.
  bool enqueueJob(BaseJob* job, JobType type, bool wakeWaiters = true);
  bool enqueueJobAtFront(BaseJob* job, JobType type);
  // Removes the front job into *job; false when the queue is empty (then *job is unchanged).
  bool popNextJob(BaseJob** job, JobType type);
  size_t getJobsCount(JobType type);
  // Deletes every queued job, download queue first.
  void clearAllQueues();
  // Deletes every job queued on one queue.
  void clearQueue(JobType type);
  // Signalled whenever a job is queued on that queue, and by the threads that serve it when their
  // state changes; null for an unknown type.
  RIRWakeEvent* wakeEventFor(JobType type);
  // Work for a thread that found the queue empty: `source` may queue a job made from work under
  // way (true when it did). Set before any thread serves the queue.
  void setIdleWorkSource(JobType type, std::function<bool()> source);
  bool takeIdleWork(JobType type);

 private:
  struct Queue {
    std::deque<BaseJob*> jobs;
    RIRLock lock;
    RIRWakeEvent wake;
    std::function<bool()> idleWork;
  };
  Queue* queueFor(JobType type);

  Queue download_;
  Queue serialization_;
};
