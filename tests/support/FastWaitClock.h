#pragma once
// A wait clock on which every limit passes at once, for tests of the paths that end a wait at its
// limit: a bounded wait checks its condition, gives other threads a moment of real time (about a
// millisecond), then moves the clock to its deadline; a pause moves the clock by its length after
// the same moment. It counts the waits and pauses it served.
#include <atomic>
#include <chrono>
#include <thread>

#include "KivoUtils/WaitClock.h"

namespace kivo::test {

class FastWaitClock : public KivoUtils::WaitClock {
 public:
  TimePoint now() const override { return Clock::time_point() + Duration(offset_.load()); }

  bool waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, TimePoint deadline,
                 const std::function<bool()>& done) override {
    ++waits_;
    if (done()) return true;
    cv.wait_for(lock, std::chrono::milliseconds(1), done);
    advanceTo(deadline);
    return done();
  }

  void sleepFor(Duration duration) override {
    ++sleeps_;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    advanceTo(now() + duration);
  }

  int waits() const { return waits_.load(); }
  int sleeps() const { return sleeps_.load(); }

 private:
  void advanceTo(TimePoint when) {
    const auto target = (when - Clock::time_point()).count();
    auto current = offset_.load();
    while (current < target && !offset_.compare_exchange_weak(current, target)) {
    }
  }

  std::atomic<Duration::rep> offset_{0};
  std::atomic<int> waits_{0};
  std::atomic<int> sleeps_{0};
};

}  // namespace kivo::test
