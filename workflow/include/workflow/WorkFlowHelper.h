#pragma once
// WorkFlowHelper: the helper process's workflow. It links the pipe to the front process and runs
// until the front process (or a broken link) tells it to quit.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "workflow/WorkFlowBase.h"

class ConfigXml;
class MessageGateway;

class WorkFlowHelper : public WorkFlowBase {
 public:
  WorkFlowHelper(ConfigXml* configXml, int32_t mode, MessageGateway* gateway);
  ~WorkFlowHelper() override;

  // Returns when "quit" arrived, or at once when the pipe cannot be linked.
  void run() override;
  // "quit" ends run; called on the pipe listener thread.
  void handleMessage(const std::string& name, const std::string& data) override;

 private:
  ConfigXml* configXml_;
  int32_t mode_;
  MessageGateway* gateway_;
  std::mutex mutex_;
  std::condition_variable quitSignal_;
  bool quit_ = false;
};
