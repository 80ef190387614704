// The workflow engine's part of the application context's factory functions.
#include "bootstrap/NeighbourFactories.h"
#include "workflow/WorkFlowHelper.h"
#include "workflow/WorkflowManager.h"

// Hands out a bare pointer of the base type, which the caller owns and gives back through
// deleteWorkflow.
WorkFlowBase* createWorkflowManager(ConfigXml* configXml, int32_t mode, MessageGateway* gateway,
                                    AnalyticsManager* analytics, ESDMetaData* metadata) {
  return new WorkflowManager(configXml, mode, gateway, analytics, metadata);
}

WorkFlowBase* createWorkFlowHelper(ConfigXml* configXml, int32_t mode, MessageGateway* gateway) {
  return new WorkFlowHelper(configXml, mode, gateway);
}

void startWorkflow(WorkFlowBase* workflow, bool onOwnThread) { workflow->StartWorkflow(onOwnThread); }

void deliverWorkflowMessage(WorkFlowBase* workflow, const std::string& name, const std::string& data) {
  workflow->handleMessage(name, data);
}

// Deletes through the base pointer, and null does nothing. For a WorkflowManager this can block,
// since its destructor joins the workflow thread and a download still going.
void deleteWorkflow(WorkFlowBase* workflow) { delete workflow; }
