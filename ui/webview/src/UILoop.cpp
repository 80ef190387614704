/*
 * Runs queued functions one at a time, in posting order, on the thread that calls run(), which
 * startThread() can supply. The posting threads and the loop share the queue and the stop flag
 * under one mutex. After stop() new work is refused, but work already queued still runs before the
 * loop ends.
 */
#include "webview/UILoop.h"

#include <memory>

namespace kivo::webview {

UILoop::~UILoop() { stop(); }

void UILoop::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  loopId_ = std::this_thread::get_id();
  running_ = true;
  for (;;) {
    cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    // Woken with nothing queued means stopping_ is set.
    if (queue_.empty()) break;
    auto fn = std::move(queue_.front());
    queue_.pop_front();
    // Unlocked while the task runs, since it may itself call post() or isLoopThread(), which take
    // mutex_.
    lock.unlock();
    fn();
    lock.lock();
  }
  running_ = false;
  loopId_ = std::thread::id();
}

void UILoop::startThread() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (thread_.joinable()) return;
  thread_ = std::thread([this] { run(); });
}

void UILoop::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  // A task may call stop(): the loop's thread cannot join itself.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool UILoop::post(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return false;
    queue_.push_back(std::move(fn));
  }
  cv_.notify_all();
  return true;
}

bool UILoop::postAndWait(const std::function<void()>& fn) {
  // Queued from the loop's own thread, the task would wait behind its caller forever.
  if (isLoopThread()) {
    fn();
    return true;
  }
  struct Done {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    bool ran = false;
  };
  auto done = std::make_shared<Done>();
  bool queued = post([done, &fn] {
    fn();
    std::lock_guard<std::mutex> l(done->m);
    done->done = done->ran = true;
    done->cv.notify_all();
  });
  if (!queued) return false;
  std::unique_lock<std::mutex> l(done->m);
  // A loop that stops drops nothing already queued, so the wait ends.
  done->cv.wait(l, [&] { return done->done; });
  return done->ran;
}

bool UILoop::isLoopThread() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_ && loopId_ == std::this_thread::get_id();
}

}  // namespace kivo::webview
