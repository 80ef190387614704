#pragma once
// SIGINT, SIGTERM and SIGHUP held for one test as the installer's main holds them
// (kivo::QuitSignalPipe::holdSignals): a signal the test raises while no quit-signal pipe is open is
// kept instead of ending the test program. The handlers found are put back at the end, and no
// signal stays held for a later test.
#include <signal.h>

#include "bootstrap/QuitSignalPipe.h"

namespace kivo::test {

class HeldQuitSignals {
 public:
  HeldQuitSignals() {
    for (int i = 0; i < 3; ++i) ::sigaction(kSignals[i], nullptr, &saved_[i]);
    kivo::QuitSignalPipe::holdSignals();
  }
  ~HeldQuitSignals() {
    for (int i = 0; i < 3; ++i) ::sigaction(kSignals[i], &saved_[i], nullptr);
    // A pipe takes what is still held.
    kivo::QuitSignalPipe drain;
    if (drain.open()) {
      drain.stop();
      drain.close();
    }
  }
  HeldQuitSignals(const HeldQuitSignals&) = delete;
  HeldQuitSignals& operator=(const HeldQuitSignals&) = delete;

 private:
  static constexpr int kSignals[3] = {SIGINT, SIGTERM, SIGHUP};
  struct sigaction saved_[3] {};
};

}  // namespace kivo::test
