// The controller's lifecycle: construction, the two initialisation calls, the recurring profile and
// auth-state check, the refresh schedule and shutdown.
#include "signin/controller/VekController.h"

#include <cstdarg>
#include <limits>

#include "signin/foundation/logging/Logger.h"
#include "signin/foundation/logging/VekLog.h"
#include "signin/foundation/platform/ThreadWrapper.h"
#include "signin/foundation/storage/InMemoryStorage.h"
#include "signin/services/VekIngestEvent.h"
#include "signin/services/VekLibFactory.h"
#include "signin/services/VekStatusCode.h"

namespace zubro::vekcontroller {

namespace vek = zubro::vek;
using vek::internal::kLogDebug;
using vek::internal::kLogError;
using vek::internal::kLogInfo;
using vek::internal::ThreadWrapper;
using vek::internal::VekLibFactory;

namespace {

std::error_code Code(int value) { return {value, vek::GetVekStatusCodeCategory()}; }

// `from` + `ms`, held at the largest time point instead of overflowing.
VekController::TimePoint SaturatingAdd(VekController::TimePoint from, int64_t ms) {
  using TimePoint = VekController::TimePoint;
  const auto step = std::chrono::duration_cast<TimePoint::duration>(std::chrono::milliseconds(ms));
  // Comparing with max() - step avoids forming a sum that overflows: 10 ticks below the maximum
  // plus a step of 30 gives the maximum. `ms` must not be negative, or this subtraction would
  // itself overflow.
  if (from > TimePoint::max() - step) return TimePoint::max();
  return from + step;
}

}  // namespace

// One state for the whole process, not one per controller. A function-local static is initialised
// on first use, so it is ready even for early callers.
std::atomic<int>& VekControllerState() {
  static std::atomic<int> state{0};
  return state;
}

// Never deleted, so a thread still running at process exit does not lock a destroyed mutex.
std::mutex& VekControllerMutex() {
  static auto* lock = new std::mutex;
  return *lock;
}

// Guards the schedule of the recurring check: both due times, the wake counter and the future of
// its thread. Where the controller mutex is needed too, this one is taken first.
std::mutex& VekRefreshMutex() {
  static auto* lock = new std::mutex;
  return *lock;
}

void VekController::Log(int level, const char* errorId, const char* format, ...) {
  std::lock_guard<std::mutex> guard(vek::internal::VekLogMutex());
  vek::internal::Logger* logger = VekLibFactory::GetLogger("VekController", "", "");
  // Returning before va_start keeps every va_start paired with its va_end.
  if (logger == nullptr) return;
  va_list arguments;
  va_start(arguments, format);
  logger->logit(level, errorId, "", format, arguments);
  va_end(arguments);
}

VekController::VekController(const vek::VekAppLibConfig& config) : VekController(config, nullptr, nullptr) {}

// A null entry or clock selects the default one, so a caller can replace either on its own.
VekController::VekController(const vek::VekAppLibConfig& config, std::unique_ptr<VekLibraryEntry> entry,
                             std::shared_ptr<vek::ControllerClock> clockToUse)
    : inMemoryStatus(Code(1)),
      inMemoryProfile(std::make_shared<vek::GetVekProfileResult>(Code(1))),
      clock(clockToUse ? std::move(clockToUse) : vek::ControllerClock::Steady()),
      libraryEntry(entry ? std::move(entry) : std::make_unique<VekLibraryEntry>()) {
  const char* reinitStatus = "failure";
  if (config.runMode == 1) {
    const bool reinitialised = libraryEntry->ReInit();
    VekControllerState().store(kStateReinit);
    reinitStatus = reinitialised ? "success" : "failure";
  }
  const auto configured = libraryEntry->SetConfig(config);
  configFailed = !vek::IsVekSuccess(configured.status);
  // The configured run mode wins unless it is absent or 0, in which case 1 is used. The
  // re-initialisation above goes by the mode passed in, not by this one.
  runMode = (configured.result && configured.result->runMode != 0) ? configured.result->runMode : 1;
  requestMap = std::make_unique<VekControllerMapHander>();
  if (!configFailed && config.appMode != 1) {
    cachedProfileFuture = ThreadWrapper::RunAsync(
        [this] {
          // The destructor sets the flag on every way out, an exception included, so
          // InitializeProfileUpdates does not sit out its whole timeout after a failed prefetch.
          struct Done {
            VekController* self;
            ~Done() {
              std::lock_guard<std::mutex> guard(self->prefetchMutex);
              self->prefetchDone = true;
              self->prefetchCondition.notify_all();
            }
          } done{this};
          GetCachedProfile();
        },
        "GetCachedProfile");
  }
  VekControllerState().store(kStateConstructed);
  appMode.store(config.appMode);
  VekLibFactory::StartIngest(runMode);
  Log(kLogInfo, "", "%s: constructed with run mode %d, re-initialisation %s", "VekController", config.runMode,
      reinitStatus);
}

VekController::ProfileResult VekController::InitializeProfileUpdates(RequestCallback dataReady,
                                                                     RequestCallback workflowReady,
                                                                     uint32_t timeoutMs) {
  Log(kLogInfo, "", "%s: invoked and running in %s mode", "InitializeProfileUpdates",
      workflowReady ? "headed" : "headless");
  dataReadyCallback = std::move(dataReady);
  workflowReadyCallback = std::move(workflowReady);

  // With a failed configuration no profile is requested. The in-memory status and the ingest event
  // carry 404, while the caller receives 401.
  if (configFailed) {
    ProfileResult denied;
    {
      std::lock_guard<std::mutex> guard(profileMutex);
      inMemoryStatus = Code(404);
      inMemoryProfile = std::make_shared<vek::GetVekProfileResult>(Code(13));
      denied = {inMemoryStatus, inMemoryProfile};
    }
    vek::internal::SendProfileIngestEvent(2, denied, 2);
    return {Code(401), std::make_shared<vek::GetVekProfileResult>(Code(13))};
  }

  RecurringLogPosting();

  if (cachedProfileFuture.valid()) {
    std::unique_lock<std::mutex> lock(prefetchMutex);
    // Waits at most timeoutMs. The outcome is not looked at: the initial profile is requested
    // either way, and a slow prefetch goes on running.
    clock->WaitFor(prefetchCondition, lock, std::chrono::milliseconds(timeoutMs), [this] { return prefetchDone; });
  }

  GetInitialProfile();

  // Held to the end of the method, so nothing called below may lock profileMutex again.
  std::lock_guard<std::mutex> guard(profileMutex);
  auto payload = std::make_shared<vek::GetVekProfileResult>(
      std::string(), inMemoryProfile ? inMemoryProfile->GetProfile() : vek::VekProfile(),
      inMemoryProfile ? inMemoryProfile->GetProfileStatus() : std::error_code());
  std::error_code status = inMemoryStatus;
  if (IsProfileStatusCode(inMemoryStatus)) {
    const std::string userId = GetCurrentUserId(true);
    if (!userId.empty()) {
      if (auto* storage = libraryEntry->GetInMemoryStorage()) storage->SetCachedGuid(userId);
    }
  }
  Log(kLogInfo, "", "%s: Initial internal status = %d", "InitializeProfileUpdates", status.value());
  // The internal status was logged above, before this replacement. A usable 408 is sent as
  // subcategory 4 and a usable 407 as 5; an unusable profile becomes 401 and is sent as 2.
  if (!IsProfileUsableLocked()) status = Code(401);
  const int subcategory = status == Code(408) ? 4 : status == Code(407) ? 5 : 2;
  ProfileResult answer{status, payload};
  vek::internal::SendProfileIngestEvent(subcategory, answer, 2);
  LogCurrentUserId("CachedNotValidated", GetCurrentUserId(true));
  return answer;
}

void VekController::InitializeWorkflows(const vek::VekAppRuntimeConfig& runtimeConfig, bool startRecurringChecks) {
  Log(kLogInfo, "", "%s: invoked", "InitializeWorkflows");
  // Made before the locks: a new handler stops the previous one, which waits for a callback in
  // progress, and that callback takes the refresh lock.
  CreateSSOHandler();
  // The refresh lock first, as everywhere: starting the recurring checks takes it, and a forced
  // refresh on another thread may hold it while it waits for the controller lock.
  std::lock_guard<std::mutex> refreshGuard(VekRefreshMutex());
  std::lock_guard<std::mutex> guard(VekControllerMutex());
  // The destructor stores the shutdown state under the controller mutex. Checking under the same
  // mutex keeps the next line from overwriting a shutdown.
  if (VekControllerState().load() == kStateShutdown) return;
  VekControllerState().store(kStateWorkflows);
  std::string locale;
  GetApplicableLocale(runtimeConfig.locale, locale);
  {
    std::lock_guard<std::mutex> localeGuard(localeMutex);
    appNameForLocale = runtimeConfig.appNameForLocale;
    appLocale = locale;
  }
  libraryEntry->SetAppRuntimeConfig(
      vek::VekAppRuntimeConfig(locale, runtimeConfig.appNameForLocale, runtimeConfig.appVersionForLocale));
  if (startRecurringChecks) StartRecurringChecksLocked();
  // Runs with both mutexes held, so whatever it executes on this thread must take neither.
  requestMap->ExecutePendingRequests();
}

std::string VekController::GetAppLocale() {
  std::lock_guard<std::mutex> guard(localeMutex);
  return appLocale;
}

std::string VekController::GetAppNameForLocale() {
  std::lock_guard<std::mutex> guard(localeMutex);
  return appNameForLocale;
}

// Checks the form only: "de_DE" passes, while "en-US", "EN_us" and "eng" give "en_US". A
// well-formed but unknown pair also passes.
void VekController::GetApplicableLocale(const std::string& locale, std::string& out) {
  auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  if (locale.size() == 5 && locale[2] == '_' && lower(locale[0]) && lower(locale[1]) && upper(locale[3]) &&
      upper(locale[4])) {
    out = locale;
    return;
  }
  vek::internal::VekLog(kLogError, "VekController", "", "%s: Locale invalid %s, switching back to fallback locale",
                        "GetApplicableLocale", locale.c_str());
  out = "en_US";
}

void VekController::StartRecurringAuthAndProfileChecks() {
  std::lock_guard<std::mutex> guard(VekRefreshMutex());
  StartRecurringChecksLocked();
}

// The caller holds the refresh mutex. A valid future means the thread was started before, so a
// second call changes nothing.
void VekController::StartRecurringChecksLocked() {
  if (recurringCheckFuture.valid()) {
    Log(kLogInfo, "", "%s: invoked already", "StartRecurringAuthAndProfileChecks");
    return;
  }
  if (VekControllerState().load() == kStateShutdown) return;
  Log(kLogInfo, "", "%s: invoked", "StartRecurringAuthAndProfileChecks");
  // The largest time point stands for "no refresh planned"; EnableProfileRefresh sets a real time.
  nextProfileRefresh = TimePoint::max();
  // 1800000 ms are 30 minutes.
  authCheckIntervalMs.store(1800000);
  nextAuthCheck = SaturatingAdd(clock->Now(), authCheckIntervalMs.load());
  // The new thread first waits for the refresh mutex, so it does not see the schedule until the
  // caller has finished and let go.
  recurringCheckFuture =
      ThreadWrapper::RunAsync([this] { RecurringProfileAndAuthStateCheck(); }, "RecurringProfileAndAuthStateCheck");
  if (authState.load() != 0 && ssoHandler) StartSSOWatching();
}

// Holds the refresh mutex except while waiting, so the state change and refresh calls below run
// under it and must not lock it on this thread. Each pass does at most one piece of work and then
// starts over with a fresh time; when both are due, the auth check goes first.
void VekController::RecurringProfileAndAuthStateCheck() {
  std::unique_lock<std::mutex> lock(VekRefreshMutex());
  while (VekControllerState().load() != kStateShutdown) {
    const TimePoint now = clock->Now();
    if (now >= nextAuthCheck) {
      // The next check counts from now, not from the missed due time, so a long delay is not
      // followed by a burst of catch-up checks.
      nextAuthCheck = SaturatingAdd(now, authCheckIntervalMs.load());
      if (authCheckTrigger > 0) HandleTriggeredStateChange();
      authCheckTrigger = vek::internal::kAuthCheckNone;
      continue;
    }
    // While the auth state is 1 or a workflow is open, a due refresh is held back but stays due,
    // so it runs on the first pass after the block is gone.
    const bool refreshAllowed = authState.load() != 1 && openWorkflowCount.load() == 0;
    if (refreshAllowed && (authCheckTrigger == vek::internal::kAuthCheckRefreshProfile || now >= nextProfileRefresh)) {
      nextProfileRefresh = SaturatingAdd(now, refreshIntervalMs.load());
      GetRefreshProfile(nullptr, authState.load() != 3 ? vek::internal::kProfileSignIn : vek::internal::kProfileQuery);
      authCheckTrigger = vek::internal::kAuthCheckNone;
      continue;
    }
    const auto toAuthCheck = nextAuthCheck > now ? nextAuthCheck - now
                                                 : std::chrono::duration_cast<TimePoint::duration>(
                                                       std::chrono::milliseconds(authCheckIntervalMs.load()));
    // A refresh that is due but held back lies in the past. Waiting a full interval instead of
    // zero keeps the loop from spinning: with an interval of 5 minutes and the auth check 20
    // minutes away, the next look comes after 5.
    const auto toRefresh = nextProfileRefresh > now ? nextProfileRefresh - now
                                                    : std::chrono::duration_cast<TimePoint::duration>(
                                                          std::chrono::milliseconds(refreshIntervalMs.load()));
    const auto wait = std::min(toAuthCheck, toRefresh);
    if (wait <= TimePoint::duration::zero()) continue;
    const TimePoint deadline = now > TimePoint::max() - wait ? TimePoint::max() : now + wait;
    // Read under the mutex, which is released only inside the wait, so a wake that comes in
    // between changes the counter and is not lost. A spurious wake-up leaves it equal and the wait
    // goes on.
    const uint64_t seen = refreshWake;
    clock->WaitUntil(refreshCondition, lock, deadline, [this, seen] {
      return refreshWake != seen || VekControllerState().load() == kStateShutdown;
    });
  }
}

// The caller holds the refresh mutex. The counter must go up before the notification, because the
// waiting thread ignores a wake-up that leaves it unchanged.
void VekController::WakeRecurringCheckLocked() {
  ++refreshWake;
  refreshCondition.notify_all();
}

void VekController::EnableProfileRefresh(TimePoint when) {
  Log(kLogInfo, "", "%s: invoked", "EnableProfileRefresh");
  std::lock_guard<std::mutex> guard(VekRefreshMutex());
  // Replaces the planned time, whether earlier or later. The wake makes the loop work out its wait
  // anew; otherwise it would sleep until the old deadline.
  nextProfileRefresh = when;
  WakeRecurringCheckLocked();
}

void VekController::DisableProfileRefresh() {
  Log(kLogInfo, "", "%s: invoked", "DisableProfileRefresh");
  std::lock_guard<std::mutex> guard(VekRefreshMutex());
  nextProfileRefresh = TimePoint::max();
  WakeRecurringCheckLocked();
}

// Runs a function on a detached thread that the destructor can still wait for, by counting the
// runs in progress.
void VekController::RunDetachedTracked(std::function<void()> function) {
  {
    std::lock_guard<std::mutex> guard(detachedMutex);
    // Counted before the thread starts, so the destructor cannot see zero while a run is about to
    // begin.
    ++detachedRuns;
  }
  auto finished = [this] {
    std::lock_guard<std::mutex> guard(detachedMutex);
    --detachedRuns;
    // Notified under the lock: the destructor cannot go on before this thread has let the lock go.
    detachedCondition.notify_all();
  };
  try {
    ThreadWrapper::RunDetached(
        [function = std::move(function), finished] {
          // Lowers the count even when the function throws; a missed decrement would leave the
          // destructor waiting forever.
          struct Finish {
            const decltype(finished)& call;
            ~Finish() { call(); }
          } finish{finished};
          function();
        },
        "");
  } catch (...) {
    // If starting the thread throws, its body never runs, so the count is taken back here.
    finished();
    throw;
  }
}

// Shutdown goes in stages: publish the state, cancel requests, wake the waiting threads, then wait
// for everything that still uses this object. The members are destroyed only after the body ends,
// so each wait has to come before that.
VekController::~VekController() {
  {
    // Both mutexes are held for the store, so code that checks the state under either one cannot
    // have it change between its check and its action.
    std::lock_guard<std::mutex> guard(VekControllerMutex());
    std::lock_guard<std::mutex> timerGuard(timerMutex);
    VekControllerState().store(kStateShutdown);
  }
  libraryEntry->CancelAllRequests();
  Log(kLogInfo, "", "-------- Terminating session logs --------");
  VekLibFactory::ShutdownIngest();
  VekLibFactory::EnterShutdownState();
  StopSSOHandler();
  // Used here for its wake: the recurring loop leaves its wait and finds the shutdown state.
  EnableProfileRefresh(clock->Now());
  {
    std::lock_guard<std::mutex> guard(timerMutex);
    ++timerWake;
    timerCondition.notify_all();
  }
  requestMap->WaitForAllRequests();
  std::future<void> recurring;
  {
    std::lock_guard<std::mutex> guard(VekRefreshMutex());
    nextAuthCheck = clock->Now();
    WakeRecurringCheckLocked();
    // Moved out under the mutex but waited for outside it. The loop needs that mutex to return
    // from its wait, so waiting while holding it would deadlock.
    recurring = std::move(recurringCheckFuture);
  }
  if (recurring.valid()) recurring.wait();
  // The uploader sees state 3: a running pass ends, and the thread with it.
  if (logUploader) logUploader->Shutdown();
  // Threads that still use this object: detached refresh calls and the prefetch.
  {
    std::unique_lock<std::mutex> lock(detachedMutex);
    detachedCondition.wait(lock, [this] { return detachedRuns == 0; });
  }
  // The prefetch thread uses this object's mutex and condition variable until its end.
  if (cachedProfileFuture.valid()) cachedProfileFuture.wait();
  // Waits a second time, because the threads that have just ended may have added requests after
  // the first wait.
  requestMap->WaitForAllRequests();
}

}  // namespace zubro::vekcontroller
