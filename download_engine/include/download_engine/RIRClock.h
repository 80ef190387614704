#pragma once
// The engine's clock: every time-out, wait and back-off of the download engine reads the time and
// sleeps through it, so tests can replace it with a clock that moves on without waiting.
#include <cstdint>

class RIRClock {
 public:
  virtual ~RIRClock() = default;
  // Wall-clock seconds since the epoch.
  virtual uint64_t nowSeconds() = 0;
  // A monotonic millisecond count (only differences are meaningful).
  virtual uint64_t nowMilliseconds() = 0;
  virtual void sleepMilliseconds(uint64_t milliseconds) = 0;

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
};
