#pragma once
// Follows sign-in and sign-out made by the maker's other applications: they write "SIGNIN" or
// "SIGNOUT" into the flag file ".zubrolicnotification" of the maker's support folder. The handler
// watches that file on the "AuthStatusFileWatcher" thread and, after a quiet period (5 s), calls the
// controller back once with the cause of the last change.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "signin/controller/ControllerClock.h"

namespace zubro::vek::internal {

class VekFileWatcher;

// Causes of an authentication state check; the controller keeps the pending one (-1: none).
enum AuthCheckTrigger : int {
  kAuthCheckNone = -1,
  kDeviceTokenInvalidated = 1,
  kSignOutDetected = 2,
  kSignInDetected = 3,
};

class VekSSOHandler : public std::enable_shared_from_this<VekSSOHandler> {
 public:
  using Callback = std::function<void(AuthCheckTrigger)>;
  static constexpr const char* kFlagSignIn = "SIGNIN";
  static constexpr const char* kFlagSignOut = "SIGNOUT";
  static constexpr std::chrono::seconds kQuietPeriod{5};
  // Unknown flag content is logged escaped and cut to this many bytes.
  static constexpr size_t kLoggedContentLimit = 64;

  // Stops the current handler when it watches, then makes a new stopped handler the current one.
  // The callback runs on a detached thread while the debounce lock is held. `quietPeriod` is the
  // debounce (5 s; the command-line tool's tests shorten it).
  static std::shared_ptr<VekSSOHandler> Create(Callback callback,
                                               std::shared_ptr<ControllerClock> clock = ControllerClock::Steady(),
                                               std::chrono::milliseconds quietPeriod = kQuietPeriod);
  static std::shared_ptr<VekSSOHandler> Current();

  ~VekSSOHandler();
  VekSSOHandler(const VekSSOHandler&) = delete;
  VekSSOHandler& operator=(const VekSSOHandler&) = delete;

  // Once per handler: starts the "AuthStatusFileWatcher" task (nothing is watched without a path).
  void StartWatching();
  // Stops watching and waits for the watcher task; a pending debounce ends without calling back, and
  // a callback in progress has returned when Stop returns. Never call it on the watcher thread or
  // from the callback, nor while holding a lock the callback takes.
  void Stop();

  // The flag file's content: true when it was "SIGNIN" or "SIGNOUT" (a debounced callback follows).
  bool ProcessSSOFileData(const std::string& content);
  // The debounce: the callback runs once with the last cause, `delay` after the last call.
  void CallbackAsync(AuthCheckTrigger cause, std::chrono::milliseconds delay);

  const std::string& GetFlagFilePath() const { return path_; }
  bool IsStopped() const { return stopped_.load(); }
  // True while the file watcher's loop runs.
  bool IsWatching();
  // Milliseconds since 1970 of the last processed change (or of the start of watching).
  int64_t LastProcessed() const { return lastProcessed_.load(); }
  // Number of flag file changes the watcher has handled (taken or ignored) so far.
  uint64_t ChangesHandled() const { return changesHandled_.load(); }

 private:
  // Marks the handler stopped, stops the file watcher and waits for its task.
  void EndWatcherTask();
  VekSSOHandler(Callback callback, std::shared_ptr<ControllerClock> clock, std::chrono::milliseconds quietPeriod);
  void StartSSOFileWatcher();
  void OnFlagFileChange(int status, const std::string& content);
  void DebounceWaiter();

  Callback callback_;
  std::shared_ptr<ControllerClock> clock_;
  std::chrono::milliseconds quietPeriod_;
  std::string path_;
  std::atomic<int64_t> lastProcessed_{0};
  std::atomic<uint64_t> changesHandled_{0};
  std::atomic<bool> stopped_{true};

  std::mutex watcherMutex_;  // guards fileWatcher_ and watcherTask_
  std::shared_ptr<VekFileWatcher> fileWatcher_;
  std::future<void> watcherTask_;

  // Debounce state of this handler.
  std::mutex debounceMutex_;
  std::condition_variable debounceSignal_;
  ControllerClock::TimePoint deadline_{};
  AuthCheckTrigger pendingCause_ = kAuthCheckNone;
  std::atomic<bool> waiterRunning_{false};
};

// The content as a log line may show it: control bytes and bytes above 0x7E as "\xNN", cut to
// `limit` input bytes with "..." after a cut.
std::string ShortenedPrintable(const std::string& content, size_t limit);

}  // namespace zubro::vek::internal
