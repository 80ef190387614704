#pragma once
// Runs a test's body in a mount namespace of its own, so that what it mounts (a FUSE filesystem of
// the test's, a filesystem image) is seen by nobody else.
#include <sched.h>
#include <sys/mount.h>

#include <functional>
#include <thread>

namespace kivo::test {

// Runs `body` on a thread of its own in a private mount namespace: what it mounts there is seen by
// that thread and by the threads and programs it starts, by nobody else, and goes with the thread.
// False (nothing ran) when the machine gives no such namespace.
inline bool InPrivateMountNamespace(const std::function<void()>& body) {
  bool entered = false;
  std::thread thread([&] {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
    entered = true;
    body();
  });
  thread.join();
  return entered;
}

}  // namespace kivo::test
