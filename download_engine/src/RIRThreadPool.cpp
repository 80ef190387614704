#include "download_engine/RIRThreadPool.h"

#include <new>

#include "RIRLog.h"
#include "download_engine/RIRClock.h"

RIRThreadPool::RIRThreadPool(JobPoolContainer* container) : container_(container) { lock_.init(); }

RIRThreadPool::~RIRThreadPool() {
  terminateAllThreads();
  lock_.deleteLock();
}

bool RIRThreadPool::initThreads(uint32_t count) {
  terminateAllThreads();
  RIRLockGuard guard(lock_);
  bool result = count <= kMaxThreads;
  for (uint32_t i = 0; result && i < count; ++i) {
    // No pause between the threads: they start inactive and are activated together by the
    // manager, and a 10 ms pause each held every download back by up to 0.15 s.
    auto* thread = new (std::nothrow) WorkerThread();
    if (thread == nullptr || !thread->init(JOB_TYPE_DOWNLOAD, container_) || !thread->run()) {
      RIR_ERROR("Failed to create a new worker thead .");
      delete thread;
      result = false;
      break;
    }
    thread->setThreadIndex(i);
    threads_[i] = Member{thread, false};
  }
  if (!result) terminateAllLocked();
  initialised_ = result;
  activeCount_.store(0);
  return result;
}

void RIRThreadPool::terminateAllLocked() {
  // Also after a failed initThreads: the threads created so far are ended.
  for (auto& [index, member] : threads_) member.thread->terminate();
  for (auto& [index, member] : threads_) {
    member.thread->waitTillTerminate();
    delete member.thread;
  }
  threads_.clear();
  activeCount_.store(0);
  initialised_ = false;
}

void RIRThreadPool::terminateAllThreads() {
  RIRLockGuard guard(lock_);
  terminateAllLocked();
}

void RIRThreadPool::pauseAllThreads() {
  RIRLockGuard guard(lock_);
  if (!initialised_) return;
  for (auto& [index, member] : threads_) member.thread->pause();
  for (;;) {
    bool parked = true;
    for (auto& [index, member] : threads_) {
      const int32_t s = member.thread->getWorkerState();
      parked = parked && (s == WORKER_PAUSED || s == WORKER_TERMINATED);
    }
    if (parked) break;
    RIRClock::current().sleepMilliseconds(10);
  }
}

void RIRThreadPool::resumeAllActiveThreads() {
  RIRLockGuard guard(lock_);
  for (auto& [index, member] : threads_)
    if (member.active) member.thread->resume();
}

void RIRThreadPool::activateAllThreads() {
  RIRLockGuard guard(lock_);
  for (auto& [index, member] : threads_) {
    member.thread->resume();
    member.active = true;
  }
  activeCount_.store(static_cast<int32_t>(threads_.size()));
  RIR_INFO("thread count is %zu and active thread count is %d", threads_.size(), activeCount_.load());
}

void RIRThreadPool::activateNextThread() {
  RIRLockGuard guard(lock_);
  RIR_TRACE("inside activate next thread api");
  for (auto& [index, member] : threads_) {
    if (member.active) continue;
    RIR_TRACE("activating a thread - %u", index);
    member.thread->resume();
    member.active = true;
    activeCount_.fetch_add(1);
    return;
  }
}

void RIRThreadPool::deactivateNextThread() {
  RIRLockGuard guard(lock_);
  for (auto it = threads_.rbegin(); it != threads_.rend(); ++it) {
    if (!it->second.active) continue;
    RIR_TRACE("deactivating a thread - %u", it->first);
    it->second.thread->pause();
    it->second.active = false;
    activeCount_.fetch_sub(1);
    return;
  }
}

void RIRThreadPool::cancelThreadCurrentJob(uint32_t index) {
  WorkerThread* thread = nullptr;
  {
    RIRLockGuard guard(lock_);
    auto it = threads_.find(index);
    if (it != threads_.end()) thread = it->second.thread;
  }
  if (thread) thread->cancelCurrentJob();
}

uint32_t RIRThreadPool::getThreadCount() {
  RIRLockGuard guard(lock_);
  return static_cast<uint32_t>(threads_.size());
}

int32_t RIRThreadPool::getThreadState(uint32_t index) {
  RIRLockGuard guard(lock_);
  auto it = threads_.find(index);
  return it == threads_.end() ? -1 : it->second.thread->getWorkerState();
}

bool RIRThreadPool::isThreadActive(uint32_t index) {
  RIRLockGuard guard(lock_);
  auto it = threads_.find(index);
  return it != threads_.end() && it->second.active;
}
