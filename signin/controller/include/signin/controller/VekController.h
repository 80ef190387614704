#pragma once
// The sign-in controller: every operation that needs the sign-in library registers a request, returns
// its number at once and runs on a thread of its own; results and sign-in pages reach the application
// through the data-ready and workflow-ready callbacks with that number. It keeps the in-memory profile,
// the profile refresh schedule (auth check every 30 minutes, refresh every 6 hours once enabled) and the
// initial profile timer, and ends every thread it started when it is destroyed.
//
// Lock order: VekRefreshMutex before VekControllerMutex before the request map's locks;
// VekControllerMutex before timerMutex; the profile lock before VekRefreshMutex; VekLogMutex innermost.
// No future is waited for while one of these locks is held. Callbacks run on request threads with the
// profile lock held (see RequestCallback): they must not call GetCurrentUserGuid, GetCurrentUserId or
// GetInMemoryResult.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "signin/controller/ControllerClock.h"
#include "signin/controller/ProfileDispatch.h"
#include "signin/controller/Request.h"
#include "signin/controller/VekControllerMapHander.h"
#include "signin/controller/VekLibraryEntry.h"
#include "signin/controller/VekLogUploader.h"
#include "signin/controller/VekSSOHandler.h"
#include "signin/controller/WorkflowContinuation.h"
#include "signin/services/APIStatusResult.h"
#include "signin/services/VekAppLib.h"

namespace zubro::vek::internal {
// A forced check that refreshes the profile at the recurring check's next wake.
inline constexpr AuthCheckTrigger kAuthCheckRefreshProfile = static_cast<AuthCheckTrigger>(-3);
}  // namespace zubro::vek::internal

namespace zubro::vekcontroller {

// 0 reinitialised, 1 constructed, 2 workflows initialised, 3 shut down.
enum VekControllerStateValue : int { kStateReinit = 0, kStateConstructed = 1, kStateWorkflows = 2, kStateShutdown = 3 };

std::atomic<int>& VekControllerState();
std::mutex& VekControllerMutex();
std::mutex& VekRefreshMutex();

class VekController {
 public:
  using ProfileResult = zubro::vek::APIStatusResult<zubro::vek::GetVekProfileResult>;
  using TimePoint = zubro::vek::ControllerClock::TimePoint;

  explicit VekController(const zubro::vek::VekAppLibConfig& config);
  // With the library entry and the clock given (tests); null takes the real entry or the steady clock.
  VekController(const zubro::vek::VekAppLibConfig& config, std::unique_ptr<VekLibraryEntry> entry,
                std::shared_ptr<zubro::vek::ControllerClock> clock);
  ~VekController();
  VekController(const VekController&) = delete;
  VekController& operator=(const VekController&) = delete;

  // ---- Lifecycle ----
  ProfileResult InitializeProfileUpdates(RequestCallback dataReady, RequestCallback workflowReady, uint32_t timeoutMs);
  void InitializeWorkflows(const zubro::vek::VekAppRuntimeConfig& runtimeConfig, bool startRecurringChecks);
  void StartRecurringAuthAndProfileChecks();
  void EnableProfileRefresh(TimePoint when);
  void DisableProfileRefresh();
  int GetAppMode() const { return appMode.load(); }
  std::string GetAppLocale();
  std::string GetAppNameForLocale();
  static void GetApplicableLocale(const std::string& locale, std::string& out);

  // ---- Profile requests ----
  // A request of result kind profile; 0 (and nothing created) once shut down.
  unsigned long ExecuteRequest(int api, RequestCallback dataReady, RequestCallback workflowReady,
                               std::function<void(unsigned long)> task);
  unsigned long SignInWithoutSpinner();
  unsigned long SignInInternal(std::string spinnerWorkflow, bool spinner);
  void GetRefreshProfile(std::shared_ptr<const zubro::vek::WorkflowResult> workflowResult,
                         const zubro::vek::internal::GetProfileType& type);
  void InitialProfileTimer();
  void GetInitialProfile();
  unsigned long GetProfile(RequestCallback dataReady, RequestCallback workflowReady);
  ProfileResult GetProfile(unsigned long requestId);
  void GetCachedProfile();
  void ForceProfileRefresh(zubro::vek::internal::AuthCheckTrigger cause, unsigned int delaySeconds);
  void AsyncForceProfileRefresh(zubro::vek::internal::AuthCheckTrigger cause, unsigned int delaySeconds);
  void NotifyData(const std::shared_ptr<Request>& request);

