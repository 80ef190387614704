// Profile requests of the controller: request creation, the sign-in, refresh, timer, initial profile
// and profile tasks, the result query, the cached-profile prefetch, the forced auth-state check, the
// data-ready notification, profile processing and the dispatch of classified profile answers.
#include <json/json.h>

#include "signin/controller/MockedWorkflows.h"
#include "signin/controller/VekController.h"
#include "signin/controller/WorkflowCode.h"
#include "signin/controller/WorkflowPages.h"
#include "signin/foundation/logging/VekLog.h"
#include "signin/foundation/platform/ThreadWrapper.h"
#include "signin/foundation/storage/HashGenerator.h"
#include "signin/foundation/storage/InMemoryStorage.h"
#include "signin/services/VekIngestEvent.h"
#include "signin/services/VekLibFactory.h"
#include "signin/services/VekStatusCode.h"
#include "platform/JsonText.h"

namespace zubro::vekcontroller {

namespace vek = zubro::vek;
using vek::GetVekProfileResult;
using vek::internal::GetProfileType;
using vek::internal::kLogDebug;
using vek::internal::kLogError;
using vek::internal::kLogInfo;
using vek::internal::kLogWarn;
using vek::internal::ThreadWrapper;

namespace {

std::error_code Code(int value) { return {value, vek::GetVekStatusCodeCategory()}; }

// Adds a delay but stops at the largest time point. A start of max() plus 5 ms gives max() again,
// where a plain addition would overflow. The delay must not be negative, because the subtraction
// in the check would then overflow itself.
VekController::TimePoint After(VekController::TimePoint from, int64_t ms) {
  const auto step = std::chrono::duration_cast<VekController::TimePoint::duration>(std::chrono::milliseconds(ms));
  if (from > VekController::TimePoint::max() - step) return VekController::TimePoint::max();
  return from + step;
}

}  // namespace

// Fixes the result type of the template to a profile result, which the profile tasks of this class
// work with.
unsigned long VekController::ExecuteRequest(int api, RequestCallback dataReady, RequestCallback workflowReady,
                                            std::function<void(unsigned long)> task) {
  return ExecuteRequest<GetVekProfileResult>(api, std::move(dataReady), std::move(workflowReady), std::move(task));
}

// Asks the library for the profile, converts the answer and processes it for the request. The
// outcome is returned as well, so that a caller can report it; the request has been notified by
// then if its plan asked for that.
VekController::FetchOutcome VekController::FetchAndProcess(unsigned long requestId,
                                                           std::unique_ptr<vek::WorkflowResult> workflowResult,
                                                           GetProfileType type) {
  const int sequence = profileSequence.load();
  // Read before the library is asked. ProcessV2Profile compares it with the current count and so
  // notices a sign-out that happened during the call; read afterwards, the two would match and the
  // old user's answer would be applied.
  const uint64_t localSignoutsAtRequest = localSignouts.load();
  const auto answer = libraryEntry->GetLatestVekProfile(std::move(workflowResult), sequence, type);
  // Braced initializers are evaluated from left to right, so the conversion throws on an answer
  // without a result before the second part dereferences it.
  FetchOutcome outcome{ConvertFromVekProfileResultInternal(answer), answer.result->GetResponseType()};
  ProcessV2Profile(requestId, outcome.result, outcome.responseType, localSignoutsAtRequest);
  return outcome;
}

unsigned long VekController::SignInWithoutSpinner() {
  Log(kLogInfo, "", "%s: invoked", "SignInWithoutSpinner");
  return SignInInternal(std::string(), false);
}

// Creates the sign-in request. With a spinner the task has one more phase in front, in which the
// given spinner workflow is shown.
unsigned long VekController::SignInInternal(std::string spinnerWorkflow, bool spinner) {
  if (spinner) {
    return ExecuteRequest(kApiSignIn, nullptr, nullptr,
                          [this, spinnerWorkflow = std::move(spinnerWorkflow)](unsigned long requestId) {
                            SpinnerSignInTask(requestId, spinnerWorkflow);
                          });
  }
  return ExecuteRequest(kApiSignIn, nullptr, nullptr,
                        [this](unsigned long requestId) { PlainSignInTask(requestId, nullptr); });
}

// Runs one phase of a sign-in without spinner. It returns false when the request is gone or a
// later phase finds no stored principal. The outcome pointer may be null.
bool VekController::PlainSignInTask(unsigned long requestId, FetchOutcome* outcome) {
  auto request = requestMap->GetRequest(requestId);
  if (!request) return false;
  // ExecuteRequest has already raised the count, so 1 is the first run.
  const bool firstRun = request->executeCount.load() <= 1;
  return SignInRun(requestId, request, firstRun, outcome);
}

// The first run asks with the mocked sign-in result, which stands in for a browser result. A later
// run follows the browser's workflow, passes on its pending result and queries as a signed-in
// user. The caller decides what counts as first, since a spinner shifts the numbering by one.
bool VekController::SignInRun(unsigned long requestId, const std::shared_ptr<Request>& request, bool firstRun,
                              FetchOutcome* outcome) {
  FetchOutcome fetched;
  if (firstRun) {
    if (authState.load() == 3) Log(kLogWarn, "", "%s: SignIn before SignOut?", "SignInInternal");
    fetched = FetchAndProcess(requestId, std::make_unique<vek::WorkflowResult>(MockedWorkflows::SigninUser()),
                              vek::internal::kProfileSignIn);
  } else {
    // Without a stored principal the run ends before the library is asked, so no answer is
    // processed and no callback is called.
    if (!IsPrincipalStored()) return false;
    // Set before the fetch, because processing the answer reads the auth state when it chooses its
    // steps.
    authState.store(3);
    fetched = FetchAndProcess(requestId, request->TakePendingWorkflowResult(), vek::internal::kProfileQuery);
  }
  if (outcome) *outcome = std::move(fetched);
  return true;
}

// Works in phases by the run count: run 1 shows the spinner, run 2 makes the first sign-in fetch
// and runs from 3 on continue with browser results. ContinueReqAfterSpinner and
// ContinueRequestAfterWorkflow start the later runs.
void VekController::SpinnerSignInTask(unsigned long requestId, const std::string& spinnerWorkflow) {
  auto request = requestMap->GetRequest(requestId);
  if (!request) return;
  const uint32_t run = request->executeCount.load();
  if (run <= 1) {
    // Holds data notifications back while just the spinner is up. ProcessV2Profile switches them
    // on again once an answer has come.
    request->notifyDataReady.store(false);
    // Gives the request a result for the time until the fetch, so a query by id reports the
    // profile held now.
    requestMap->AddResult<GetVekProfileResult>(requestId, std::make_shared<ProfileResult>(GetInMemoryResult()));
    RequestCallback callback = workflowReadyCallback;
    // NotifyWorkflow writes the prepared text back through its reference, so it gets a copy; the
    // task's own text stays as it was for a retry of this phase.
    std::string workflow = spinnerWorkflow;
    NotifyWorkflow(request, callback, workflow);
    return;
  }
  FetchOutcome outcome;
  // For run 2 the third argument is true, for run 3 it is false. The event is sent only when a
  // fetch took place, as the outcome is otherwise empty.
  if (SignInRun(requestId, request, run == 2, &outcome)) {
    vek::internal::SendProfileIngestEvent(5, outcome.result, outcome.responseType);
  }
}

// Starts a refresh request. Its first run uses the given workflow result, or the pending one if
// none is given, with the requested type. Later runs use the browser's result and choose the type
// by the auth state at that time.
void VekController::GetRefreshProfile(std::shared_ptr<const vek::WorkflowResult> workflowResult,
                                      const GetProfileType& type) {
  Log(kLogInfo, "", "%s: invoked with initial result: %s & GetProfile type: %d", "GetRefreshProfile",
      workflowResult ? workflowResult->GetId().c_str() : "none", static_cast<int>(type));
  // The parameter is a reference and the task may run after the caller's variable has gone, so the
  // value is captured.
  const GetProfileType captured = type;
  ExecuteRequest(kApiRefreshProfile, nullptr, nullptr, [this, workflowResult, captured](unsigned long requestId) {
    auto request = requestMap->GetRequest(requestId);
    if (!request) return;
    if (request->executeCount.load() <= 1) {
      // FetchAndProcess takes ownership of its argument. A copy is passed so that the captured
      // result is still there if the first phase is retried.
      auto first = workflowResult ? std::make_unique<vek::WorkflowResult>(*workflowResult)
                                  : request->TakePendingWorkflowResult();
      FetchAndProcess(requestId, std::move(first), captured);
    } else {
      FetchAndProcess(requestId, request->TakePendingWorkflowResult(),
                      authState.load() != 3 ? vek::internal::kProfileSignIn : vek::internal::kProfileQuery);
    }
  });
}

// Sets a deadline and starts a request whose task waits for it. The deadline is written before the
// request exists, so the task cannot start with an outdated one, and raising timerWake makes a
// timer that is already waiting look at the new deadline.
void VekController::InitialProfileTimer() {
  {
    std::lock_guard<std::mutex> guard(timerMutex);
    initialProfileDeadline = After(clock->Now(), idleProfileDeadlineMs);
    ++timerWake;
  }
  timerCondition.notify_all();
  ExecuteRequest(kApiSignIn, nullptr, nullptr, [this](unsigned long requestId) { TimerTask(requestId); });
}

// Waits until the in-memory profile is usable, the deadline passes or shutdown begins. Just the
// deadline case notifies the application, with call status 404 and profile status 106. Each wake
// goes back to the top, where the profile and the deadline are read anew.
void VekController::TimerTask(unsigned long requestId) {
  while (VekControllerState().load() != kStateShutdown) {
    // The profile lock is never taken under timerMutex: a callback run under the profile lock may
    // create a request, which takes VekControllerMutex, which shutdown holds while it takes timerMutex.
    {
      std::lock_guard<std::mutex> guard(profileMutex);
      if (IsProfileUsableLocked()) return;
    }
    std::unique_lock<std::mutex> lock(timerMutex);
    // Read again under timerMutex, since shutdown may have begun while the profile was being
    // checked.
    if (VekControllerState().load() == kStateShutdown) return;
    if (clock->Now() >= initialProfileDeadline) {
      Log(kLogError, "Timeout!", "%s: notifying app of PROFILE_DENIED", "InitialProfileTimer");
      // Released before the notification, because the application's callback may start another
      // initial profile, which locks timerMutex.
      lock.unlock();
      auto request = requestMap->AddResult<GetVekProfileResult>(
          requestId, std::make_shared<ProfileResult>(
                         ProfileResult{Code(404), std::make_shared<GetVekProfileResult>(Code(106))}));
      // Switched on explicitly, as NotifyData would otherwise drop a request whose flag is off.
      request->notifyDataReady.store(true);
      NotifyData(request);
      return;
    }
    // The counter is read under the lock that guards it, so no wake is lost. If seen is 4 and
    // another thread raises timerWake to 5, the condition holds even if the notification came
    // before the wait, and a spurious wake with the counter still at 4 keeps waiting.
    const uint64_t seen = timerWake;
    clock->WaitUntil(timerCondition, lock, initialProfileDeadline, [this, seen] {
      return timerWake != seen || VekControllerState().load() == kStateShutdown;
    });
    Log(kLogDebug, "", "%s: wake for next check", "InitialProfileTimer");
  }
}

// Creates two requests: the timer, which reports a denial if no usable profile arrives in time,
// and the fetch. The timer comes first so that it already covers the fetch.
void VekController::GetInitialProfile() {
  InitialProfileTimer();
  ExecuteRequest(kApiSignIn, nullptr, nullptr, [this](unsigned long requestId) { InitialProfileTask(requestId); });
}

// Fetches the first profile while steering the timer: the fetch timeout applies during the library
// call and the idle deadline applies again after it. The steps of FetchAndProcess are spelled out
// here because the deadline has to be changed between the answer and its processing.
void VekController::InitialProfileTask(unsigned long requestId) {
  {
    std::lock_guard<std::mutex> guard(timerMutex);
    Log(kLogDebug, "", "%s: Start initial profile timer", "GetInitialProfile");
    initialProfileDeadline = After(clock->Now(), initialProfileTimeoutMs);
    ++timerWake;
  }
  timerCondition.notify_all();
  // Whatever happens to the answer, the timer looks again once this run ends.
  struct WakeTimer {
    VekController* self;
    // A destructor does this so that the wake also happens when the conversion below throws. The
    // timer then finds either a usable profile or a deadline to wait for.
    ~WakeTimer() {
      std::lock_guard<std::mutex> guard(self->timerMutex);
      ++self->timerWake;
      self->timerCondition.notify_all();
    }
  } wakeTimer{this};

  GetProfileType type = vek::internal::kProfileSignIn;
  // A principal from an earlier sign-in means that the profile can be queried as a signed-in user;
  // without one the fetch starts a sign-in.
  if (IsPrincipalStored()) {
    authState.store(3);
    type = vek::internal::kProfileQuery;
  }
  auto request = requestMap->GetRequest(requestId);
  const int sequence = profileSequence.load();
  // Taken before the library call for the same reason as in FetchAndProcess.
  const uint64_t localSignoutsAtRequest = localSignouts.load();
  const auto answer = libraryEntry->GetLatestVekProfile(
      request ? request->TakePendingWorkflowResult() : nullptr, sequence, type);
  {
    std::lock_guard<std::mutex> guard(timerMutex);
    Log(kLogDebug, "", "%s: Stop initial profile timer", "GetInitialProfile");
    // timerWake is not raised here. A timer that wakes on the old deadline compares the clock with
    // this new one, and the wake at the end of the task covers the rest.
    initialProfileDeadline = After(clock->Now(), idleProfileDeadlineMs);
  }
  // Throws if the answer has no result, which is why it comes before the response type is read
  // from it.
  const ProfileResult converted = ConvertFromVekProfileResultInternal(answer);
  ProcessV2Profile(requestId, converted, answer.result->GetResponseType(), localSignoutsAtRequest);
}

// Creates a profile request. Each run chooses between sign-in and query by the auth state at that
// moment, so a run after a completed sign-in can query where the first one asked to sign in.
unsigned long VekController::GetProfile(RequestCallback dataReady, RequestCallback workflowReady) {
  Log(kLogInfo, "", "%s: invoked data?: %s workflow?: %s", "GetProfile", dataReady ? "yes" : "no",
      workflowReady ? "yes" : "no");
  return ExecuteRequest(kApiGetProfile, std::move(dataReady), std::move(workflowReady),
                        [this](unsigned long requestId) {
                          auto request = requestMap->GetRequest(requestId);
                          if (!request) return;
                          FetchAndProcess(requestId, request->TakePendingWorkflowResult(),
                                          authState.load() != 3 ? vek::internal::kProfileSignIn
                                                                : vek::internal::kProfileQuery);
                        });
}

// Returns the stored result of a request and reports the read as an event. It does not start a
// fetch.
VekController::ProfileResult VekController::GetProfile(unsigned long requestId) {
  Log(kLogInfo, "", "%s: request %lu recieved", "GetProfile", requestId);
  ProfileResult result;
  try {
    result = *requestMap->GetResult<GetVekProfileResult>(requestId);
  } catch (const std::runtime_error&) {
    // A request of another kind: the map has logged it; the caller gets the unknown-request answer.
    result = ProfileResult{Code(7), nullptr};
  }
  // The event's subcategory follows the call status: 408, stored for a sign-out, gives 4; 407,
  // stored for a sign-in, gives 5; other statuses give 1.
  const int subcategory = result.status == Code(408) ? 4 : result.status == Code(407) ? 5 : 1;
  vek::internal::SendProfileIngestEvent(subcategory, result, 2);
  Log(kLogInfo, "", "%s: request %lu returned status %d", "GetProfile", requestId, result.status.value());
  return result;
}

// Loads the library's cached profile into memory, with status 406 turned into 0. The library is
// asked before profileMutex is taken, so a slow read does not block others.
void VekController::GetCachedProfile() {
  ProfileResult cached = libraryEntry->GetCachedVekProfile();
  if (cached.status == Code(406)) cached.status = Code(0);
  ProfileResult current;
  {
    std::lock_guard<std::mutex> guard(profileMutex);
    // The cache fills the memory only while the status is still 1. If a server answer has set
    // another status in the meantime, that answer stays.
    if (inMemoryStatus == Code(1)) {
      inMemoryStatus = cached.status;
      inMemoryProfile = cached.result;
    }
    // Copied under the lock and used after it, so the user data describes what was really kept,
    // whether cached or newer.
    current = {inMemoryStatus, inMemoryProfile};
  }
  vek::internal::VekLibFactory::SetIngestUserData(current);
}

// Moves the next auth check to now plus the delay and wakes the thread that waits for it. The
// caller may hold neither VekRefreshMutex nor VekControllerMutex; they are taken in that order,
// and other code that needs both must keep to it.
void VekController::ForceProfileRefresh(vek::internal::AuthCheckTrigger cause, unsigned int delaySeconds) {
  Log(kLogInfo, "", "%s: cause: %d, delay: %d", "ForceProfileRefresh", static_cast<int>(cause),
      static_cast<int>(delaySeconds));
  std::unique_lock<std::mutex> refreshLock(VekRefreshMutex());
  std::lock_guard<std::mutex> guard(VekControllerMutex());
  if (VekControllerState().load() == kStateShutdown) return;
  authCheckTrigger = cause;
  // Widened before the multiplication: 5000000 seconds are 5000000000 ms, more than a 32-bit
  // unsigned value can hold.
  nextAuthCheck = After(clock->Now(), static_cast<int64_t>(delaySeconds) * 1000);
  // The counter lets a waiting thread tell a real request from a spurious wake, as timerWake does
  // for the timer.
  ++refreshWake;
  // Released before the notification, so that the woken thread does not have to wait for it at
  // once.
  refreshLock.unlock();
  refreshCondition.notify_all();
}

// For callers that hold VekControllerMutex and would block themselves with the direct call.
void VekController::AsyncForceProfileRefresh(vek::internal::AuthCheckTrigger cause, unsigned int delaySeconds) {
  RunDetachedTracked([this, cause, delaySeconds] { ForceProfileRefresh(cause, delaySeconds); });
}

// Tells the request's own callback first and the controller-wide one second. An application that
// has set both is called twice for the same request id.
void VekController::NotifyData(const std::shared_ptr<Request>& request) {
  if (request) NotifyData(request, request->dataReadyCallback);
  NotifyData(request, dataReadyCallback);
}

// ---- Profile processing ----

thread_local const VekController* VekController::profileLockHolder = nullptr;

// What the steps of a profile plan work on.
struct VekController::ProfileRun {
  unsigned long requestId = 0;
  // Points at the caller's result, which therefore has to outlive the run.
  const ProfileResult* result = nullptr;
  int responseType = RESPONSE_UNDEFINED;
  std::shared_ptr<Request> request;
  RequestCallback workflowCallback;
  std::string workflow;  // the answer's workflow JSON, or the page made in its place
  // The lock held by ProcessV2Profile. The WaitForCache step releases it for a while and takes it
  // back, so it must be owned when the steps start. Runs made in HandleV2Response leave it null.
  std::unique_lock<std::mutex>* profileLock = nullptr;
};

// Stores the answer for the request, lets HandleV2Response act on it and, if that does not settle
// it, runs the failure plan. profileMutex is held throughout, apart from the wait for the cache,
// so application callbacks are called with it held. An answer asked for before a local sign-out is
// replaced by the in-memory state. Without localSignoutsAtRequest that check is skipped.
void VekController::ProcessV2Profile(unsigned long requestId, ProfileResult result, int responseType,
                                     std::optional<uint64_t> localSignoutsAtRequest) {
  if (VekControllerState().load() == kStateShutdown) return;
  std::unique_lock<std::mutex> profileLock(profileMutex);
  // Marks this thread as the holder while the lock is held (cleared before the lock is released).
  struct HolderMark {
    const VekController* previous;
    explicit HolderMark(const VekController* controller) : previous(profileLockHolder) {
      profileLockHolder = controller;
    }
    // Locals are destroyed in reverse order and this object is declared after profileLock, so the
    // mark goes before the lock does. The earlier value is put back instead of null.
    ~HolderMark() { profileLockHolder = previous; }
  } holderMark(this);
  // A local sign-out ran while the library was asked: the answer is of the user who signed out (or
  // of none), and applying it would undo the sign-out in memory. The request reports what the
  // controller holds now.
  const bool signedOutSince = localSignoutsAtRequest && *localSignoutsAtRequest != localSignouts.load();
  // Say the count was 3 when the library was asked and is 4 now: the request then gets the
  // in-memory status and profile instead of the answer. With 3 at both times it gets the answer
  // itself.
  auto request = requestMap->AddResult<GetVekProfileResult>(
      requestId, std::make_shared<ProfileResult>(signedOutSince ? ProfileResult{inMemoryStatus, inMemoryProfile}
                                                                : result));
  const std::string workflow = result.result ? result.result->GetWorkflow() : std::string();
  request->notifyDataReady.store(true);
  // A spinner that is up takes precedence, since the browser behind it waits for this callback.
  // Next comes the controller-wide callback, and the request's own is used when neither applies.
  RequestCallback callback = request->spinnerUp.load() ? request->spinnerCallback
                             : workflowReadyCallback   ? workflowReadyCallback
                                                       : request->workflowReadyCallback;
  // What the steps below act on: this request, its answer and the profile lock held.
  auto runOfThisRequest = [&] {
    ProfileRun run;
    run.requestId = requestId;
    run.result = &result;
    run.responseType = responseType;
    run.request = request;
    run.workflowCallback = callback;
    run.profileLock = &profileLock;
    return run;
  };
  if (signedOutSince) {
    Log(kLogInfo, "", "%s: request id: %lu was asked before a local sign-out: its answer is not applied",
        "ProcessV2Profile", requestId);
    ProfileRun run = runOfThisRequest();
    std::vector<ProfileAction> actions{{ProfileStep::NotifyData, 0}};
    // Without this step the browser would keep showing the spinner, as no workflow follows.
    if (request->spinnerUp.load()) actions.push_back({ProfileStep::TakeSpinnerDown, 0});
    RunProfileActions(actions, run);
    return;
  }
  // State 2 is set for a user taken from the cache. Once a principal is stored, that user counts
  // as signed in, and the plan below has to see 3.
  if (authState.load() == 2 && IsPrincipalStored()) authState.store(3);
  auto logAnswer = [&] {
    Log(kLogInfo, "",
        "%s: request id: %lu api: %d call-status: %d profile-status: %d sequence: %s workflow?: %s spinner?: %s",
        "ProcessV2Profile", requestId, request->api, result.status.value(),
        result.result ? result.result->GetProfileStatus().value() : 0,
        profileSequence.load() == 1 ? "subsequent" : "initial", workflow.empty() ? "no" : "yes",
        request->spinnerCallback ? "yes" : "no");
  };
  logAnswer();
  if (HandleV2Response(requestId, result, request, callback, responseType)) {
    Log(kLogInfo, "", "%s: handler succeeded (latest profile status %d)", "ProcessV2Profile", inMemoryStatus.value());
    return;
  }
  // Logged a second time because the handler's steps may have changed the profile sequence, which
  // this line shows.
  logAnswer();

  // A new run is made, as the handler's run is its own and its workflow text is not carried over.
  ProfileRun run = runOfThisRequest();
  ProfileFailureFacts facts;
  facts.status = result.status;
  facts.api = request->api;
  facts.profileSequence = profileSequence.load();
  // These facts are read after the handler has run, so they include what its steps changed in
  // memory.
  facts.profileUsable = IsProfileUsableLocked();
  facts.inMemoryStatus = inMemoryStatus;
  facts.prefetchRunning = cachedProfileFuture.valid();
  RunProfileActions(PlanProfileFailure(facts).actions, run);
}

// Turns the answer into plain facts, lets PlanV2Response choose the steps and runs them. The steps
// run even if the plan reports the answer as not handled; false then sends the caller on to the
// failure plan. The caller holds the profile lock.
bool VekController::HandleV2Response(unsigned long requestId, const ProfileResult& result,
                                     std::shared_ptr<Request>& request, RequestCallback workflowCallback,
                                     int responseType) {
  const vek::VekProfile profile = result.result ? result.result->GetProfile() : vek::VekProfile();
  const std::string workflow = result.result ? result.result->GetWorkflow() : std::string();
  vek::internal::VekLibFactory::SetIngestUserData(result);

  V2ResponseFacts facts;
  facts.responseType = responseType;
  facts.profileSequence = profileSequence.load();
  facts.authState = authState.load();
  if (responseType == RESPONSE_SIGNOUT || responseType == RESPONSE_SIGNOUTQUIT) {
    // The sign-out remembers the auth state it replaces.
    facts.authState = authState.exchange(1);
  }
  if (responseType == RESPONSE_PROVISIONAL && facts.profileSequence != 1) facts.principalStored = IsPrincipalStored();
  const std::string& userProfile = profile.GetUserProfile();
  // An empty object counts as no user, because that is the text ClearInMemoryUserProfile leaves
  // behind.
  facts.hasUserProfile = !userProfile.empty() && userProfile != "{}";
  facts.hasWorkflow = !workflow.empty();
  facts.spinnerUp = request && request->spinnerUp.load();
  const ProfilePlan plan = PlanV2Response(facts);

  ProfileRun run;
  run.requestId = requestId;
  run.result = &result;
  run.responseType = responseType;
  run.request = request;
  run.workflowCallback = std::move(workflowCallback);
  run.workflow = workflow;
  RunProfileActions(plan.actions, run);
  return plan.handled;
}

// Carries out the planned steps one by one in their order, which matters: a store step saves the
// memory as it is at that moment, so an update has to come before it. The caller holds
// profileMutex. Steps may change run.workflow for those that follow.
void VekController::RunProfileActions(const std::vector<ProfileAction>& actions, ProfileRun& run) {
  auto store = [this, &run](ProfileResult stored) {
    requestMap->AddResult<GetVekProfileResult>(run.requestId, std::make_shared<ProfileResult>(std::move(stored)));
  };
  // Builds a result of its own for the request, with the workflow, profile and profile status from
  // memory. With nothing in memory it gives an empty profile instead of a null pointer, so a
  // stored sign-in or sign-out result does have an object.
  auto copyOfInMemory = [this] {
    return inMemoryProfile ? std::make_shared<GetVekProfileResult>(inMemoryProfile->GetWorkflow(),
                                                                   inMemoryProfile->GetProfile(),
                                                                   inMemoryProfile->GetProfileStatus())
                           : std::make_shared<GetVekProfileResult>(std::string(), vek::VekProfile(), std::error_code());
  };
  auto handlingLine = [this, &run](const char* format) {
    Log(kLogInfo, "", format, "HandleV2Response", run.requestId, run.responseType, run.result->status.value(),
        profileSequence.load() == 1 ? "subsequent" : "initial");
  };
  for (const ProfileAction& action : actions) {
    switch (action.step) {
      case ProfileStep::LogHandled:
        handlingLine("%s: Handle NUL response (request %lu type %d status %d sequence %s)");
        break;
      case ProfileStep::LogUndefined:
        handlingLine("%s: Cannot handle undefined response (request %lu type %d status %d sequence %s)");
        break;
      case ProfileStep::LogNoProvisionalWorkflow:
        Log(kLogError, "", "%s: No workflow with provisional response", "HandleV2Response");
        break;
      case ProfileStep::LogSubsequentFailure:
        Log(kLogInfo, "", "%s: Subsequent profile failure: existing profile status %d", "ProcessV2Profile",
            inMemoryStatus.value());
        break;
      case ProfileStep::LogInitialFailure:
        Log(kLogInfo, "", "%s: Initial profile fetch %s, use cached profile", "ProcessV2Profile",
            run.result->status == Code(110) ? "got NO CONTENT response from server" : "failed");
        break;
      case ProfileStep::LogCachedProfile:
        Log(kLogInfo, "", "%s: Initial profile fetch failed, cached profile status %d", "ProcessV2Profile",
            inMemoryStatus.value());
        break;
      case ProfileStep::LogNoCache:
        Log(kLogInfo, "", "%s: Initial profile failure: no cache (profile status %d)", "ProcessV2Profile",
            inMemoryStatus.value());
        break;
      case ProfileStep::SetAuthSignedIn: authState.store(3); break;
      case ProfileStep::SetAuthSignedOut: authState.store(1); break;
      case ProfileStep::SetAuthCachedUser: authState.store(2); break;
      case ProfileStep::SetSequenceSubsequent: profileSequence.store(1); break;
      case ProfileStep::StartRecurringChecks: StartRecurringAuthAndProfileChecks(); break;
      case ProfileStep::EnableRefresh: EnableProfileRefresh(After(clock->Now(), refreshIntervalMs.load())); break;
      case ProfileStep::DisableRefresh: DisableProfileRefresh(); break;
      // Replaces status and profile as a whole, whereas the next step keeps the in-memory status
      // and takes over just the user part.
      case ProfileStep::UpdateInMemoryProfile: UpdateInMemoryProfile(*run.result); break;
      case ProfileStep::UpdateInMemoryUserProfile: UpdateInMemoryUserProfile(*run.result); break;
      case ProfileStep::InvalidateToken: libraryEntry->HandleTokenInvalidation(); break;
      // The profile itself stays in memory; only the status changes. The session variant below
      // also replaces the profile with an empty one of status 249.
      case ProfileStep::DenyInMemory: inMemoryStatus = Code(404); break;
      case ProfileStep::DenyInMemoryForSession:
        inMemoryStatus = Code(404);
        inMemoryProfile = std::make_shared<GetVekProfileResult>(Code(249));
        break;
      case ProfileStep::StoreInMemoryResult: store({inMemoryStatus, inMemoryProfile}); break;
      // The call status 407 marks a sign-in for whoever fetches the result; the profile with it is
      // the one in memory. The sign-out step does the same with 408.
      case ProfileStep::StoreSignInResult: store({Code(407), copyOfInMemory()}); break;
      case ProfileStep::StoreSignOutResult: store({Code(408), copyOfInMemory()}); break;
      case ProfileStep::StoreProxyDenied: store({Code(404), std::make_shared<GetVekProfileResult>(Code(103))}); break;
      // The argument true says that the profile lock is already held; false would lock it a second
      // time on this thread.
      case ProfileStep::LogUserInitial: LogCurrentUserId("Initial", GetCurrentUserId(true)); break;
      case ProfileStep::LogUserSignIn: LogCurrentUserId("SignIn", GetCurrentUserId(true)); break;
      case ProfileStep::LogUserSignOut: LogCurrentUserId("SignOut", GetCurrentUserId(true)); break;
      case ProfileStep::LogUserCached: LogCurrentUserId("Cached", GetCurrentUserId(true)); break;
      case ProfileStep::SuppressDataNotify:
        if (run.request) run.request->notifyDataReady.store(false);
        break;
      case ProfileStep::NotifyData: NotifyData(run.request); break;
      case ProfileStep::NotifyWorkflow: {
        // A copy is passed because NotifyWorkflow writes the prepared text back, and later steps
        // may still need the original.
        std::string workflow = run.workflow;
        NotifyWorkflow(run.request, run.workflowCallback, workflow);
        break;
      }
      case ProfileStep::NotifyWorkflowBeforeData:
        NotifyWorkflowBeforeData(run.request, run.workflowCallback, run.workflow);
        break;
      case ProfileStep::ShowPage: {
        run.workflow = GenerateLSW(Code(action.pageStatus), run.request, true);
        if (run.workflow.empty() && run.request && !run.request->spinnerUp.load()) {
          // A status without page (249): the stored result is reported as data, or nobody would hear
          // of the request again.
          NotifyData(run.request);
          break;
        }
        NotifyWorkflowBeforeData(run.request, run.workflowCallback, run.workflow);
        break;
      }
      // Sends an empty workflow through the usual road, so that the request's spinner callback is
      // the one that receives it.
      case ProfileStep::TakeSpinnerDown: {
        std::string empty;
        NotifyWorkflow(run.request, run.workflowCallback, empty);
        break;
      }
      // Called directly: this thread holds the profile lock, and ForceProfileRefresh takes the
      // refresh and controller mutexes but not profileMutex.
      case ProfileStep::ForceAuthCheck: ForceProfileRefresh(vek::internal::kDeviceTokenInvalidated, 0); break;
      case ProfileStep::WaitForCache: {
        Log(kLogInfo, "", "%s: waiting for cache population", "ProcessV2Profile");
        bool populated = false;
        // The mark is cleared first, so it never names this thread as holder without the lock. The
        // lock has to go because GetCachedProfile needs it to store the profile; with it held, the
        // wait would run its full 30 seconds.
        profileLockHolder = nullptr;
        run.profileLock->unlock();
        {
          std::unique_lock<std::mutex> lock(prefetchMutex);
          // Returns at once if the prefetch is already done, and false if it is not done after 30
          // seconds.
          populated = clock->WaitFor(prefetchCondition, lock, std::chrono::seconds(30), [this] { return prefetchDone; });
        }
        // Taken back before the mark is set again. Other threads may have changed the in-memory
        // state meanwhile, so values read before the wait must not be relied on.
        run.profileLock->lock();
        profileLockHolder = this;
        if (populated) {
          // The prefetch has stored the cached profile; an answer without user profile (the empty
          // server answer) must not wipe the cached user out.
          if (run.result->result && !run.result->result->GetProfile().GetUserProfile().empty()) {
            UpdateInMemoryUserProfile(*run.result);
          }
          Log(kLogInfo, "", "%s: cache populated after waiting", "ProcessV2Profile");
        } else {
          Log(kLogError, "Timeout!", "%s: cache not populated", "ProcessV2Profile");
        }
        break;
      }
      // Makes a second plan from the state as it is now, including what a preceding wait for the
      // cache has brought in. That plan runs to its end on the same run before the outer list goes
      // on.
      case ProfileStep::UseCachedProfile: {
        CachedFallbackFacts facts;
        facts.inMemoryStatus = inMemoryStatus;
        facts.runMode = runMode;
        facts.authState = authState.load();
        facts.hasCurrentUser = !GetCurrentUserId(true).empty();
        facts.spinnerUp = run.request && run.request->spinnerUp.load();
        // The page for status 0 is no page: the workflow text at hand is empty.
        run.workflow = GenerateLSW(Code(0), run.request, true);
        RunProfileActions(PlanCachedProfileFallback(facts).actions, run);
        break;
      }
    }
  }
}

// Takes over status and profile together, so the two stay a pair. An answer without a result
// leaves a null profile, which the readers here check for.
void VekController::UpdateInMemoryProfile(const ProfileResult& result) {
  vek::internal::VekLog(kLogDebug, "InternalAdhocRequest", "", "%s : invoked", "UpdateInMemoryProfile");
  inMemoryStatus = result.status;
  inMemoryProfile = result.result;
}

// Takes the user text and the profile status from the answer and keeps the workflow and the rest
// of the profile. inMemoryStatus is not touched. If either side has no profile, nothing changes.
void VekController::UpdateInMemoryUserProfile(const ProfileResult& result) {
  vek::internal::VekLog(kLogDebug, "InternalAdhocRequest", "", "%s : invoked", "UpdateInMemoryUserProfile");
  if (!inMemoryProfile || !result.result) return;
  vek::VekProfile profile = inMemoryProfile->GetProfile();
  profile.SetUserProfile(result.result->GetProfile().GetUserProfile());
  // A new object is made instead of changing the old one, because request results may share the
  // old pointer and have to keep what they reported.
  inMemoryProfile = std::make_shared<GetVekProfileResult>(inMemoryProfile->GetWorkflow(), std::move(profile),
                                                          result.result->GetProfileStatus());
}

// Removes the user from memory on a local sign-out and keeps the workflow, the other profile parts
// and the statuses. It takes no lock itself, so the caller has to hold profileMutex.
void VekController::ClearInMemoryUserProfile() {
  // Makes fetches already under way recognizable as older than this sign-out; ProcessV2Profile
  // then does not apply their answers.
  localSignouts.fetch_add(1);
  vek::VekProfile profile = inMemoryProfile ? inMemoryProfile->GetProfile() : vek::VekProfile();
  profile.SetUserProfile("{}");
  inMemoryProfile = std::make_shared<GetVekProfileResult>(inMemoryProfile ? inMemoryProfile->GetWorkflow()
                                                                          : std::string(),
                                                          std::move(profile),
                                                          inMemoryProfile ? inMemoryProfile->GetProfileStatus()
                                                                          : std::error_code());
}

// The caller holds profileMutex, since inMemoryStatus is a plain field.
bool VekController::IsProfileUsableLocked() const {
  return IsInMemoryProfileUsable(profileSequence.load(), inMemoryStatus);
}

// Looks at the library's in-memory storage alone. Missing storage counts as no principal.
bool VekController::IsPrincipalStored() {
  auto* storage = libraryEntry->GetInMemoryStorage();
  return storage != nullptr && !storage->GetPrincipal().empty();
}

// Takes profileMutex itself, so it must not be called from a profile step. The profile is shared
// with the caller, not copied.
VekController::ProfileResult VekController::GetInMemoryResult() {
  std::lock_guard<std::mutex> guard(profileMutex);
  return {inMemoryStatus, inMemoryProfile};
}

// Reads the userId member from the user profile JSON in memory. A missing profile, unreadable text
// or a value that is not an object gives an empty string. As in GenerateLSW, the flag must say
// truthfully whether this thread holds profileMutex.
std::string VekController::GetCurrentUserId(bool profileLockHeld) {
  std::unique_lock<std::mutex> lock(profileMutex, std::defer_lock);
  if (!profileLockHeld) lock.lock();
  if (!inMemoryProfile) return std::string();
  const std::string& text = inMemoryProfile->GetProfile().GetUserProfile();
  if (text.empty()) return std::string();
  Json::Value root;
  if (!kivo::platform::ParseJsonText(text, root) || !root.isObject()) return std::string();
  // Looked up by name only after the object check above, as such a lookup on an array or a plain
  // value is an error in the JSON library. A missing member comes back as a null value.
  const Json::Value& id = root["userId"];
  // For example, a userId written as the text "42" is returned, while the number 42 counts as no
  // user.
  return id.isString() ? id.asString() : std::string();
}

// For callers without the profile lock. The profile steps call LogCurrentUserId with an id they
// have read under it.
void VekController::LogCurrentUser(const std::string& label) { LogCurrentUserId(label, GetCurrentUserId(false)); }

// Writes a SHA-1 digest in place of the user id, so the id itself does not reach the log. No user
// is logged as 0, and if hashing fails nothing is logged.
void VekController::LogCurrentUserId(const std::string& label, const std::string& userId) {
  if (userId.empty()) {
    Log(kLogInfo, "", "%s: %s UserID=0", "LogCurrentUser", label.c_str());
    return;
  }
  std::string digest;
  if (!vek::internal::HashGenerator().GenerateHash(vek::internal::kHashSha1, userId, digest)) return;
  Log(kLogInfo, "", "%s: %s UserID=%s", "LogCurrentUser", label.c_str(), digest.c_str());
}

// Callers dereference the answer's result after this call and rely on the exception for a null
// one.
VekController::ProfileResult VekController::ConvertFromVekProfileResultInternal(
    const vek::APIStatusResult<vek::internal::GetVekProfileResultInternal>& answer) {
  if (answer.result) return {answer.status, answer.result->GetProfileResult()};
  vek::internal::VekLog(kLogError, "VekController", "", "%s: Fatal Error - Bad input data",
                        "ConvertFromVekProfileResultInternal");
  throw std::runtime_error("Bad input data");
}

bool VekController::IsProfileStatusCode(const std::error_code& code) {
  // The category is compared first, since the same number may mean something else in another one:
  // a 404 from the generic category gives false.
  if (code.category() != vek::GetVekStatusCodeCategory()) return false;
  switch (code.value()) {
    case 0:
    case 403:
    case 404:
    case 406:
    case 407:
    case 408:
      return true;
    default:
      return false;
  }
}

}  // namespace zubro::vekcontroller
