/*
 * Records the messages a MessageGateway dispatches and plays scripted answers to them. The gateway
 * calls the plain function Dispatch, which finds the recorder through a process-wide pointer,
 * unpacks the envelope and passes it on. The message is noted and the due answers are picked under
 * the mutex; waking waiters, writing to the pipe, calling the workflow and posting answers happen
 * after it is released. Answers return through the same path, so one can set off another.
 */
#include "support/RecordingDispatcher.h"

#include <atomic>

#include "KivoUtils/XMLParser1.h"
#include "workflow/WorkFlowBase.h"

namespace wftest {
namespace {
std::atomic<RecordingDispatcher*> gCurrent{nullptr};
}

bool ParseEnvelope(const std::string& envelope, std::string& name, std::string& data) {
  KivoUtils::XMLParser1 parser;
  if (!parser.initWithXMLString(envelope)) return false;
  if (!parser.stringValueForXQuery("/BootStrapMsg/MsgName", name)) return false;
  // The name is required but the data is not: clearing first makes a message without MsgData yield
  // an empty string instead of the caller's old value.
  data.clear();
  parser.stringValueForXQuery("/BootStrapMsg/MsgData", data);
  return true;
}

RecordingDispatcher::RecordingDispatcher(MessageGateway& gateway, WorkFlowBase* workflow)
    : gateway_(gateway), workflow_(workflow) {
  // Set before the callback is installed, so that a message dispatched right away finds its
  // recorder.
  gCurrent = this;
  gateway_.setPipeNameAndCallback("", &RecordingDispatcher::Dispatch);
}

RecordingDispatcher::~RecordingDispatcher() {
  // Answer threads use this object and its gateway, so they must end before the callback is
  // removed and the members go.
  joinAnswers();
  gateway_.setPipeNameAndCallback("", nullptr);
  RecordingDispatcher* self = this;
  // Clears the pointer only if it still names this recorder; one created later stays current.
  gCurrent.compare_exchange_strong(self, nullptr);
}

void RecordingDispatcher::setWorkflow(WorkFlowBase* workflow) {
  std::lock_guard<std::mutex> lock(mutex_);
  workflow_ = workflow;
}

void RecordingDispatcher::setForwardToPeer(bool forward) {
  std::lock_guard<std::mutex> lock(mutex_);
  forwardToPeer_ = forward;
}

void RecordingDispatcher::usePipe(const std::string& pipeName) {
  // The gateway takes name and callback together, so the callback is passed again to keep it.
  gateway_.setPipeNameAndCallback(pipeName, &RecordingDispatcher::Dispatch);
}

void RecordingDispatcher::answer(const Answer& answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  answers_.push_back(answer);
}

std::vector<PostedMessage> RecordingDispatcher::messages() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return messages_;
}

std::vector<std::string> RecordingDispatcher::names() const {
  std::vector<std::string> out;
  for (const auto& m : messages()) out.push_back("T" + std::to_string(m.target) + " " + m.name);
  return out;
}

bool RecordingDispatcher::waitFor(const std::function<bool(const std::vector<PostedMessage>&)>& done,
                                  std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate runs with the mutex held, so it must not call messages() or names(), which lock
  // it again. It is also tested before the first wait, so a message already recorded returns at
  // once.
  return changed_.wait_for(lock, limit, [&] { return done(messages_); });
}

bool RecordingDispatcher::waitForMessage(int32_t target, const std::string& name,
                                         std::chrono::milliseconds limit) const {
  return waitFor(
      [&](const std::vector<PostedMessage>& all) {
        for (const auto& m : all) {
          if (m.target == target && m.name == name) return true;
        }
        return false;
      },
      limit);
}

void RecordingDispatcher::joinAnswers() {
  // Threads are joined without the lock because their posts need it in dispatch. Those posts may
  // start further threads, hence the loop until none are left; an async answer with times -1 must
  // not trigger itself, or this never ends.
  for (;;) {
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      threads.swap(answerThreads_);
    }
    if (threads.empty()) return;
    for (auto& t : threads) t.join();
  }
}

void RecordingDispatcher::Dispatch(int32_t target, const std::string& envelope) {
  RecordingDispatcher* self = gCurrent.load();
  std::string name, data;
  if (self == nullptr || !ParseEnvelope(envelope, name, data)) return;
  self->dispatch(target, name, data, envelope);
}

void RecordingDispatcher::dispatch(int32_t target, const std::string& name, const std::string& data,
                                   const std::string& envelope) {
  std::vector<Answer> due;
  WorkFlowBase* workflow = nullptr;
  bool toPeer = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.push_back({target, name, data, gateway_.isActive()});
    workflow = workflow_;
    toPeer = forwardToPeer_ && target == MessageGateway::kTargetPeer;
    for (Answer& a : answers_) {
      // An answer with times 2 goes to 1, then 0, and is skipped from the third match on; -1 is
      // never counted down. All matching answers fire, in the order they were added.
      if (a.times != 0 && a.onTarget == target && (a.onName == name || a.onName == "*")) {
        due.push_back(a);
        if (a.times > 0) --a.times;
      }
    }
  }
  changed_.notify_all();
  if (toPeer) gateway_.writeToPipe(envelope);
  // Called without the lock, since the workflow may post again on this thread and come back here.
  // It runs before the answers are posted, so the workflow has handled a message before its reply
  // arrives.
  if (target == MessageGateway::kTargetWorkflow && workflow != nullptr) workflow->handleMessage(name, data);
  for (const Answer& a : due) {
    if (!a.async) {
      gateway_.postMessage(a.target, a.name, a.data);
      continue;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // The answer is captured by copy, because the local list is gone by the time the thread wakes.
    answerThreads_.emplace_back([this, a] {
      std::this_thread::sleep_for(a.delay);
      gateway_.postMessage(a.target, a.name, a.data);
    });
  }
}

}  // namespace wftest
