#pragma once
// The engine's clock: every time-out, wait and back-off of the download engine reads the time and
// sleeps through it, so tests can replace it with a clock that moves on without waiting.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

// Something a thread of the engine waits for besides time: a job queued, a thread resumed or ended,
// the last segment written. A waiter reads `generation` before it looks at what it waits for, and
// then waits with that count: a signal given in between is not lost.
class RIRWakeEvent {
 public:
  uint64_t generation() {
    std::lock_guard<std::mutex> guard(mutex_);
    return generation_;
  }
  void signal() {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      ++generation_;
    }
    changed_.notify_all();
  }
  // Up to `milliseconds` of real time, less when a signal came after `seen`.
  void waitFor(uint64_t seen, uint64_t milliseconds) {
    std::unique_lock<std::mutex> guard(mutex_);
    changed_.wait_for(guard, std::chrono::milliseconds(milliseconds), [&] { return generation_ != seen; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t generation_ = 0;
};

class RIRClock {
 public:
  virtual ~RIRClock() = default;
  // Wall-clock seconds since the epoch.
  virtual uint64_t nowSeconds() = 0;
  // A monotonic millisecond count (only differences are meaningful).
  virtual uint64_t nowMilliseconds() = 0;
  virtual void sleepMilliseconds(uint64_t milliseconds) = 0;
  // Sleeps like sleepMilliseconds, but the real clock ends the wait early when `event` was signalled
  // after its generation was `seen`. Other clocks sleep.
  virtual void waitMilliseconds(RIRWakeEvent& event, uint64_t seen, uint64_t milliseconds) {
    (void)event;
    (void)seen;
    sleepMilliseconds(milliseconds);
  }

  // The clock in use: the system clock unless a test installed another one.
  static RIRClock& current();
  // Installs `clock` (not owned) for the whole process; null restores the system clock.
  static void setCurrent(RIRClock* clock);
};

// The real clock.
class RIRSystemClock : public RIRClock {
 public:
  uint64_t nowSeconds() override;
  uint64_t nowMilliseconds() override;
  void sleepMilliseconds(uint64_t milliseconds) override;
  void waitMilliseconds(RIRWakeEvent& event, uint64_t seen, uint64_t milliseconds) override;
};
