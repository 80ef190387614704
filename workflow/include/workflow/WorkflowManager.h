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
// The page's launch of a suite product ("suiteProductLaunchClicked") runs on the launch thread,
// never on the thread that delivers the page's messages: the launch waits for the peer's answer,
// and the peer's reports on the way (progress, a launch error) need the UI loop. While a launch
// waits, the messages that would wake the helper event wake the launch instead (launchAnswerEvent);
// "cancelClicked" wakes both.
//
// The members are read and written directly by the state handlers (plain functions taking the
// manager) and by handleMessage. Log component "WorkflowManager".
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
  // Upper limit of the desktop manager's preferences file read by state 21; a larger file is not read.
  static constexpr size_t kMaxPreferencesFileBytes = size_t{1} << 20;
  // After a cancel, how long the link to an elevated helper already started may still take: the
  // helper that links within it is told to end with the run; one that never links holds the run that
  // long at most, not the link's whole time-out.
  static constexpr std::chrono::milliseconds kCancelLinkGrace{10000};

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

  // ---- State handlers of the mode tables ----
  // In a walk a listed state answers its scripted result instead of running (setPlaceholderResults).
  static int32_t launchElevatedHelper(WorkflowManager* manager);              // 1
  static int32_t launchSelfNotElevated(WorkflowManager* manager);             // 2
  static int32_t relaunchFromFWBox(WorkflowManager* manager);                 // 3
  static int32_t readProxyCredentials(WorkflowManager* manager);              // 4
  static int32_t checkNetwork(WorkflowManager* manager);                      // 5
  static int32_t acquireInstallerLocks(WorkflowManager* manager);             // 6
  static int32_t showLockError(WorkflowManager* manager);                     // 10
  static int32_t checkSignedIn(WorkflowManager* manager);                     // 11
  static int32_t checkForUpdate(WorkflowManager* manager);                    // 12
  static int32_t showTyxSignIn(WorkflowManager* manager);                     // 14
  static int32_t checkConsent(WorkflowManager* manager);                      // 15
  static int32_t showConsentScreen(WorkflowManager* manager);                 // 16
  static int32_t enterMainScreen(WorkflowManager* manager);                   // 17
  static int32_t installZnb(WorkflowManager* manager);                        // 18, modes 0 and 4
  static int32_t downloadAndInstallDesktopManager(WorkflowManager* manager);  // 18, mode 5
  static int32_t persistSignIn(WorkflowManager* manager);                     // 19
  static int32_t fetchFeatures(WorkflowManager* manager);                     // 20
  static int32_t readInstallPreferences(WorkflowManager* manager);            // 21
  static int32_t checkConflictingProcesses(WorkflowManager* manager);         // 22
  static int32_t installProduct(WorkflowManager* manager);                    // 23
  static int32_t selectNextSuiteProduct(WorkflowManager* manager);            // 24
  static int32_t installUpdate(WorkflowManager* manager);                     // 25
  static int32_t checkPackageExpiry(WorkflowManager* manager);                // 26
  static int32_t downloadPackage(WorkflowManager* manager);                   // 27
  static int32_t uninstallProduct(WorkflowManager* manager);                  // 28
  static int32_t uninstallDesktopManager(WorkflowManager* manager);           // 29
  static int32_t showInstallFinish(WorkflowManager* manager);                 // 30, modes 0 and 5
  static int32_t showSuiteInstallFinish(WorkflowManager* manager);            // 30, mode 4
  static int32_t showUpdateFinish(WorkflowManager* manager);                  // 31
  static int32_t showUninstallFinish(WorkflowManager* manager);               // 32
  static int32_t showDownloadFinish(WorkflowManager* manager);                // 33
  static int32_t launchDesktopManager(WorkflowManager* manager);              // 34
  static int32_t launchProduct(WorkflowManager* manager);                     // 35
  static int32_t releaseLocksState(WorkflowManager* manager);                 // 37
  static int32_t showInstallOptions(WorkflowManager* manager);                // 38, modes 0 and 5
  static int32_t showSuiteOptions(WorkflowManager* manager);                  // 38, mode 4
  static int32_t showDownloadOptions(WorkflowManager* manager);               // 38, mode 6
  static int32_t showUninstallPreferences(WorkflowManager* manager);          // 39
  static int32_t showUpdateAvailable(WorkflowManager* manager);               // 40
  static int32_t showNoUpdateAvailable(WorkflowManager* manager);             // 41
  static int32_t checkDiskSpace(WorkflowManager* manager);                    // 42
  static int32_t showBrowserTyxSignIn(WorkflowManager* manager);              // 43
  static int32_t quitWorkflowState(WorkflowManager* manager);                 // 44

  // Whether the mode has a table of its own (false for a mode without one, whose run ends through
  // "genericError").
  static bool isModeComplete(int32_t mode);
  // A walk over the mode's table: a listed state answers the given results instead of running (per
  // state, in order, the last one repeated); a state not listed runs (states 0, 37 and 44 always
  // run). For the trace tool and tests; set before the run starts.
  void setPlaceholderResults(const std::map<int32_t, std::vector<int32_t>>& results);

  // ---- Support operations ----
  // Proxy credentials to the profile (kept when rememberProxyCredentials is exactly "true"),
  // analytics, the user interface ("setProxyCredentials") and the settings.
  void setProxyCredentials();
  // The page's retry, by the current state: run the waiting state again, or have the peer retry.
  void retry();
  // The consent record in the user's application support folder, replaced atomically.
  void saveConsentRecord(const std::string& consentButtonLabel);
  // Proxy credentials into RequestInfo unless the driver XML carries its own.
  void addProxyToDriverXml(std::string& driverXml);
  // uiDisplayLanguage, verifyZips (modes 0 and 4) and FeaturesData into RequestInfo.
  void addRequestInfoExtras(std::string& driverXml);
  // Launches the first product that matches; waits for the peer's answer (launchAnswerEvent) on
  // this thread, which must not be the UI loop's.
  void launchSuiteProduct(const std::string& sapCode, const std::string& codexVersion,
                          const std::string& platform);
  // The page's launch request, handed to the launch thread (started at the first request), which
  // runs the launches one after the other: the peer takes one command of a group at a time. At most
  // kMaxPendingLaunches requests wait; a further one is dropped with a log line.
  void requestSuiteProductLaunch(const std::string& sapCode, const std::string& codexVersion,
                                 const std::string& platform);
  static constexpr size_t kMaxPendingLaunches = 8;
  // Whether the installed install engine is at least the metadata's minimum runtime version.
  bool isMinimumRuntimeSupported();
  // Opens the suite's URI handler application with "--register=1".
  void registerUriHandler();
  // The consent record's path; false when the user's application support folder is unknown.
  static bool consentRecordPath(std::string& path);

  // ---- Package download (mode 6) ----
  // The body of the package download thread (argument: the manager).
  static void packageDownloadThread(void* manager);
  // Moves the finished download to the package's file name (the first free one) in the folder.
  void onPackageDownloaded(const std::string& temporaryName);
  // Deletes the download under the temporary name, its partial file and the partial's state file.
  void deletePartialDownload(const std::string& temporaryName);
  // Joins the download thread when there is one.
  void joinDownloadThread();
  // The package states' clock: seconds since the epoch and pauses. Null uses the system's; tests
  // set their own.
  std::function<int64_t()> nowSeconds;
  std::function<void(int64_t milliseconds)> sleepMilliseconds;

  // Set before the run starts; null goes back to the mode's tables.
  void setStateTableBuilder(StateTableBuilder builder) { stateTableBuilder = std::move(builder); }
  // The workflow's pauses (state 35 waits 5 s after the launch); tests replace it. Null sleeps.
  using Sleeper = std::function<void(int64_t microseconds)>;
  void setSleeper(Sleeper replacement) { sleeper = std::move(replacement); }
  void pause(int64_t microseconds);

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
  // Analytics was turned off because the identity service refused the user's sign-in: it stays off
  // for the run, whatever a later network check finds.
  std::atomic<bool> analyticsOffForRefusedSignIn{false};
  FWStateMachine stateMachine;
  int32_t errorCode = 0;
  // The installer's locks failed because their folder cannot be made or used, or a lock file in it
  // cannot be used, not because another run holds them (set by acquireInstallerLocks).
  bool lockFolderUnusable = false;
  std::atomic<int32_t> lastResult{-1};
  std::atomic<bool> running{false};
  std::atomic<bool> cancelled{false};
  // A product error ("fwInstallError", "fwUninstallError", "fwCheckForUpdateError") went to the
  // page and the user has not yet answered it (retry, skip) nor has the product command ended
  // otherwise (its cancel, another command's answer): a completion of the product, or the update
  // check's answer, is not taken meanwhile.
  std::atomic<bool> productErrorPending{false};
  // The update check's error waits on the page and the peer has ended the check all the same (its
  // answer came after the error): the check is over, so a retry asks the peer for a new check.
  std::atomic<bool> failedUpdateCheckEnded{false};
  bool keepUserPreferences = false;
  bool downloadRetried113 = false;
  bool downloadRetried119 = false;
  bool downloadSingleStream = false;
  // While a package download works in a folder it holds open (root downloading into the console
  // user's own download folder): that folder's name in /proc; empty otherwise. Download thread only.
  std::string downloadFolderInUse;
  ProgressReporter* progressReporter = nullptr;  // owned
  KivoUtils::Kivo_Event_t userActionEvent = nullptr;    // owned
  KivoUtils::Kivo_Event_t helperActionEvent = nullptr;  // owned
  KivoUtils::Kivo_Event_t launchAnswerEvent = nullptr;  // owned; see the top of this file
  std::atomic<bool> launchWaiting{false};               // a launch waits on launchAnswerEvent
  KivoUtils::SystemLevelMutex bootstrapperLock{kBootstrapperLockId};
  KivoUtils::NativeLock dezLock{kDezLockId, 1, KivoUtils::kLockTypeTmpFolder, nullptr, false};
  KivoUtils::NativeLock znbInstallationLock{kZnbInstallationLockId, 1, KivoUtils::kLockTypeTmpFolder, nullptr, false};
  // An element of the metadata's product list; null until the run starts (and in mode 6).
  ESDProductInfo** productCursor = nullptr;

 private:
  // The mode's own table; false (nothing registered) for a mode without one.
  bool buildModeTable();
  // "advance": marks the current product and moves the cursor one further, never past the end.
  void advanceProduct(bool skipped);
  void handleSuiteSelection(void* parser);
  // In a walk, the next listed result of the state; false when the state is not listed.
  bool walkResult(int32_t stateId, int32_t& result);

  struct LaunchRequest {
    std::string sapCode, codexVersion, platform;
  };
  void launchLoop();
  // Drops waiting launch requests, ends a launch's wait and joins the launch thread.
  void stopLaunches();

  StateTableBuilder stateTableBuilder;
  Sleeper sleeper;
  std::mutex launchMutex;
  std::condition_variable launchChanged;
  std::deque<LaunchRequest> launchRequests;
  bool launchesStopped = false;
  std::thread launchThread;
  std::mutex placeholderMutex;
  bool walking = false;
  std::map<int32_t, std::deque<int32_t>> placeholderResults;
};
