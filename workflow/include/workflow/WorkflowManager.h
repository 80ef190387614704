#pragma once
// WorkflowManager: the front process's workflow. Its run drives the installer through the state
// table of the application mode; its handleMessage receives every message from the page and from
// the elevated peer. The application context constructs it (never in helper mode), starts it on
// its own thread, and deletes it at the end of the run.
//
// Waiting protocol: a state that shows a screen posts it to target 0 and calls waitForUserAction; a
// state that commands the peer posts to target 2 and calls waitForHelperAction. Both events are
// auto-reset and keep a signal given before the wait. "cancelClicked" signals both.
//
// The members are read and written directly by the state handlers (plain functions taking the
// manager) and by handleMessage. Log component "WorkflowManager".
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "KivoUtils/EventUtils.h"
#include "KivoUtils/NativeLock.h"
#include "KivoUtils/NativeThread.h"
#include "workflow/FWStateMachine.h"
#include "workflow/WorkFlowBase.h"

class ConfigXml;
class ESDMetaData;
struct ESDProductInfo;
class MessageGateway;
class AnalyticsManager;
class IUserProfileWrapper;
class ProgressReporter;

class WorkflowManager : public WorkFlowBase {
 public:
  // The installer's cross-process locks.
  static constexpr int kBootstrapperLockId = 36875944;
  static constexpr int kDezLockId = 1133816989;
  static constexpr int kZnbInstallationLockId = 19791198;

  // The result that runs the same state again.
  static constexpr int32_t kResultRunAgain = 15;

  // Fills the state machine in place of the mode's tables (tests, the trace tool).
  using StateTableBuilder = std::function<void(WorkflowManager*)>;

  WorkflowManager(ConfigXml* config, int32_t mode, MessageGateway* gateway, AnalyticsManager* analytics,
                  ESDMetaData* metaData);
  // Wakes a run that still waits (cancelled, both events), joins the workflow thread and the
  // download thread, and only then frees the events and the reporter. Held locks are released.
  ~WorkflowManager() override;

  // The run loop: waits for "UILoaded", builds the tables, runs states from 0 until the workflow
  // quits, is cancelled or fails.
  void run() override;
  void handleMessage(const std::string& name, const std::string& data) override;

  void waitForUserAction();
  void waitForHelperAction();
  // Resets the state machine and registers the mode's states and transitions.
  void buildStateTables();
  // Registers the state and, when analytics is set, its enter and leave events.
  void addState(int32_t stateId, FWStateMachine::Handler handler, int32_t enterEventId, int32_t leaveEventId);
  // Position 1 leaves the state, 0 enters it. Nothing once cancelled or without analytics.
  bool reportStateTransition(int32_t stateId, int32_t position);
  // State 37: releases the bootstrapper and dez locks. -1.
  int32_t releaseLocks();
  // State 44: stops the loop, "quit" to the user interface and then to the peer, and clears the
  // gateway's active flag. -1.
  int32_t quitWorkflow();
  // State 0: nothing to do. -1.
  static int32_t startWorkflowState(WorkflowManager* manager);

  // Set before the run starts; null goes back to the mode's tables.
  void setStateTableBuilder(StateTableBuilder builder) { stateTableBuilder = std::move(builder); }

  ConfigXml* config;      // not owned
  ESDMetaData* metaData;  // not owned
  int32_t mode;
  std::unique_ptr<IUserProfileWrapper> profile;
  std::string proxyUserName;
  std::string proxyPassword;
  std::string rememberProxyCredentials = "false";
  std::string updateInfo;
  std::string conflictingProcessData;
  std::string featuresData;
  KivoUtils::NativeThread downloadThread{false};
  AnalyticsManager* analytics;  // not owned
  FWStateMachine stateMachine;
  int32_t errorCode = 0;
  std::atomic<int32_t> lastResult{-1};
  std::atomic<bool> running{false};
  std::atomic<bool> cancelled{false};
  bool keepUserPreferences = false;
  bool downloadRetried113 = false;
  bool downloadRetried119 = false;
  bool downloadSingleStream = false;
  ProgressReporter* progressReporter = nullptr;  // owned
  KivoUtils::Kivo_Event_t userActionEvent = nullptr;    // owned
  KivoUtils::Kivo_Event_t helperActionEvent = nullptr;  // owned
  KivoUtils::SystemLevelMutex bootstrapperLock{kBootstrapperLockId};
  KivoUtils::NativeLock dezLock{kDezLockId, 1, KivoUtils::kLockTypeTmpFolder, nullptr, false};
  KivoUtils::NativeLock znbInstallationLock{kZnbInstallationLockId, 1, KivoUtils::kLockTypeTmpFolder, nullptr, false};
  // An element of the metadata's product list; null until the run starts (and in mode 6).
  ESDProductInfo** productCursor = nullptr;

 private:
  void buildLeastRoad();

  StateTableBuilder stateTableBuilder;
};
