/*
 * Forwards time reads, waits and sleeps to the standard library, with one shared instance.
 */
#include "KivoUtils/WaitClock.h"

#include <thread>

namespace KivoUtils {

WaitClock::TimePoint WaitClock::now() const { return Clock::now(); }

bool WaitClock::waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, TimePoint deadline,
                          const std::function<bool()>& done) {
  // Returns the last result of done, so true is possible even at the deadline.
  return cv.wait_until(lock, deadline, done);
}

void WaitClock::sleepFor(Duration duration) { std::this_thread::sleep_for(duration); }

WaitClock& WaitClock::Steady() {
  // Never deleted, so the reference stays valid during static destruction.
  static WaitClock* const clock = new WaitClock();
  return *clock;
}

}  // namespace KivoUtils
