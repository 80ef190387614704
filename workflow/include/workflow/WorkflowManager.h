#pragma once
// WorkflowManager: the front process's workflow. Until the workflow engine is built it ends the run
// at once: it tells the view mediator to quit.
#include <cstdint>
#include <string>

#include "workflow/WorkFlowBase.h"

class ConfigXml;
class ESDMetaData;
class MessageGateway;
class AnalyticsManager;

class WorkflowManager : public WorkFlowBase {
 public:
  WorkflowManager(ConfigXml* configXml, int32_t mode, MessageGateway* gateway,
                  AnalyticsManager* analytics, ESDMetaData* metadata);
  ~WorkflowManager() override;

  void run() override;
  void handleMessage(const std::string& name, const std::string& data) override;

 private:
  ConfigXml* configXml_;
  int32_t mode_;
  MessageGateway* gateway_;
  AnalyticsManager* analytics_;
  ESDMetaData* metadata_;
};
