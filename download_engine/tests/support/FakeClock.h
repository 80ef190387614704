#pragma once
// A clock for the engine that moves on when slept on instead of waiting: waits, time-outs and
// back-offs run at once. Installed for the lifetime of the object.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "download_engine/RIRClock.h"

namespace kivo::test {

class FakeClock : public RIRClock {
 public:
  explicit FakeClock(uint64_t startSeconds = 1800000000) : millis_(startSeconds * 1000) { RIRClock::setCurrent(this); }
  ~FakeClock() override { RIRClock::setCurrent(nullptr); }
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  uint64_t nowSeconds() override { return millis_.load() / 1000; }
  uint64_t nowMilliseconds() override { return millis_.load(); }
  void sleepMilliseconds(uint64_t milliseconds) override {
    millis_.fetch_add(milliseconds);
    sleeps_.fetch_add(1);
    slept_.fetch_add(milliseconds);
    // Let other threads move without burning the processor.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }

  void advanceSeconds(uint64_t seconds) { millis_.fetch_add(seconds * 1000); }
  uint64_t sleepCount() const { return sleeps_.load(); }
  uint64_t totalSleptMilliseconds() const { return slept_.load(); }

 private:
  std::atomic<uint64_t> millis_;
  std::atomic<uint64_t> sleeps_{0};
  std::atomic<uint64_t> slept_{0};
};

}  // namespace kivo::test
