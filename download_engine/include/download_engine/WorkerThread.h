#pragma once
// IThread and WorkerThread: a POSIX thread that takes jobs from one queue and executes them until
// it is paused or terminated.
#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "download_engine/BaseJob.h"
#include "download_engine/JobPoolContainer.h"
#include "download_engine/RIRFileUtil.h"

class IThread {
 public:
  virtual bool run() = 0;
  virtual bool pause() = 0;
  virtual bool resume() = 0;
  virtual bool terminate() = 0;
  virtual int32_t getCurrentJobHealthTime() = 0;

 protected:
  ~IThread() = default;
};

enum WorkerState : int32_t {
  WORKER_PAUSING = 0,
  WORKER_PAUSED = 1,
  WORKER_TERMINATING = 2,
  WORKER_TERMINATED = 3,
  WORKER_RUNNING = 4,
};

class WorkerThread : public IThread {
 public:
  // Polls of waitTillTerminate (10 ms each) before the job is forced, and before it is given up.
  static constexpr int kForcePolls = 300;
  static constexpr int kGiveUpPolls = 1000;
  static constexpr uint64_t kPollMilliseconds = 10;
  static constexpr uint64_t kIdleMilliseconds = 100;
  static constexpr uint64_t kIdleSliceMilliseconds = 5;

  WorkerThread();
  virtual ~WorkerThread();
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  bool init(JobType type, JobPoolContainer* container);
  // Starts the thread, paused (state 1).
  bool run() override;
  bool pause() override;
  bool resume() override;
  bool terminate() override;
  int32_t getCurrentJobHealthTime() override { return 1; }
  bool waitTillTerminate();
  void cancelCurrentJob();

  int32_t getWorkerState() const { return state_.load(); }
  uint32_t getThreadIndex() const { return threadIndex_; }
  void setThreadIndex(uint32_t index) { threadIndex_ = index; }
  bool isInitialised() const { return initialised_; }

 private:
  static void* ThreadProc(void* self);
  void loop();
  void idleWait(int32_t state);
  // Ends the idle waits of the threads that serve this thread's queue (this one among them).
  void wakeUp();
  void putBack(BaseJob* job);

  bool initialised_ = false;
  RIRLock lock_;
  pthread_t thread_{};
  bool haveThread_ = false;
  BaseJob* currentJob_ = nullptr;
  bool executing_ = false;  // the current job is inside execute
  JobType type_ = JOB_TYPE_DOWNLOAD;
  JobPoolContainer* container_ = nullptr;
  std::atomic<int32_t> state_{WORKER_PAUSED};
  uint32_t threadIndex_ = 0;
};
