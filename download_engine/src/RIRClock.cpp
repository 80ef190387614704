/*
 * Supplies the engine's time and sleeping through a replaceable clock, with the system clock used
 * while none is installed. The installed pointer is not owned, so the clock must outlive its use.
 */
#include "download_engine/RIRClock.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace {
RIRSystemClock gSystemClock;
std::atomic<RIRClock*> gClock{nullptr};
}  // namespace

RIRClock& RIRClock::current() {
  RIRClock* clock = gClock.load(std::memory_order_acquire);
  return clock ? *clock : gSystemClock;
}

void RIRClock::setCurrent(RIRClock* clock) { gClock.store(clock, std::memory_order_release); }

uint64_t RIRSystemClock::nowSeconds() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

// Steady time, which does not jump when the wall clock is set; its epoch differs from that of
// nowSeconds, so the two must not be mixed.
uint64_t RIRSystemClock::nowMilliseconds() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

void RIRSystemClock::sleepMilliseconds(uint64_t milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

void RIRSystemClock::waitMilliseconds(RIRWakeEvent& event, uint64_t seen, uint64_t milliseconds) {
  event.waitFor(seen, milliseconds);
}
