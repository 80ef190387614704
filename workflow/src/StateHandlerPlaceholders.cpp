// State handlers that are not built yet. Each logs that it ran and returns -1 (or the walk's result
// for its state). A handler leaves this file, and kPlaceholders, when it is built; a mode runs its
// own table once none of its handlers is listed here.
#include <algorithm>
#include <iterator>

#include "bootstrap/LogSink.h"
#include "workflow/WorkflowManager.h"

#define KIVO_PLACEHOLDER_STATE(name) \
  int32_t WorkflowManager::name(WorkflowManager* manager) { return placeholderState(manager, #name); }

KIVO_PLACEHOLDER_STATE(downloadAndInstallDesktopManager)
KIVO_PLACEHOLDER_STATE(readInstallPreferences)
KIVO_PLACEHOLDER_STATE(installProduct)
KIVO_PLACEHOLDER_STATE(showInstallFinish)
KIVO_PLACEHOLDER_STATE(launchDesktopManager)
KIVO_PLACEHOLDER_STATE(launchProduct)

#undef KIVO_PLACEHOLDER_STATE

namespace {

const FWStateMachine::Handler kPlaceholders[] = {
    &WorkflowManager::downloadAndInstallDesktopManager,
    &WorkflowManager::readInstallPreferences,
    &WorkflowManager::installProduct,
    &WorkflowManager::showInstallFinish,
    &WorkflowManager::launchDesktopManager,
    &WorkflowManager::launchProduct,
};

}  // namespace

bool WorkflowManager::isPlaceholderHandler(FWStateMachine::Handler handler) {
  return std::find(std::begin(kPlaceholders), std::end(kPlaceholders), handler) != std::end(kPlaceholders);
}

int32_t WorkflowManager::placeholderState(WorkflowManager* manager, const char* name) {
  const int32_t state = manager->stateMachine.getCurrentState();
  const int32_t result = manager->nextPlaceholderResult(state);
  gLogSinkFnPtr(kivo::LOG_INFO, gLogSubDomain, "WorkflowManager", "", "",
                "State %d (%s) is not built yet; result %d.", static_cast<int>(state), name,
                static_cast<int>(result));
  return result;
}
