#pragma once
// BaseJob: one unit of the engine's work (downloading a segment, writing a piece to the file),
// executed by a worker thread.
#include <atomic>
#include <cstdint>

enum JobState : int32_t {
  PAUSE_REQUESTED_STATE = 0,  // paused while executing; the job stops at its next check
  IDLE_STATE = 1,             // not executing (also a pause requested while not executing)
  STOP_REQUESTED_STATE = 2,
  STOPPED_STATE = 3,
  RUNNING_STATE = 4,
  COMPLETED_STATE = 5,
  ERROR_STATE = 7,   // failed with a fatal category; never retried
  PAUSED_STATE = 8,  // stopped by a back-off; its worker pauses itself
};

enum JobType : int32_t {
  JOB_TYPE_DOWNLOAD = 0,
  JOB_TYPE_SERIALIZATION = 1,
  JOB_TYPE_INVALID = 2,
};

// Results of execute as the worker reads them; any other value executes the job again at once.
constexpr int32_t kJobFinished = 0;
constexpr int32_t kJobFailed = 1;
constexpr int32_t kJobInterrupted = 2;
constexpr int32_t kJobCancelled = 3;

class BaseJob {
 public:
  explicit BaseJob(uint32_t id) : jobId(id) {}
  virtual ~BaseJob() = default;
  BaseJob(const BaseJob&) = delete;
  BaseJob& operator=(const BaseJob&) = delete;

  virtual int32_t execute(uint32_t threadIndex) = 0;
  virtual bool pauseJob();
  virtual bool resumeJob();
  virtual bool terminateJob();
  virtual bool forceTerminateJob() = 0;
  virtual bool reset() = 0;

  int32_t getState() const { return state.load(); }
  void setState(int32_t value) { state.store(value); }

  uint32_t jobId;
  std::atomic<int32_t> state{IDLE_STATE};
};
