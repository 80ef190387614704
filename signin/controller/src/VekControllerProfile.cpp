// Profile requests of the controller: request creation, the sign-in, refresh, timer, initial profile
// and profile tasks, the result query, the cached-profile prefetch, the forced auth-state check, the
// data-ready notification and the first stage of profile processing.
#include <json/json.h>

#include "signin/controller/MockedWorkflows.h"
#include "signin/controller/VekController.h"
#include "signin/controller/WorkflowCode.h"
#include "signin/foundation/logging/VekLog.h"
#include "signin/foundation/platform/ThreadWrapper.h"
#include "signin/foundation/storage/HashGenerator.h"
#include "signin/foundation/storage/InMemoryStorage.h"
#include "signin/services/VekIngestEvent.h"
#include "signin/services/VekLibFactory.h"
#include "signin/services/VekStatusCode.h"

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

VekController::TimePoint After(VekController::TimePoint from, int64_t ms) {
  const auto step = std::chrono::duration_cast<VekController::TimePoint::duration>(std::chrono::milliseconds(ms));
  if (from > VekController::TimePoint::max() - step) return VekController::TimePoint::max();
  return from + step;
}

}  // namespace

unsigned long VekController::ExecuteRequest(int api, RequestCallback dataReady, RequestCallback workflowReady,
                                            std::function<void(unsigned long)> task) {
  return ExecuteRequest<GetVekProfileResult>(api, std::move(dataReady), std::move(workflowReady), std::move(task));
}

VekController::FetchOutcome VekController::FetchAndProcess(unsigned long requestId,
                                                           std::unique_ptr<vek::WorkflowResult> workflowResult,
                                                           GetProfileType type) {
  const int sequence = profileSequence.load();
  const auto answer = libraryEntry->GetLatestVekProfile(std::move(workflowResult), sequence, type);
  FetchOutcome outcome{ConvertFromVekProfileResultInternal(answer), answer.result->GetResponseType()};
  ProcessV2Profile(requestId, outcome.result, outcome.responseType);
  return outcome;
}

unsigned long VekController::SignInWithoutSpinner() {
  Log(kLogInfo, "", "%s: invoked", "SignInWithoutSpinner");
  return SignInInternal(std::string(), false);
}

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

bool VekController::PlainSignInTask(unsigned long requestId, FetchOutcome* outcome) {
  auto request = requestMap->GetRequest(requestId);
  if (!request) return false;
  const bool firstRun = request->executeCount.load() <= 1;
  return SignInRun(requestId, request, firstRun, outcome);
}

bool VekController::SignInRun(unsigned long requestId, const std::shared_ptr<Request>& request, bool firstRun,
                              FetchOutcome* outcome) {
  FetchOutcome fetched;
  if (firstRun) {
    if (authState.load() == 3) Log(kLogWarn, "", "%s: SignIn before SignOut?", "SignInInternal");
    fetched = FetchAndProcess(requestId, std::make_unique<vek::WorkflowResult>(MockedWorkflows::SigninUser()),
                              vek::internal::kProfileSignIn);
  } else {
    if (!IsPrincipalStored()) return false;
    authState.store(3);
    fetched = FetchAndProcess(requestId, request->TakePendingWorkflowResult(), vek::internal::kProfileQuery);
  }
  if (outcome) *outcome = std::move(fetched);
  return true;
}

void VekController::SpinnerSignInTask(unsigned long requestId, const std::string& spinnerWorkflow) {
  auto request = requestMap->GetRequest(requestId);
  if (!request) return;
  const uint32_t run = request->executeCount.load();
  if (run <= 1) {
    request->notifyDataReady.store(false);
    requestMap->AddResult<GetVekProfileResult>(requestId, std::make_shared<ProfileResult>(GetInMemoryResult()));
    RequestCallback callback = workflowReadyCallback;
    NotifyWorkflow(spinnerWorkflow, request, callback);
    return;
  }
  FetchOutcome outcome;
  if (SignInRun(requestId, request, run == 2, &outcome)) {
    vek::internal::SendProfileIngestEvent(5, outcome.result, outcome.responseType);
  }
}

void VekController::GetRefreshProfile(std::shared_ptr<const vek::WorkflowResult> workflowResult,
                                      const GetProfileType& type) {
  Log(kLogInfo, "", "%s: invoked with initial result: %s & GetProfile type: %d", "GetRefreshProfile",
      workflowResult ? workflowResult->GetId().c_str() : "none", static_cast<int>(type));
  const GetProfileType captured = type;
  ExecuteRequest(kApiRefreshProfile, nullptr, nullptr, [this, workflowResult, captured](unsigned long requestId) {
    auto request = requestMap->GetRequest(requestId);
    if (!request) return;
    if (request->executeCount.load() <= 1) {
      auto first = workflowResult ? std::make_unique<vek::WorkflowResult>(*workflowResult)
                                  : request->TakePendingWorkflowResult();
      FetchAndProcess(requestId, std::move(first), captured);
    } else {
      FetchAndProcess(requestId, request->TakePendingWorkflowResult(),
                      authState.load() != 3 ? vek::internal::kProfileSignIn : vek::internal::kProfileQuery);
    }
  });
}

