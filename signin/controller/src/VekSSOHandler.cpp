/*
 * Watches a flag file and reports sign-in or sign-out through a callback once the file has been
 * quiet for a while. The watcher thread passes each change to OnFlagFileChange, which drops old
 * ones and turns the content into a cause. CallbackAsync then sets a deadline that a separate
 * waiter thread sits out before it calls back. Two mutexes divide the state: watcherMutex_ covers
 * the watcher and its task, debounceMutex_ the deadline, the cause and the callback. Create keeps
 * one current handler for the process and stops the one before it.
 */
#include "signin/controller/VekSSOHandler.h"

#include <utility>
#include <vector>

#include "signin/foundation/logging/VekLog.h"
#include "signin/foundation/platform/FileLocations.h"
#include "signin/foundation/platform/FileSystemUtils.h"
#include "signin/foundation/platform/OSUtils.h"
#include "signin/foundation/platform/ThreadWrapper.h"
#include "signin/foundation/platform/VekFileWatcher.h"

namespace zubro::vek::internal {

namespace {

constexpr const char* kComponent = "SSOWatcher";

std::mutex& CurrentMutex() {
  // Allocated and never freed, so that threads still running at process exit do not meet a
  // destroyed mutex.
  static auto* mutex = new std::mutex;
  return *mutex;
}

std::shared_ptr<VekSSOHandler>& CurrentHandler() {
  static auto* current = new std::shared_ptr<VekSSOHandler>;
  return *current;
}

// Wall-clock time, because it is compared with file modification times; the debounce deadline uses
// clock_ instead.
int64_t NowMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Makes content fit for one log line: a newline becomes \x0a, and a backslash \x5c, so that an
// escape cannot be confused with literal text. The limit counts input bytes, each of which can
// grow to four characters.
std::string ShortenedPrintable(const std::string& content, size_t limit) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  const size_t shown = std::min(content.size(), limit);
  for (size_t i = 0; i < shown; ++i) {
    const auto b = static_cast<unsigned char>(content[i]);
    if (b < 0x20 || b > 0x7e || b == '\\') {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xf];
    } else {
      out += static_cast<char>(b);
    }
  }
  if (content.size() > limit) out += "...";
  return out;
}

std::shared_ptr<VekSSOHandler> VekSSOHandler::Create(Callback callback, std::shared_ptr<ControllerClock> clock,
                                                     std::chrono::milliseconds quietPeriod) {
  std::lock_guard<std::mutex> guard(CurrentMutex());
  std::shared_ptr<VekSSOHandler>& current = CurrentHandler();
  if (current && !current->IsStopped()) current->Stop();
  // The handler has to be owned by a shared_ptr, since CallbackAsync calls shared_from_this.
  current.reset(new VekSSOHandler(std::move(callback), std::move(clock), quietPeriod));
  return current;
}

std::shared_ptr<VekSSOHandler> VekSSOHandler::Current() {
  std::lock_guard<std::mutex> guard(CurrentMutex());
  return CurrentHandler();
}

VekSSOHandler::VekSSOHandler(Callback callback, std::shared_ptr<ControllerClock> clock,
                             std::chrono::milliseconds quietPeriod)
    : callback_(std::move(callback)),
      clock_(clock ? std::move(clock) : ControllerClock::Steady()),
      quietPeriod_(quietPeriod) {
  std::vector<std::string> paths;
  // A true result counts as failure. path_ then stays empty, which makes StartWatching start
  // nothing.
  if (FileLocations::GetSSOCheckFilePaths(paths) || paths.empty()) {
    VekLog(kLogError, kComponent, "", "%s: Can't find path to SSO check file", "VekSSOHandler");
  } else {
    path_ = paths.front();
  }
}

// Only the watcher has to be ended here: a running waiter holds a reference, so the destructor
// cannot run before the waiter is done.
VekSSOHandler::~VekSSOHandler() { EndWatcherTask(); }

void VekSSOHandler::EndWatcherTask() {
  stopped_ = true;
  std::shared_ptr<VekFileWatcher> watcher;
  std::future<void> task;
  {
    std::lock_guard<std::mutex> guard(watcherMutex_);
    watcher = fileWatcher_;
    task = std::move(watcherTask_);
  }
  // Stopping and waiting happen outside the lock, because the task takes watcherMutex_ itself
  // while it starts and could otherwise never finish.
  if (watcher) watcher->StopWatching();
  if (task.valid()) task.wait();
}

void VekSSOHandler::StartWatching() {
  // Not stopped from here on, so a Stop that comes while the task starts is seen by the task.
  stopped_ = false;
  if (path_.empty()) return;
  // Changes stamped no later than the start are treated as already handled.
  lastProcessed_ = NowMilliseconds();
  // The destructor and Stop wait for the task, so it may use the handler without holding it.
  std::lock_guard<std::mutex> guard(watcherMutex_);
  if (watcherTask_.valid()) return;  // already watching
  watcherTask_ = ThreadWrapper::RunAsync([this] { StartSSOFileWatcher(); }, "AuthStatusFileWatcher");
}

