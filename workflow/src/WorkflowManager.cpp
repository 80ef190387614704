#include "workflow/WorkflowManager.h"

#include "bootstrap/LogSink.h"
#include "bootstrap/MessageGateway.h"

namespace {
constexpr const char* kComponent = "WorkflowManager";
}

WorkflowManager::WorkflowManager(ConfigXml* configXml, int32_t mode, MessageGateway* gateway,
                                 AnalyticsManager* analytics, ESDMetaData* metadata)
    : WorkFlowBase(gateway), configXml_(configXml), mode_(mode), gateway_(gateway), analytics_(analytics), metadata_(metadata) {}

WorkflowManager::~WorkflowManager() { joinWorkflowThread(); }

void WorkflowManager::run() {
  gLogSinkFnPtr(kivo::LOG_INFO, gLogSubDomain, kComponent, "", "",
                "The installation workflow is not part of this build; the run ends (mode %d).", mode_);
  if (gateway_ != nullptr) gateway_->postMessage(0, "quit", "");
}

void WorkflowManager::handleMessage(const std::string& name, const std::string& /*data*/) {
  gLogSinkFnPtr(kivo::LOG_INFO, gLogSubDomain, kComponent, "", "", "Message '%s' is not handled.",
                name.c_str());
}
