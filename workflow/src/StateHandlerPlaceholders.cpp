// The least road and the scripted walk. Every state handler of every mode is built now, so no
// handler counts as a placeholder and every mode runs its own table; `placeholderState` remains for
// handlers that a walk scripts by result.
#include "bootstrap/LogSink.h"
#include "workflow/WorkflowManager.h"

bool WorkflowManager::isPlaceholderHandler(FWStateMachine::Handler /*handler*/) { return false; }

int32_t WorkflowManager::placeholderState(WorkflowManager* manager, const char* name) {
  const int32_t state = manager->stateMachine.getCurrentState();
  const int32_t result = manager->nextPlaceholderResult(state);
  gLogSinkFnPtr(kivo::LOG_INFO, gLogSubDomain, "WorkflowManager", "", "",
                "State %d (%s) is not built yet; result %d.", static_cast<int>(state), name,
                static_cast<int>(result));
  return result;
}
