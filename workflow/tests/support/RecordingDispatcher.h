#pragma once
// A gateway dispatcher for tests and kivo_wftrace: records every posted message (target, name,
// data), delivers target 1 to the workflow's handleMessage, and answers by script: "on <name> to
// target <T>, post <name> with <data> to target <to>". An answer is posted through the gateway
// (so it is recorded too) either inside the post that triggered it, on the posting thread, as the
// silent mediator answers, or from a thread of its own after a short pause, as the page or the
// peer answers. The gateway's dispatcher is a plain function: one recorder per process at a time.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bootstrap/MessageGateway.h"

class WorkFlowBase;

namespace wftest {

struct PostedMessage {
  int32_t target;
  std::string name;
  std::string data;
  bool peerDelivered = false;  // the gateway still delivered the peer's messages when this was posted
};

struct Answer {
  int32_t onTarget = 0;
  std::string onName;  // "*": any message to that target
  std::string name;    // what is posted in answer
  std::string data;
  int32_t target = MessageGateway::kTargetWorkflow;
  bool async = false;  // from a thread of its own, after `delay`
  std::chrono::milliseconds delay{30};
  int times = 1;  // how many matching posts it answers; -1 every one
};

class RecordingDispatcher {
 public:
  // Installs itself as `gateway`'s dispatcher. The workflow may be set later (setWorkflow).
  explicit RecordingDispatcher(MessageGateway& gateway, WorkFlowBase* workflow = nullptr);
  // Joins the answer threads; then no message reaches this recorder any more.
  ~RecordingDispatcher();
  RecordingDispatcher(const RecordingDispatcher&) = delete;
  RecordingDispatcher& operator=(const RecordingDispatcher&) = delete;

  void setWorkflow(WorkFlowBase* workflow);
  // With a real peer: messages to target 2 are also written to the gateway's pipe.
  void setForwardToPeer(bool forward);
  // Names the gateway's pipe (a real link, ScriptedGateway::realLink), keeping this dispatcher.
  void usePipe(const std::string& pipeName);
  void answer(const Answer& answer);

  std::vector<PostedMessage> messages() const;
  // "T<target> <name>" of every message, in order.
  std::vector<std::string> names() const;
  // Waits until `done` holds for the messages so far (a failing test waits up to `limit`).
  bool waitFor(const std::function<bool(const std::vector<PostedMessage>&)>& done,
               std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  bool waitForMessage(int32_t target, const std::string& name,
                      std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  // Joins the answer threads started so far.
  void joinAnswers();

 private:
  static void Dispatch(int32_t target, const std::string& envelope);
  void dispatch(int32_t target, const std::string& name, const std::string& data, const std::string& envelope);

  MessageGateway& gateway_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  WorkFlowBase* workflow_ = nullptr;
  bool forwardToPeer_ = false;
  std::vector<PostedMessage> messages_;
  std::vector<Answer> answers_;
  std::vector<std::thread> answerThreads_;
};

// Splits a gateway envelope into name and data; false when it is not one.
bool ParseEnvelope(const std::string& envelope, std::string& name, std::string& data);

}  // namespace wftest
