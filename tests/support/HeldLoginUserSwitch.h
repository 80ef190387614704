#pragma once
// A thread of its own that looks up the console user's folders and stays inside the switch to that
// user (KivoUtils::SwitchToLoginUser) until release() or the object's end, 10 s at most; the
// constructor returns once the switch is made (or after 10 s). For tests of what the process's other
// threads do meanwhile.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "KivoUtils/FileUtils.h"

namespace kivo::test {

class HeldLoginUserSwitch {
 public:
  HeldLoginUserSwitch() : thread_([this] { hold(); }) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!switched_ && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  }
  ~HeldLoginUserSwitch() { release(); }
  HeldLoginUserSwitch(const HeldLoginUserSwitch&) = delete;
  HeldLoginUserSwitch& operator=(const HeldLoginUserSwitch&) = delete;

  // Leaves the switch and waits for the thread's end.
  void release() {
    released_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // The thread's effective user id inside the switch, and after it (known after release()).
  uid_t inside() const { return inside_; }
  uid_t after() const { return after_; }

 private:
  void hold() {
    {
      KivoUtils::SwitchToLoginUser asUser;
      inside_ = ::geteuid();
      switched_ = true;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!released_ && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    after_ = ::geteuid();
  }

  std::atomic<bool> switched_{false}, released_{false};
  std::atomic<uid_t> inside_{static_cast<uid_t>(-1)}, after_{static_cast<uid_t>(-1)};  // -1: not known yet
  std::thread thread_;  // last: it starts once the flags above exist
};

}  // namespace kivo::test