void VekController::InitialProfileTimer() {
  {
    std::lock_guard<std::mutex> guard(timerMutex);
    initialProfileDeadline = After(clock->Now(), idleProfileDeadlineMs);
    ++timerWake;
  }
  timerCondition.notify_all();
  ExecuteRequest(kApiSignIn, nullptr, nullptr, [this](unsigned long requestId) { TimerTask(requestId); });
}

void VekController::TimerTask(unsigned long requestId) {
  while (VekControllerState().load() != kStateShutdown) {
    // The profile lock is never taken under timerMutex: a callback run under the profile lock may
    // create a request, which takes VekControllerMutex, which shutdown holds while it takes timerMutex.
    {
      std::lock_guard<std::mutex> guard(profileMutex);
      if (IsProfileUsableLocked()) return;
    }
    std::unique_lock<std::mutex> lock(timerMutex);
    if (VekControllerState().load() == kStateShutdown) return;
    if (clock->Now() >= initialProfileDeadline) {
      Log(kLogError, "Timeout!", "%s: notifying app of PROFILE_DENIED", "InitialProfileTimer");
      lock.unlock();
      auto request = requestMap->AddResult<GetVekProfileResult>(
          requestId, std::make_shared<ProfileResult>(
                         ProfileResult{Code(404), std::make_shared<GetVekProfileResult>(Code(106))}));
      request->notifyDataReady.store(true);
      NotifyData(request);
      return;
    }
    const uint64_t seen = timerWake;
    clock->WaitUntil(timerCondition, lock, initialProfileDeadline, [this, seen] {
      return timerWake != seen || VekControllerState().load() == kStateShutdown;
    });
    Log(kLogDebug, "", "%s: wake for next check", "InitialProfileTimer");
  }
}

void VekController::GetInitialProfile() {
  InitialProfileTimer();
  ExecuteRequest(kApiSignIn, nullptr, nullptr, [this](unsigned long requestId) { InitialProfileTask(requestId); });
}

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
    ~WakeTimer() {
      std::lock_guard<std::mutex> guard(self->timerMutex);
      ++self->timerWake;
      self->timerCondition.notify_all();
    }
  } wakeTimer{this};

  GetProfileType type = vek::internal::kProfileSignIn;
  if (IsPrincipalStored()) {
    authState.store(3);
    type = vek::internal::kProfileQuery;
  }
  auto request = requestMap->GetRequest(requestId);
  const int sequence = profileSequence.load();
  const auto answer = libraryEntry->GetLatestVekProfile(
      request ? request->TakePendingWorkflowResult() : nullptr, sequence, type);
  {
    std::lock_guard<std::mutex> guard(timerMutex);
    Log(kLogDebug, "", "%s: Stop initial profile timer", "GetInitialProfile");
    initialProfileDeadline = After(clock->Now(), idleProfileDeadlineMs);
  }
  const ProfileResult converted = ConvertFromVekProfileResultInternal(answer);
  ProcessV2Profile(requestId, converted, answer.result->GetResponseType());
}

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

VekController::ProfileResult VekController::GetProfile(unsigned long requestId) {
  Log(kLogInfo, "", "%s: request %lu recieved", "GetProfile", requestId);
  ProfileResult result;
  try {
    result = *requestMap->GetResult<GetVekProfileResult>(requestId);
  } catch (const std::runtime_error&) {
    // A request of another kind: the map has logged it; the caller gets the unknown-request answer.
    result = ProfileResult{Code(7), nullptr};
  }
  const int subcategory = result.status == Code(408) ? 4 : result.status == Code(407) ? 5 : 1;
  vek::internal::SendProfileIngestEvent(subcategory, result, 2);
  Log(kLogInfo, "", "%s: request %lu returned status %d", "GetProfile", requestId, result.status.value());
  return result;
}

void VekController::GetCachedProfile() {
  ProfileResult cached = libraryEntry->GetCachedVekProfile();
  if (cached.status == Code(406)) cached.status = Code(0);
  ProfileResult current;
  {
    std::lock_guard<std::mutex> guard(profileMutex);
    if (inMemoryStatus == Code(1)) {
      inMemoryStatus = cached.status;
      inMemoryProfile = cached.result;
    }
    current = {inMemoryStatus, inMemoryProfile};
  }
  vek::internal::VekLibFactory::SetIngestUserData(current);
}

void VekController::ForceProfileRefresh(vek::internal::AuthCheckTrigger cause, unsigned int delaySeconds) {
  Log(kLogInfo, "", "%s: cause: %d, delay: %d", "ForceProfileRefresh", static_cast<int>(cause),
      static_cast<int>(delaySeconds));
  std::unique_lock<std::mutex> refreshLock(VekRefreshMutex());
  std::lock_guard<std::mutex> guard(VekControllerMutex());
  if (VekControllerState().load() == kStateShutdown) return;
  authCheckTrigger = cause;
  nextAuthCheck = After(clock->Now(), static_cast<int64_t>(delaySeconds) * 1000);
  ++refreshWake;
  refreshLock.unlock();
  refreshCondition.notify_all();
}