  // ---- Profile processing ----
  // Records a profile answer for the request, hands it to HandleV2Response and, when that does not take
  // it, decides from its status which page the application sees and what result the request keeps. Runs
  // under the profile lock, released only while it waits (up to 30 s) for the cached-profile prefetch.
  // `localSignoutsAtRequest` is the count of local sign-outs noted before the library was asked: an answer
  // asked for before a local sign-out is not applied (the request reports the in-memory profile instead).
  void ProcessV2Profile(unsigned long requestId, ProfileResult result, int responseType,
                        std::optional<uint64_t> localSignoutsAtRequest = std::nullopt);
  // The caller holds the profile lock. Status and payload of `result` become the in-memory profile.
  void UpdateInMemoryProfile(const ProfileResult& result);
  // The caller holds the profile lock. Only the user profile (and the profile status) of `result` replace
  // those of the in-memory profile; the in-memory status stays. Nothing changes when either has no payload.
  void UpdateInMemoryUserProfile(const ProfileResult& result);
  // The caller holds the profile lock. The in-memory profile's user profile becomes "{}": the local
  // sign-out. Profile answers asked for before it are not applied.
  void ClearInMemoryUserProfile();
  std::string GetCurrentUserId(bool profileLockHeld);
  void LogCurrentUser(const std::string& label);
  static ProfileResult ConvertFromVekProfileResultInternal(
      const zubro::vek::APIStatusResult<zubro::vek::internal::GetVekProfileResultInternal>& answer);
  static bool IsProfileStatusCode(const std::error_code& code);

  // ---- Profile response dispatch ----
  // Keeps the auth state, the in-memory profile, the request's result and the refresh schedule in step
  // with a classified profile answer and tells the application. False for an undefined response type and
  // for a sign-in answer before any profile was handled. The caller holds the profile lock.
  bool HandleV2Response(unsigned long requestId, const ProfileResult& result, std::shared_ptr<Request>& request,
                        RequestCallback workflowCallback, int responseType);

  // ---- Workflow pages and workflow notification ----
  // The locally stored page for a status that needs the user, as one JSON line; the empty text for a
  // status without page. Takes the profile lock unless `profileLockHeld`.
  std::string GenerateLSW(std::error_code status, std::shared_ptr<Request> request, bool profileLockHeld);
  // Headed (a workflow callback): NotifyWorkflow. Headless: data for a profile request (its own and the
  // controller's data callbacks), else the request's own data callback only.
  void NotifyWorkflowBeforeData(std::shared_ptr<Request> request, RequestCallback workflowCallback,
                                std::string workflow);
  // Attaches `workflow` to the request and calls `workflowCallback` with its number. A workflow with an
  // initial authentication gets a jump URL (unless appMode is 1): `workflow` is rewritten. An unparsable
  // text is dropped, or, with a spinner up, replaced by the empty text that takes the spinner down.
  void NotifyWorkflow(std::shared_ptr<Request>& request, RequestCallback& workflowCallback, std::string& workflow);
  // The data-ready step for one given callback.
  void NotifyData(const std::shared_ptr<Request>& request, const RequestCallback& callback);
  // Workflows handed to the application and not finished yet.
  int GetOpenWorkflowCount() const { return openWorkflowCount.load(); }

  // ---- Identity queries ----
  std::error_code SetProxyCredentials(const std::string& user, const std::string& password, bool persist);
  zubro::vek::APIStatusResult<zubro::vek::GetProxyCredentialsApiResult> GetProxyCredentials();
  std::string GetCurrentUserGuid();
  std::pair<std::error_code, std::string> GetDeviceId();
  std::pair<std::error_code, std::string> GetDeviceName();
  std::pair<std::error_code, std::string> GetTyxDeviceID();
  bool GetPrincipalDeviceToken(std::string& token);

  // ---- Sign-in state followed from other applications ----
  void HandleSSOEvent(zubro::vek::internal::AuthCheckTrigger cause);
  void HandleTriggeredStateChange();
  // Empties the session principal and starts the local sign-out request (request kind 1); its data-ready
  // report carries the in-memory profile with the user profile "{}".
  void TriggerLocalSignout();

