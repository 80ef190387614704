#pragma once
// The one clock of the sign-in controller: its timers, schedules, debounces and bounded waits read the
// time and wait through it, so tests can drive them with a manual clock instead of waiting.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace zubro::vek {

class ControllerClock {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;
  using Duration = Clock::duration;

  virtual ~ControllerClock() = default;
  virtual TimePoint Now() const = 0;
  // Waits on `cv` with `lock` held until `done` answers true or the clock reaches `deadline`.
  // Answers done()'s last answer. Whoever changes what `done` reads notifies `cv`.
  virtual bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, TimePoint deadline,
                         const std::function<bool()>& done) = 0;
  bool WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Duration timeout,
               const std::function<bool()>& done) {
    return WaitUntil(cv, lock, Now() + timeout, done);
  }

  // The process's steady clock (shared, never destroyed).
  static std::shared_ptr<ControllerClock> Steady();
};

// A clock that moves only when told. Waiters re-check their deadline at least every millisecond of real
// time, so Advance needs no access to their locks.
class ManualControllerClock : public ControllerClock {
 public:
  ManualControllerClock();
  TimePoint Now() const override;
  bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, TimePoint deadline,
                 const std::function<bool()>& done) override;
  void Advance(Duration step);
  // Number of threads inside WaitUntil right now.
  int Waiters() const;
  // Blocks (real time, up to `limit`) until at least `count` threads wait; true when they do.
  bool AwaitWaiters(int count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Blocks (real time, up to `limit`) until a waiter has looked at the clock after this call and gone
  // on waiting, its deadline not reached; true when one has. With one waiter, it has then seen every
  // earlier Advance and stays before its deadline.
  bool AwaitKeptWaiting(std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  TimePoint now_;
  int waiters_ = 0;
  uint64_t keptWaiting_ = 0;  // looks at the clock that found a deadline still ahead
};

}  // namespace zubro::vek