void VekSSOHandler::StartSSOFileWatcher() {
  VekLog(kLogDebug, kComponent, "", "%s: invoked", "StartSSOFileWatcher");
  std::shared_ptr<VekFileWatcher> watcher;
  {
    // Shares the lock with EndWatcherTask, so either that method finds the watcher here, or this
    // one finds stopped_ set.
    std::lock_guard<std::mutex> guard(watcherMutex_);
    // A Stop that came first found no watcher to stop: do not start one.
    if (stopped_.load()) return;
    watcher = std::make_shared<VekFileWatcher>(
        path_, [this](int status, const std::string& content) { OnFlagFileChange(status, content); });
    fileWatcher_ = watcher;
  }
  // Returns at once when Stop reached the watcher before its loop began.
  watcher->StartWatching();
}

bool VekSSOHandler::IsWatching() {
  std::lock_guard<std::mutex> guard(watcherMutex_);
  return fileWatcher_ && fileWatcher_->IsRunning();
}

void VekSSOHandler::OnFlagFileChange(int status, const std::string& content) {
  // The destructor counts the change on every way out of the method, after its handling is done.
  struct Handled {
    std::atomic<uint64_t>& count;
    ~Handled() { ++count; }
  } handled{changesHandled_};
  if (path_.empty()) return;
  int64_t seconds = 0;
  if (!FileSystemUtils::GetFileModificationTime(path_, seconds)) return;
  const int64_t modified = seconds * 1000;
  // File times are in whole seconds. After a change at second 5 was handled the mark is 5000, so
  // another notice for second 5 is dropped, while second 6 gives 6000 and passes.
  if (lastProcessed_.load() >= modified) return;
  if (status != 0) {
    VekLog(kLogError, kComponent, "", "%s: Couldn't read VekU flag file", "operator()");
    return;
  }
  // Unknown content does not move the mark, so a further notice with the same file time is looked
  // at again.
  if (ProcessSSOFileData(content)) lastProcessed_ = modified;
}

bool VekSSOHandler::ProcessSSOFileData(const std::string& content) {
  VekLog(kLogDebug, kComponent, "", "%s: invoked", "ProcessSSOFileData");
  if (content == kFlagSignIn) {
    VekLog(kLogInfo, kComponent, "", "%s: VekU add token detected", "ProcessSSOFileData");
    CallbackAsync(kSignInDetected, quietPeriod_);
    return true;
  }
  if (content == kFlagSignOut) {
    VekLog(kLogInfo, kComponent, "", "%s: VekU remove token detected", "ProcessSSOFileData");
    CallbackAsync(kSignOutDetected, quietPeriod_);
    return true;
  }
  const std::string shown = ShortenedPrintable(content, kLoggedContentLimit);
  VekLog(kLogError, kComponent, "", "%s: Unknown VekU flag content: %s", "ProcessSSOFileData", shown.c_str());
  return false;
}

// Each call moves the deadline and the last cause wins. With a delay of 500 ms, a sign-in at 0 and
// a sign-out at 300 give one callback, at 800, for the sign-out.
void VekSSOHandler::CallbackAsync(AuthCheckTrigger cause, std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> guard(debounceMutex_);
  deadline_ = clock_->Now() + delay;
  pendingCause_ = cause;
  // Tested and set under the lock the waiter holds when it clears the flag, so a change either
  // reaches the running waiter or starts a new one.
  if (waiterRunning_.exchange(true)) {
    debounceSignal_.notify_all();  // the running waiter takes the new deadline and cause
    return;
  }
  // Only the waiter thread holds this reference, so the handler is never released on the caller's
  // (watcher) thread.
  std::shared_ptr<VekSSOHandler> self = shared_from_this();
  try {
    ThreadWrapper::RunDetached([self = std::move(self)] { self->DebounceWaiter(); }, "");
  } catch (...) {
    waiterRunning_ = false;  // no thread: a later change tries again
  }
}

void VekSSOHandler::DebounceWaiter() {
  std::unique_lock<std::mutex> lock(debounceMutex_);
  for (;;) {
    if (stopped_.load()) break;
    if (clock_->Now() >= deadline_) {
      // Runs with debounceMutex_ held, which is how Stop can wait for it. The callback must
      // therefore not call Stop on this handler, as the mutex is not recursive.
      if (callback_) callback_(pendingCause_);
      break;
    }
    // A copy to compare with, so that the wait also ends when CallbackAsync moves the deadline.
    const ControllerClock::TimePoint deadline = deadline_;
    clock_->WaitUntil(debounceSignal_, lock, deadline,
                      [&] { return stopped_.load() || deadline_ != deadline; });
  }
  waiterRunning_ = false;
}

void VekSSOHandler::Stop() {
  // The watcher ends first, so that it cannot request another callback while the waiter is being
  // stopped.
  EndWatcherTask();
  // Taking the debounce lock waits for a callback in progress; the waiter then sees the stop.
  { std::lock_guard<std::mutex> guard(debounceMutex_); }
  debounceSignal_.notify_all();
}

}  // namespace zubro::vek::internal