  // ---- Workflow continuation and jump URLs (VekControllerContinuation.cpp) ----
  // What ContinueRequestAfterWorkflow hands to FinishContinuation: the decision (0 retry, 1 continue,
  // 2 finish), the request, the result the request goes on with and the data-ready callbacks a finish
  // tells, in order.
  struct ContinuationRecord {
    int decision = 1;
    std::shared_ptr<Request> request;
    zubro::vek::WorkflowResult workCopy{"", "", "", "", ""};
    VekController* controller = nullptr;
    std::vector<RequestCallback> callbacks;
  };
  // The browser finished the request's workflow. Runs under VekControllerMutex; a finish calls the
  // data-ready callbacks there, so those callbacks must not call an operation that takes
  // VekControllerMutex (for example one that creates a request) on the same thread.
  void ContinueRequestAfterWorkflow(const zubro::vek::WorkflowResult& result);
  // The caller holds VekControllerMutex.
  void FinishContinuation(const ContinuationRecord& record);
  // Restarts the request behind a spinner page; `callback` is called with the request number (0 when
  // the workflow names no request), later and on another thread. Throws std::runtime_error when
  // `callback` is empty.
  void ContinueReqAfterSpinner(const zubro::vek::WorkflowEntity& workflow, RequestCallback callback);
  void UpdateWorkflowWithJumpUrl(zubro::vek::WorkflowEntity& workflow);
  // A jump URL through a continue token: with the cached access token, else a freshly fetched one;
  // the empty text when neither gives one.
  std::string CreateJumpUrl(const std::string& clientId, const std::string& target, const std::string& scope,
                            const std::string& responseType);
  static std::string ParseJumpUrl(const std::string& json);
  // The request's latest workflow JSON; the empty text when it has none. Workflow callbacks call it
  // on the thread that holds the profile lock for them; any other caller only tries the lock (for the
  // usage event a profile request's workflow sends while no profile is usable), and the event is left
  // out while another thread holds it.
  std::string GetWorkflow(unsigned long requestId);
  std::shared_ptr<Request> GetRequestForWorkflowId(const std::string& workflowId);
  bool IsSyncAuthEnabled();

  // ---- Access tokens and authorization results (VekControllerTokens.cpp) ----
  using TyxResult = zubro::vek::APIStatusResult<zubro::vek::GetTyxAccessTokenApiResult>;
  using AuthorizationResult = zubro::vek::APIStatusResult<zubro::vek::ProcessAuthResultApiResult>;
  // A request of result kind T (GetVekProfileResult, GetTyxAccessTokenApiResult or
  // ProcessAuthResultApiResult) whose runs start `body` with the request number on a thread of their
  // own; it runs at once once workflows are initialised, else with InitializeWorkflows. 0 (and nothing
  // created) once shut down.
  template <typename T>
  unsigned long ExecuteRequest(int api, RequestCallback dataReady, RequestCallback workflowReady,
                               std::function<void(unsigned long)> body);
  // A request of kind 2: asks the library for the access token (throttled) and reports the answer.
  unsigned long GetTyxAccessToken(RequestCallback dataReady, RequestCallback workflowReady, bool forceRefresh);
  // The request's latest answer: status 7 for a number never handed out, 1 while it has none.
  TyxResult GetTyxAccessToken(unsigned long requestId);
  void ProcessTyxResult(unsigned long requestId, const TyxResult& result);
  // A request of kind 7 without callbacks; its number is not handed out.
  void ProcessAuthorizationResult(const zubro::vek::WorkflowResult& workflowResult);
  AuthorizationResult ProcessAuthorizationResultSync(const zubro::vek::WorkflowResult& workflowResult);
  static std::string ParseAccessToken(const std::string& json);

  // The last user GUID that GetCurrentUserGuid reported is process-wide; tests start from empty.
  static void ResetLastReportedGuidForTesting();

  // ---- Read access for the application and tests ----
  VekControllerMapHander& RequestMap() { return *requestMap; }
  int GetAuthState() const { return authState.load(); }
  int GetProfileSequence() const { return profileSequence.load(); }
  int GetRunMode() const { return runMode; }
  bool ConfigFailed() const { return configFailed; }
  // {inMemoryStatus, inMemoryProfile} under the profile lock.
  ProfileResult GetInMemoryResult();

