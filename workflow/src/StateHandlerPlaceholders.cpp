// State handlers that are not built yet. Each logs that it ran and returns -1 (or the walk's result
// for its state). A handler leaves this file, and kPlaceholders, when it is built; a mode runs its
// own table once none of its handlers is listed here.
#include <algorithm>
#include <iterator>

#include "bootstrap/LogSink.h"
#include "workflow/WorkflowManager.h"

#define KIVO_PLACEHOLDER_STATE(name) \
  int32_t WorkflowManager::name(WorkflowManager* manager) { return placeholderState(manager, #name); }

KIVO_PLACEHOLDER_STATE(launchSelfNotElevated)
KIVO_PLACEHOLDER_STATE(checkForUpdate)
KIVO_PLACEHOLDER_STATE(checkConflictingProcesses)
KIVO_PLACEHOLDER_STATE(selectNextSuiteProduct)
KIVO_PLACEHOLDER_STATE(installUpdate)
KIVO_PLACEHOLDER_STATE(checkPackageExpiry)
KIVO_PLACEHOLDER_STATE(downloadPackage)
KIVO_PLACEHOLDER_STATE(uninstallProduct)
KIVO_PLACEHOLDER_STATE(uninstallDesktopManager)
KIVO_PLACEHOLDER_STATE(showSuiteInstallFinish)
KIVO_PLACEHOLDER_STATE(showUpdateFinish)
KIVO_PLACEHOLDER_STATE(showUninstallFinish)
KIVO_PLACEHOLDER_STATE(showDownloadFinish)
KIVO_PLACEHOLDER_STATE(showSuiteOptions)
KIVO_PLACEHOLDER_STATE(showDownloadOptions)
KIVO_PLACEHOLDER_STATE(showUninstallPreferences)
KIVO_PLACEHOLDER_STATE(showUpdateAvailable)
KIVO_PLACEHOLDER_STATE(showNoUpdateAvailable)
KIVO_PLACEHOLDER_STATE(checkDiskSpace)

#undef KIVO_PLACEHOLDER_STATE

namespace {

const FWStateMachine::Handler kPlaceholders[] = {
    &WorkflowManager::launchSelfNotElevated,
    &WorkflowManager::checkForUpdate,
    &WorkflowManager::checkConflictingProcesses,
    &WorkflowManager::selectNextSuiteProduct,
    &WorkflowManager::installUpdate,
    &WorkflowManager::checkPackageExpiry,
    &WorkflowManager::downloadPackage,
    &WorkflowManager::uninstallProduct,
    &WorkflowManager::uninstallDesktopManager,
    &WorkflowManager::showSuiteInstallFinish,
    &WorkflowManager::showUpdateFinish,
    &WorkflowManager::showUninstallFinish,
    &WorkflowManager::showDownloadFinish,
    &WorkflowManager::showSuiteOptions,
    &WorkflowManager::showDownloadOptions,
    &WorkflowManager::showUninstallPreferences,
    &WorkflowManager::showUpdateAvailable,
    &WorkflowManager::showNoUpdateAvailable,
    &WorkflowManager::checkDiskSpace,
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