void VekController::AsyncForceProfileRefresh(vek::internal::AuthCheckTrigger cause, unsigned int delaySeconds) {
  RunDetachedTracked([this, cause, delaySeconds] { ForceProfileRefresh(cause, delaySeconds); });
}

void VekController::NotifyData(const std::shared_ptr<Request>& request) {
  auto step = [this, &request](const RequestCallback& callback) {
    if (VekControllerState().load() == kStateShutdown || !request || !request->notifyDataReady.load() ||
        !callback) {
      return;
    }
    Log(kLogInfo, "", "%s: request id: %lu api: %d", "NotifyData", request->requestId, request->api);
    ++request->dataNotifyCount;
    callback(request->requestId);
  };
  if (request) step(request->dataReadyCallback);
  step(dataReadyCallback);
}

// ---- Profile processing ----

void VekController::ProcessV2Profile(unsigned long requestId, ProfileResult result, int responseType) {
  (void)responseType;
  if (VekControllerState().load() == kStateShutdown) return;
  std::lock_guard<std::mutex> guard(profileMutex);
  auto request = requestMap->AddResult<GetVekProfileResult>(requestId, std::make_shared<ProfileResult>(result));
  const std::string workflow = result.result ? result.result->GetWorkflow() : std::string();
  request->notifyDataReady.store(true);
  if (authState.load() == 2 && IsPrincipalStored()) authState.store(3);
  RequestCallback callback = request->spinnerUp.load() ? request->spinnerCallback
                             : workflowReadyCallback   ? workflowReadyCallback
                                                       : request->workflowReadyCallback;
  Log(kLogInfo, "",
      "%s: request id: %lu api: %d call-status: %d profile-status: %d sequence: %s workflow?: %s spinner?: %s",
      "ProcessV2Profile", requestId, request->api, result.status.value(),
      result.result ? result.result->GetProfileStatus().value() : 0,
      profileSequence.load() == 1 ? "subsequent" : "initial", workflow.empty() ? "no" : "yes",
      request->spinnerCallback ? "yes" : "no");
  // A workflow goes to the application as it came; any other answer is data.
  if (!workflow.empty()) {
    NotifyWorkflow(workflow, request, callback);
  } else {
    NotifyData(request);
  }
}

void VekController::NotifyWorkflow(const std::string& workflow, const std::shared_ptr<Request>& request,
                                   const RequestCallback& callback) {
  if (VekControllerState().load() == kStateShutdown || !request) return;
  requestMap->AppendWorkflow(request, workflow);
  WorkflowSummary summary;
  ParseWorkflowSummary(summary, workflow);
  requestMap->AddWorkflowId(summary.instanceId, request->requestId);
  request->spinnerUp.store(false);
  ++request->workflowNotifyCount;
  if (callback) callback(request->requestId);
}

bool VekController::IsProfileUsableLocked() const {
  return profileSequence.load() == 1 || inMemoryStatus == Code(0);
}

bool VekController::IsPrincipalStored() {
  auto* storage = libraryEntry->GetInMemoryStorage();
  return storage != nullptr && !storage->GetPrincipal().empty();
}

VekController::ProfileResult VekController::GetInMemoryResult() {
  std::lock_guard<std::mutex> guard(profileMutex);
  return {inMemoryStatus, inMemoryProfile};
}

std::string VekController::GetCurrentUserId(bool profileLockHeld) {
  std::unique_lock<std::mutex> lock(profileMutex, std::defer_lock);
  if (!profileLockHeld) lock.lock();
  if (!inMemoryProfile) return std::string();
  const std::string& text = inMemoryProfile->GetProfile().GetUserProfile();
  if (text.empty()) return std::string();
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors) || !root.isObject()) {
    return std::string();
  }
  const Json::Value& id = root["userId"];
  return id.isString() ? id.asString() : std::string();
}

void VekController::LogCurrentUser(const std::string& label) { LogCurrentUserId(label, GetCurrentUserId(false)); }

void VekController::LogCurrentUserId(const std::string& label, const std::string& userId) {
  if (userId.empty()) {
    Log(kLogInfo, "", "%s: %s UserID=0", "LogCurrentUser", label.c_str());
    return;
  }
  std::string digest;
  if (!vek::internal::HashGenerator().GenerateHash(vek::internal::kHashSha1, userId, digest)) return;
  Log(kLogInfo, "", "%s: %s UserID=%s", "LogCurrentUser", label.c_str(), digest.c_str());
}

VekController::ProfileResult VekController::ConvertFromVekProfileResultInternal(
    const vek::APIStatusResult<vek::internal::GetVekProfileResultInternal>& answer) {
  if (answer.result) return {answer.status, answer.result->GetProfileResult()};
  vek::internal::VekLog(kLogError, "VekController", "", "%s: Fatal Error - Bad input data",
                        "ConvertFromVekProfileResultInternal");
  throw std::runtime_error("Bad input data");
}

bool VekController::IsProfileStatusCode(const std::error_code& code) {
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