 private:
  void Log(int level, const char* errorId, const char* format, ...) __attribute__((format(printf, 4, 5)));
  // The usable-profile rule; the caller holds profileMutex.
  bool IsProfileUsableLocked() const;
  bool IsPrincipalStored();
  struct FetchOutcome {
    ProfileResult result;
    int responseType = 0;
  };
  // The fetch-and-process step: latest profile, conversion, processing.
  FetchOutcome FetchAndProcess(unsigned long requestId, std::unique_ptr<zubro::vek::WorkflowResult> workflowResult,
                               zubro::vek::internal::GetProfileType type);
  // A run of the plain sign-in body; false when nothing was queried.
  bool PlainSignInTask(unsigned long requestId, FetchOutcome* outcome);
  bool SignInRun(unsigned long requestId, const std::shared_ptr<Request>& request, bool firstRun,
                 FetchOutcome* outcome);
  void SpinnerSignInTask(unsigned long requestId, const std::string& spinnerWorkflow);
  void TimerTask(unsigned long requestId);
  void InitialProfileTask(unsigned long requestId);
  void RecurringProfileAndAuthStateCheck();
  void RecurringLogPosting();
  void WakeRecurringCheckLocked();
  void StartRecurringChecksLocked();  // the caller holds VekRefreshMutex
  void LogCurrentUserId(const std::string& label, const std::string& userId);
  // Profile processing: runs the steps of a plan in order (the profile lock held by `profileLock`).
  struct ProfileRun;
  void RunProfileActions(const std::vector<ProfileAction>& actions, ProfileRun& run);
  // The library operations NotifyWorkflow makes jump URLs with.
  JumpUrlMaker JumpUrlMakerForEntry();
  // Runs `function` on a detached thread that the destructor waits for.
  void RunDetachedTracked(std::function<void()> function);
  // The SSO handler's part of InitializeWorkflows, StartRecurringAuthAndProfileChecks and shutdown.
  void CreateSSOHandler();
  void StartSSOWatching();
  void StopSSOHandler();
  // The controller's side of the state change and the local sign-out (VekControllerSSO.cpp).
  struct SSOTargets;
  SSOTargets& Targets();

  std::atomic<int> appMode{0};
  std::shared_ptr<zubro::vek::internal::VekSSOHandler> ssoHandler;
  std::atomic<int> authState{1};
  int runMode = 1;
  bool configFailed = false;
  std::mutex timerMutex;
  std::condition_variable timerCondition;
  TimePoint initialProfileDeadline{};
  uint64_t timerWake = 0;  // guarded by timerMutex
  const int64_t initialProfileTimeoutMs = 65000;
  std::condition_variable refreshCondition;
  int authCheckTrigger = -1;  // guarded by VekRefreshMutex
  TimePoint nextAuthCheck{};  // guarded by VekRefreshMutex
  std::atomic<int64_t> authCheckIntervalMs{1800000};
  uint64_t refreshWake = 0;  // guarded by VekRefreshMutex
  std::atomic<int> profileSequence{0};
  std::mutex localeMutex;
  std::string appNameForLocale, appLocale;
  std::future<void> cachedProfileFuture, recurringCheckFuture;
  std::mutex prefetchMutex;
  std::condition_variable prefetchCondition;
  bool prefetchDone = false;  // guarded by prefetchMutex
  RequestCallback dataReadyCallback, workflowReadyCallback;
  std::mutex profileMutex;
  // The controller whose profile lock this thread holds while it processes a profile answer and runs
  // the application's callbacks with it.
  static thread_local const VekController* profileLockHolder;
  std::error_code inMemoryStatus;
  std::shared_ptr<zubro::vek::GetVekProfileResult> inMemoryProfile;
  std::atomic<uint64_t> localSignouts{0};  // local sign-outs so far; moved under profileMutex
  const int64_t idleProfileDeadlineMs = 31536000000LL;
  // The log upload thread's owner; made and started by InitializeProfileUpdates.
  std::unique_ptr<zubro::vek::VekLogUploader> logUploader;
  std::once_flag ssoTargetsOnce;
  std::shared_ptr<SSOTargets> ssoTargets;
  TimePoint nextProfileRefresh = TimePoint::max();  // guarded by VekRefreshMutex
  std::atomic<int64_t> refreshIntervalMs{21600000};
  std::atomic<int> openWorkflowCount{0};
  std::mutex detachedMutex;
  std::condition_variable detachedCondition;
  int detachedRuns = 0;  // guarded by detachedMutex
  std::shared_ptr<zubro::vek::ControllerClock> clock;
  std::unique_ptr<VekControllerMapHander> requestMap;
  std::unique_ptr<VekLibraryEntry> libraryEntry;
};

}  // namespace zubro::vekcontroller
