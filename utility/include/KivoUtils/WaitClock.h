#pragma once
// KivoUtils::WaitClock: the clock of bounded waits and pauses. Code that waits for another thread or
// process up to a limit, or pauses between polls, reads the time and waits through a WaitClock, so
// that a test can install one that moves faster than real time instead of waiting for a real
// time-out. Production code uses WaitClock::Steady(), the process's steady clock.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace KivoUtils {

class WaitClock {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;
  using Duration = Clock::duration;

  virtual ~WaitClock() = default;

  virtual TimePoint now() const;
  // Waits on `cv`, with `lock` held, until `done` answers true or the clock reaches `deadline`;
  // answers done()'s last answer. Whoever changes what `done` reads notifies `cv`.
  virtual bool waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, TimePoint deadline,
                         const std::function<bool()>& done);
  // Pauses the calling thread for `duration` of this clock.
  virtual void sleepFor(Duration duration);

  bool waitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Duration limit,
               const std::function<bool()>& done) {
    return waitUntil(cv, lock, now() + limit, done);
  }

  // The process's steady clock (shared, never destroyed).
  static WaitClock& Steady();
};

}  // namespace KivoUtils
