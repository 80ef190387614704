#pragma once
// RIRThreadPool: the download threads of one download. Threads are created paused and inactive;
// they are activated one at a time or all together, deactivated (paused) and terminated.
#include <cstdint>
#include <map>

#include "download_engine/JobPoolContainer.h"
#include "download_engine/WorkerThread.h"

class RIRThreadPool {
 public:
  // Most download threads one pool runs.
  static constexpr uint32_t kMaxThreads = 64;

  // `container` is the download session's job container (not owned).
  explicit RIRThreadPool(JobPoolContainer* container);
  ~RIRThreadPool();
  RIRThreadPool(const RIRThreadPool&) = delete;
  RIRThreadPool& operator=(const RIRThreadPool&) = delete;

  bool initThreads(uint32_t count);
  void terminateAllThreads();
  void pauseAllThreads();
  void resumeAllActiveThreads();
  void activateAllThreads();
  void activateNextThread();
  void deactivateNextThread();
  void cancelThreadCurrentJob(uint32_t index);
  int32_t getActiveThreadCount() const { return activeCount_.load(); }

  // Inspection: the number of threads, a thread's worker state (-1 when there is none) and
  // whether it is marked active.
  uint32_t getThreadCount();
  int32_t getThreadState(uint32_t index);
  bool isThreadActive(uint32_t index);

 private:
  struct Member {
    WorkerThread* thread = nullptr;
    bool active = false;
  };
  void terminateAllLocked();

  std::atomic<int32_t> activeCount_{0};
  JobPoolContainer* container_;
  RIRLock lock_;
  bool initialised_ = false;
  std::map<uint32_t, Member> threads_;
};
