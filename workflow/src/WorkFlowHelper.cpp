#include "workflow/WorkFlowHelper.h"

#include "bootstrap/LogSink.h"
#include "bootstrap/MessageGateway.h"

namespace {
constexpr const char* kComponent = "WorkFlowHelper";
}

WorkFlowHelper::WorkFlowHelper(ConfigXml* configXml, int32_t mode, MessageGateway* gateway)
    : WorkFlowBase(gateway), configXml_(configXml), mode_(mode), gateway_(gateway) {}

WorkFlowHelper::~WorkFlowHelper() { joinWorkflowThread(); }

void WorkFlowHelper::run() {
  if (gateway_ == nullptr || !gateway_->initIPC(false)) {
    gLogSinkFnPtr(kivo::LOG_ERROR, gLogSubDomain, kComponent, "", "",
                  "The link to the front process could not be made; the helper ends.");
    return;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  quitSignal_.wait(lock, [this] { return quit_; });
  gLogSinkFnPtr(kivo::LOG_INFO, gLogSubDomain, kComponent, "", "", "Helper workflow ends.");
}

void WorkFlowHelper::handleMessage(const std::string& name, const std::string& /*data*/) {
  if (name == "quit") {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      quit_ = true;
    }
    quitSignal_.notify_all();
    return;
  }
  gLogSinkFnPtr(kivo::LOG_INFO, gLogSubDomain, kComponent, "", "", "Message '%s' is not handled.",
                name.c_str());
}
