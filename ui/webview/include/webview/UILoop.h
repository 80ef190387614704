#pragma once
// The UI loop: the one thread that owns the web views. Work is posted to it from any thread and runs
// there in posting order. postAndWait runs the work directly when called on the loop itself.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace kivo::webview {

class UILoop {
 public:
  UILoop() = default;
  ~UILoop();
  UILoop(const UILoop&) = delete;
  UILoop& operator=(const UILoop&) = delete;

  // Runs posted work on the calling thread until stop().
  void run();
  // Runs the loop on a thread of its own (tools and tests without a main loop of their own).
  void startThread();
  // Ends run() after the work already posted; joins the loop's own thread.
  void stop();

  // Queues `fn`; false once the loop has stopped.
  bool post(std::function<void()> fn);
  // Runs `fn` on the loop and waits for it; directly when already on the loop. False when the loop
  // stopped before running it.
  bool postAndWait(const std::function<void()>& fn);
  bool isLoopThread() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  bool running_ = false;
  std::thread::id loopId_;
  std::thread thread_;
};

}  // namespace kivo::webview
