#pragma once
// A stand-in for the page's UI loop and the gateway around it, for tests of waits between threads.
//
// FakeUiLoop: one thread runs posted work in posting order. postAndWait from another thread waits
// until the loop has run the work; on the loop itself it runs the work at once, as the HTML
// mediator's loop does. LoopDispatcher: the gateway's dispatcher over such a loop: a message to
// the user interface (target 0) is recorded on the loop through postAndWait (as the HTML mediator
// handles it), a message to the workflow (target 1) goes to its handleMessage on the posting thread,
// and a message to the peer (target 2) goes to the test's peer function on the posting thread.
//
// Two threads that wait on each other can never be joined: a test that finds the loop stuck ends
// the process with its failure (FailStuck) instead of hanging until the test runner's time-out.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bootstrap/MessageGateway.h"
#include "support/RecordingDispatcher.h"
#include "workflow/WorkFlowBase.h"

namespace wftest {

[[noreturn]] inline void FailStuck(const std::string& what) {
  ADD_FAILURE() << "Threads wait on each other: " << what;
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(1);
}

class FakeUiLoop {
 public:
  FakeUiLoop() : thread_([this] { loop(); }) {}
  ~FakeUiLoop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  FakeUiLoop(const FakeUiLoop&) = delete;
  FakeUiLoop& operator=(const FakeUiLoop&) = delete;

  bool onLoop() const { return std::this_thread::get_id() == thread_.get_id(); }

  void post(std::function<void()> work) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(std::move(work));
    }
    changed_.notify_all();
  }

  // From another thread: runs `work` on the loop and waits until it ran (waiting() counts such
  // callers meanwhile).
  void postAndWait(const std::function<void()>& work) {
    if (onLoop()) {
      work();
      return;
    }
    std::mutex doneMutex;
    std::condition_variable doneChanged;
    bool done = false;
    post([&] {
      work();
      std::lock_guard<std::mutex> lock(doneMutex);
      done = true;
      doneChanged.notify_all();
    });
    ++waiting_;
    notify();
    std::unique_lock<std::mutex> lock(doneMutex);
    doneChanged.wait(lock, [&] { return done; });
    --waiting_;
  }
  int waiting() const { return waiting_.load(); }

  // Whether work posted now runs within `limit`: false while the loop is stuck.
  bool serves(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto ran = std::make_shared<std::atomic<bool>>(false);
    post([this, ran] {
      *ran = true;
      notify();
    });
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return ran->load(); });
  }

  // Waits (up to `limit`) until `done` holds; `done` is re-checked whenever the loop runs work or
  // a caller starts waiting for it.
  bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, done);
  }
  // Wakes waitUntil and serves; taking the lock first means no waiter misses the change.
  void notify() {
    { std::lock_guard<std::mutex> lock(mutex_); }
    changed_.notify_all();
  }

 private:
  void loop() {
    for (;;) {
      std::function<void()> work;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;
        work = std::move(queue_.front());
        queue_.pop_front();
      }
      work();
      notify();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::atomic<int> waiting_{0};
  std::thread thread_;
};

class LoopDispatcher {
 public:
  using Peer = std::function<void(const std::string& name, const std::string& data)>;

  LoopDispatcher(MessageGateway& gateway, FakeUiLoop& loop) : gateway_(gateway), loop_(loop) {
    Current() = this;
    gateway_.setPipeNameAndCallback("", &LoopDispatcher::Dispatch);
  }
  ~LoopDispatcher() {
    gateway_.setPipeNameAndCallback("", nullptr);
    Current() = nullptr;
  }
  LoopDispatcher(const LoopDispatcher&) = delete;
  LoopDispatcher& operator=(const LoopDispatcher&) = delete;

  void setWorkflow(WorkFlowBase* workflow) { workflow_ = workflow; }
  void setPeer(Peer peer) { peer_ = std::move(peer); }

  // Every message, in the order they were handled (target 0: on the loop).
  std::vector<PostedMessage> messages() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }
  // "T<target> <name>" of every message, in that order.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& m : messages()) out.push_back("T" + std::to_string(m.target) + " " + m.name);
    return out;
  }
  bool handled(const std::string& entry) const {
    for (const auto& n : names()) {
      if (n == entry) return true;
    }
    return false;
  }

 private:
  static LoopDispatcher*& Current() {
    static LoopDispatcher* current = nullptr;
    return current;
  }
  static void Dispatch(int32_t target, const std::string& envelope) {
    LoopDispatcher* self = Current();
    std::string name, data;
    if (self == nullptr || !ParseEnvelope(envelope, name, data)) return;
    if (target == MessageGateway::kTargetUserInterface) {
      self->loop_.postAndWait([&] { self->record(target, name, data); });
    } else if (target == MessageGateway::kTargetWorkflow) {
      self->record(target, name, data);
      if (WorkFlowBase* workflow = self->workflow_.load()) workflow->handleMessage(name, data);
    } else {
      self->record(target, name, data);
      if (self->peer_) self->peer_(name, data);
    }
  }
  void record(int32_t target, const std::string& name, const std::string& data) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      messages_.push_back({target, name, data});
    }
    loop_.notify();
  }

  MessageGateway& gateway_;
  FakeUiLoop& loop_;
  std::atomic<WorkFlowBase*> workflow_{nullptr};
  Peer peer_;
  mutable std::mutex mutex_;
  std::vector<PostedMessage> messages_;
};

}  // namespace wftest
