#pragma once
// A thin wrapper over one POSIX thread.
#include <pthread.h>

#include <optional>

namespace KivoUtils {

using NativeThreadFunction = void (*)(void*);

// One record per started thread, owned by that thread: what it runs.
struct NativeThreadData {
  NativeThreadFunction function;
  void* argument;
};

class NativeThread {
 public:
  explicit NativeThread(bool detached = false);
  // Forgets the handle; neither joins nor detaches.
  ~NativeThread();
  NativeThread(const NativeThread&) = delete;
  NativeThread& operator=(const NativeThread&) = delete;

  // Starts `function(argument)` on a new thread. False for a null function or when the thread cannot
  // be started. `threadHandle` (may be null) receives the handle.
  bool createNativeThread(NativeThreadFunction function, void* argument, pthread_t* threadHandle);

  // Without `cancel`: joins the thread and writes the join's error number (0 on success) to `error`.
  // With `cancel`: requests cancellation and returns true at once without joining; the thread is
  // detached so that its resources go back to the system when it ends. False when there is no thread.
  bool waitForFinish(int* error, bool cancel);

  std::optional<pthread_t> getHandle() const { return handle; }

 private:
  std::optional<pthread_t> handle;
  bool detached;
};

}  // namespace KivoUtils
