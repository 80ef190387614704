/*
 * Drives a workflow as a state machine. run() waits for the page, builds the state table, then
 * executes the current state's handler and lets its result choose the next state until a quit or a
 * cancel. The two wait methods block on events until the page or the helper has answered. The
 * running and cancelled flags end the loop; the destructor sets cancelled and signals the events,
 * so that a blocked run can leave before the members it uses are destroyed.
 */
#include "workflow/WorkflowManager.h"

#include <exception>

#include "bootstrap/AnalyticsServices.h"
#include "bootstrap/ConfigXml.h"
#include "bootstrap/ESDMetaData.h"
#include "bootstrap/FWBSUtils.h"
#include "bootstrap/LogSink.h"
#include "bootstrap/MessageGateway.h"
#include "signin_integration/UserProfileSeam.h"
#include "workflow/ProgressReporter.h"

using KivoUtils::EventUtils;

namespace {

constexpr const char* kComponent = "WorkflowManager";
constexpr int32_t kModePackageDownload = 6;
constexpr int32_t kStateStart = 0;
constexpr int32_t kStateQuit = 44;
constexpr int32_t kGenericErrorCode = 1;

}  // namespace

WorkflowManager::WorkflowManager(ConfigXml* configXml, int32_t runMode, MessageGateway* messageGateway,
                                 AnalyticsManager* analyticsManager, ESDMetaData* metadata)
    : WorkFlowBase(messageGateway),
      config(configXml),
      metaData(metadata),
      mode(runMode),
      profile(CreateUserProfileWrapper()),
      analytics(analyticsManager) {
  userActionEvent = EventUtils::CreateEvnt();
  helperActionEvent = EventUtils::CreateEvnt();
  launchAnswerEvent = EventUtils::CreateEvnt();
  // init takes an address, hence the local variable; without metadata the type is 0, and without a
  // configuration the environment is "PROD".
  int32_t signInWorkflowType = metaData != nullptr ? metaData->getSignInWorkflowType() : 0;
  profile->init(&signInWorkflowType, config != nullptr ? config->getEnvironment() : std::string("PROD"));
  analyticsSetUserProfile(analytics, profile.get());
  progressReporter = new ProgressReporter(mode, gateway, analytics, metaData);
}

WorkflowManager::~WorkflowManager() {
  // The run must not wait on events that are about to go, nor use members that are about to go.
  stopLaunches();
  if (thread.getHandle()) {
    // The flag is set before the events: a thread woken first could still read false and go on to
    // its next wait.
    cancelled = true;
    EventUtils::SetEvnt(helperActionEvent);
    EventUtils::SetEvnt(userActionEvent);
  }
  joinWorkflowThread();
  if (downloadThread.getHandle()) {
    // A download still going ends at its next poll.
    cancelled = true;
    EventUtils::SetEvnt(helperActionEvent);
    EventUtils::SetEvnt(userActionEvent);
    joinDownloadThread();
  }
  // The events and the reporter go after the joins, because the threads may use them until they
  // end.
  if (userActionEvent != nullptr) EventUtils::DestroyEvent(userActionEvent);
  if (helperActionEvent != nullptr) EventUtils::DestroyEvent(helperActionEvent);
  if (launchAnswerEvent != nullptr) EventUtils::DestroyEvent(launchAnswerEvent);
  userActionEvent = nullptr;
  helperActionEvent = nullptr;
  launchAnswerEvent = nullptr;
  delete progressReporter;
  progressReporter = nullptr;
}

// ---- Events ----

void WorkflowManager::waitForUserAction() {
  // A failed wait is logged and the method returns as if the action had come, so the caller goes
  // on.
  if (EventUtils::WaitforEvent(userActionEvent, -1) == KivoUtils::kEventError) {
    gLogSinkFnPtr(kivo::LOG_ERROR, gLogSubDomain, kComponent, "", "", "Failed to wait for user action event");
  }
}

void WorkflowManager::waitForHelperAction() {
  // A peer that is gone never answers: a state that commands it after the link broke (the cancel
  // that follows the broken link's error) goes on instead of waiting for ever.
  if (gateway != nullptr && gateway->isLinkBroken()) {
    gLogSinkFnPtr(kivo::LOG_ERROR, gLogSubDomain, kComponent, "", "",
                  "The link to the helper is broken; its answer is not awaited.");
    return;
  }
  if (EventUtils::WaitforEvent(helperActionEvent, -1) == KivoUtils::kEventError) {
    gLogSinkFnPtr(kivo::LOG_ERROR, gLogSubDomain, kComponent, "", "", "Failed to wait for helper action event");
  }
}

// ---- Tables ----

void WorkflowManager::addState(int32_t stateId, FWStateMachine::Handler handler, int32_t enterEventId,
                               int32_t leaveEventId) {
  stateMachine.addState(stateId, handler);
  if (analytics != nullptr) {
    // Position 0 stands for entering a state and 1 for leaving it; run() reports its transitions
    // with the same numbers.
    analyticsRegisterStateEvent(analytics, stateId, 0, enterEventId);
    analyticsRegisterStateEvent(analytics, stateId, 1, leaveEventId);
  }
}

void WorkflowManager::buildStateTables() {
  // Clears states from an earlier build. A stateTableBuilder that is set replaces the mode's own
  // table entirely.
  stateMachine.reset();
  if (stateTableBuilder) {
    stateTableBuilder(this);
    return;
  }
  buildModeTable();  // a mode without a table registers nothing: the run ends through "genericError"
}

