/*
 * Provides one waiting interface over two kinds of time: the real steady clock, and a clock that
 * moves only when Advance is called. A manual wait keeps polling the caller's condition in short
 * real slices and measures the deadline against its own time. Its counters let another thread
 * confirm that a waiter has arrived, or has looked at the time and gone on waiting.
 */
#include "signin/controller/ControllerClock.h"

#include <thread>

namespace zubro::vek {

namespace {

class SteadyControllerClock : public ControllerClock {
 public:
  TimePoint Now() const override { return Clock::now(); }
  bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, TimePoint deadline,
                 const std::function<bool()>& done) override {
    return cv.wait_until(lock, deadline, done);
  }
};

}  // namespace

std::shared_ptr<ControllerClock> ControllerClock::Steady() {
  // Allocated once and not deleted, so threads still running during process exit can use the
  // clock.
  static auto* clock = new std::shared_ptr<ControllerClock>(std::make_shared<SteadyControllerClock>());
  return *clock;
}

ManualControllerClock::ManualControllerClock() : now_(TimePoint{} + std::chrono::hours(1)) {}

ControllerClock::TimePoint ManualControllerClock::Now() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return now_;
}

// The caller holds `lock` on entry and on return, and `done` runs under it. The result is the last
// value of `done`, so false means the deadline came first.
bool ManualControllerClock::WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                                      TimePoint deadline, const std::function<bool()>& done) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    ++waiters_;
  }
  changed_.notify_all();
  bool answer = done();
  const auto before = [&] {
    bool ahead = false;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      ahead = now_ < deadline;
      if (ahead) ++keptWaiting_;
    }
    if (ahead) changed_.notify_all();
    return ahead;
  };
  while (!answer && before()) {
    // Advance notifies changed_, not `cv`, so this 1 ms slice is what lets the loop notice a moved
    // clock.
    cv.wait_for(lock, std::chrono::milliseconds(1));
    answer = done();
  }
  {
    std::lock_guard<std::mutex> guard(mutex_);
    --waiters_;
  }
  changed_.notify_all();
  return answer;
}

void ManualControllerClock::Advance(Duration step) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    now_ += step;
  }
  changed_.notify_all();
}

int ManualControllerClock::Waiters() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return waiters_;
}

bool ManualControllerClock::AwaitWaiters(int count, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return waiters_ >= count; });
}

bool ManualControllerClock::AwaitKeptWaiting(std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // Taken under the mutex, so only a time check made after this call counts.
  const uint64_t mark = keptWaiting_;
  return changed_.wait_for(lock, limit, [&] { return keptWaiting_ > mark; });
}

}  // namespace zubro::vek