// Switches the walk on, even with an empty map. The lists are replaced under the lock because
// walkResult reads them during the run.
void WorkflowManager::setPlaceholderResults(const std::map<int32_t, std::vector<int32_t>>& results) {
  std::lock_guard<std::mutex> lock(placeholderMutex);
  walking = true;
  placeholderResults.clear();
  for (const auto& [state, list] : results) placeholderResults[state].assign(list.begin(), list.end());
}

// Supplies a prepared result in place of running the state's handler. Results are used up in order
// and the last one stays: a list of 3, 5 answers 3, then 5, then 5 again. On false, result is
// untouched and the handler runs.
bool WorkflowManager::walkResult(int32_t stateId, int32_t& result) {
  std::lock_guard<std::mutex> lock(placeholderMutex);
  // The start, the release of the locks and the quit always run.
  if (!walking || stateId == kStateStart || stateId == 37 || stateId == kStateQuit) return false;
  auto found = placeholderResults.find(stateId);
  if (found == placeholderResults.end() || found->second.empty()) return false;
  result = found->second.front();
  if (found->second.size() > 1) found->second.pop_front();
  gLogSinkFnPtr(kivo::LOG_INFO, gLogSubDomain, kComponent, "", "", "State %d answers %d in this walk.",
                static_cast<int>(stateId), static_cast<int>(result));
  return true;
}

int32_t WorkflowManager::startWorkflowState(WorkflowManager*) { return -1; }
int32_t WorkflowManager::releaseLocksState(WorkflowManager* manager) { return manager->releaseLocks(); }
int32_t WorkflowManager::quitWorkflowState(WorkflowManager* manager) { return manager->quitWorkflow(); }

// ---- Run loop ----

void WorkflowManager::run() {
  try {
    // The page's "UILoaded": nothing runs before it.
    waitForUserAction();
    buildStateTables();
    running = true;
    if (mode != kModePackageDownload) {
      // Outside the package download a product is required; the throw lands in the catch below and
      // reaches the page as "genericError".
      if (metaData == nullptr || metaData->products.empty()) {
        gLogSinkFnPtr(kivo::LOG_ERROR, gLogSubDomain, kComponent, "", "", "No product to work on.");
        throw std::exception();
      }
      // Points into the vector's own storage, so adding to products during the run could leave the
      // cursor dangling.
      productCursor = metaData->products.data();
      metaData->currentProduct = *productCursor;
    }
    stateMachine.setCurrentState(kStateStart);
    int32_t previous = kStateStart;
    while (running && !cancelled) {
      lastResult = -1;
      int32_t result = -1;
      const int32_t current = stateMachine.getCurrentState();
      // A state that is not registered goes to runCurrentState even in a walk, so a prepared
      // result cannot hide a gap in the table.
      if (!stateMachine.hasState(current) || !walkResult(current, result)) result = stateMachine.runCurrentState(this);
      // quitWorkflow clears running inside the handler; leaving here avoids asking the table for a
      // state after the quit.
      if (!running) break;
      if (result == kResultRunAgain || cancelled) continue;
      // Leaving is reported before the move and entering after it: going from 0 to 5 sends (0, 1),
      // then (5, 0). A handler that asks to run again skips both.
      reportStateTransition(previous, 1);
      stateMachine.moveToNextState(result);
      previous = stateMachine.getCurrentState();
      reportStateTransition(previous, 0);
    }
  } catch (...) {
    gLogSinkFnPtr(kivo::LOG_ERROR, gLogSubDomain, kComponent, "", "", "Workflow failed in state %d.",
                  static_cast<int>(stateMachine.getCurrentState()));
    std::string data;
    FWBSUtils::createErrorMessageData(data, kGenericErrorCode, false, "", "");
    postMessage(MessageGateway::kTargetUserInterface, "genericError", data);
    waitForUserAction();
  }
  if (cancelled) {
    // A cancel can leave the loop in whatever state it stood, so the closing steps are called
    // directly, the locks first.
    releaseLocks();
    quitWorkflow();
  }
}

bool WorkflowManager::reportStateTransition(int32_t stateId, int32_t position) {
  if (analytics == nullptr || cancelled) return true;
  analyticsSendStateTransitionEvent(analytics, stateId, position);
  gLogSinkFnPtr(kivo::LOG_DEBUG, gLogSubDomain, kComponent, "", "",
                "Sent state transition event with current state: %d, current state pos: %d.", stateId, position);
  return true;
}

// ---- Shared handlers ----

int32_t WorkflowManager::releaseLocks() {
  // A failed release is only logged, so the second lock still gets its turn and the workflow can
  // go on to quit.
  if (!bootstrapperLock.releaseLock()) {
    gLogSinkFnPtr(kivo::LOG_ERROR, gLogSubDomain, kComponent, "", "", "Failed to release bootstrapper lock");
  }
  if (!dezLock.releaseLock()) {
    gLogSinkFnPtr(kivo::LOG_ERROR, gLogSubDomain, kComponent, "", "", "Failed to release dez lock");
  }
  return -1;
}

// Serves both ways out: through quitWorkflowState in the state machine, and directly from run()
// after a cancel.
int32_t WorkflowManager::quitWorkflow() {
  running = false;
  postMessage(MessageGateway::kTargetUserInterface, "quit", "");
  // The peer ends on this "quit" and closes its end of the pipe: from here its messages, and that
  // close, are no longer read (else a good run would end with a broken link reported).
  if (gateway != nullptr) gateway->setActive(false);
  postMessage(MessageGateway::kTargetPeer, "quit", "");
  return -1;
}
