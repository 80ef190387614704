// The controller's side of sign-in and sign-out made by other applications (the flag-file watcher, the
// state change it triggers, the local sign-out), and its log upload thread.
#include <utility>

#include "signin/controller/AccessTokens.h"
#include "signin/controller/MockedWorkflows.h"
#include "signin/controller/SSOStateChange.h"
#include "signin/controller/VekController.h"
#include "signin/foundation/logging/VekLog.h"
#include "signin/foundation/storage/InMemoryStorage.h"
#include "signin/services/VekStatusCode.h"

namespace zubro::vekcontroller {

namespace vek = zubro::vek;
using vek::internal::AuthCheckTrigger;
using vek::internal::VekSSOHandler;

// Both interfaces on one object that lives as long as the controller: the local sign-out task keeps a
// reference to it until the request ends, and the destructor waits for every request.
struct VekController::SSOTargets final : vek::SSOStateChangeTarget, vek::LocalSignoutTarget {
  explicit SSOTargets(VekController& owner) : controller(owner) {}

  // Callers check the result for null. Without storage, getters answer with an empty string or 0
  // and setters do nothing.
  vek::internal::InMemoryStorage* Storage() { return controller.libraryEntry->GetInMemoryStorage(); }

  // ---- SSOStateChangeTarget ----
  int GetAuthState() override { return controller.authState.load(); }
  void SetAuthState(int state) override { controller.authState.store(state); }
  void HandleTokenInvalidation() override { controller.libraryEntry->HandleTokenInvalidation(); }
  // A failed lookup and a missing principal both come back as an empty string, so the caller
  // cannot tell them apart.
  std::string GetStoredPrincipalDeviceToken() override {
    const auto answer = controller.libraryEntry->GetPrincipal();
    if (answer.status.value() != 0 || !answer.result) return std::string();
    return answer.result->deviceToken;
  }
  std::string GetSessionPrincipal() override {
    auto* storage = Storage();
    return storage ? storage->GetPrincipal() : std::string();
  }
  // Falls back to the cached guid when the current one is empty. The result is still empty if both
  // are, or if there is no storage.
  std::string GetUserGuid() override {
    auto* storage = Storage();
    if (!storage) return std::string();
    std::string guid = storage->GetUserGuid();
    return guid.empty() ? storage->GetCachedGuid() : guid;
  }
  void TriggerLocalSignout() override { controller.TriggerLocalSignout(); }
  void GetRefreshProfile(const std::string& mockedResult, const std::string& responseSuffix,
                         int profileType) override {
    // Every text other than kMockedDeviceTokenInvalidated selects the device-token-added workflow,
    // including an unknown one.
    const vek::WorkflowResult& mocked = mockedResult == vek::kMockedDeviceTokenInvalidated
                                            ? MockedWorkflows::DeviceTokenInvalidated()
                                            : MockedWorkflows::DeviceTokenAdded();
    // The suffix goes onto a copy, so the mocked workflow keeps its own response and repeated
    // calls do not pile up suffixes.
    auto copy = std::make_shared<vek::WorkflowResult>(mocked);
    copy->SetResponse(copy->GetResponse() + responseSuffix);
    controller.GetRefreshProfile(std::move(copy), static_cast<vek::internal::GetProfileType>(profileType));
  }

  // ---- LocalSignoutTarget ----
  void SetSessionPrincipal(const std::string& principal) override {
    if (auto* storage = Storage()) storage->SetPrincipal(principal);
  }
  // The id is dropped and no callbacks are passed, so the task must store its own answer under the
  // id it receives. After shutdown ExecuteRequest returns 0 and the task never runs.
  void ExecuteLocalSignoutRequest(std::function<void(uint64_t)> task) override {
    controller.ExecuteRequest(kApiGetProfile, nullptr, nullptr,
                              [task = std::move(task)](unsigned long requestId) { task(requestId); });
  }
  // The lock moves to the caller: profileMutex stays held until the returned object is released or
  // destroyed.
  std::unique_lock<std::mutex> LockProfile() override { return std::unique_lock<std::mutex>(controller.profileMutex); }
  int GetOverrideStatusForLocalSignout() override {
    auto* storage = Storage();
    return storage ? storage->GetOverrideStatusForLocalSignout() : 0;
  }
  void ClearInMemoryUserProfile() override { controller.ClearInMemoryUserProfile(); }
  void FlushSessionStorage() override {
    if (auto* storage = Storage()) storage->Flush();
  }
  void NotifyLibraryLocalSignout() override { controller.libraryEntry->NotifyLocalSignout(); }
  void StoreLocalSignoutResult(uint64_t request, int status) override {
    // The answer takes inMemoryProfile as it stands now, so the order of this call and
    // ClearInMemoryUserProfile decides which profile the request reports.
    auto result = std::make_shared<ProfileResult>(
        ProfileResult{std::error_code(status, vek::GetVekStatusCodeCategory()), controller.inMemoryProfile});
    // AddResult can yield null, and then there is no request to mark. Marking does not call anyone
    // back; that is left to NotifyData.
    auto stored = controller.requestMap->AddResult<vek::GetVekProfileResult>(request, std::move(result));
    if (stored) stored->notifyDataReady.store(true);
  }
  void NotifyData(uint64_t request) override { controller.NotifyData(controller.requestMap->GetRequest(request)); }

  // Not owned. The controller holds this object through ssoTargets, so a shared pointer back would
  // form a cycle and neither would be freed.
  VekController& controller;
};

// Built on first use. Sign-out and the recurring check may both ask first, and call_once makes
// them share one object.
VekController::SSOTargets& VekController::Targets() {
  std::call_once(ssoTargetsOnce, [this] { ssoTargets = std::make_shared<SSOTargets>(*this); });
  return *ssoTargets;
}

// Must have run before StartSSOWatching, which uses ssoHandler without a null check. After
// shutdown it creates nothing.
void VekController::CreateSSOHandler() {
  if (VekControllerState().load() == kStateShutdown) return;
  // The handler is built before VekRefreshMutex is taken, so the lock covers only the assignment.
  // Its callback holds a plain this, so StopSSOHandler has to run before the controller goes away.
  auto handler = VekSSOHandler::Create([this](AuthCheckTrigger cause) { HandleSSOEvent(cause); }, clock);
  std::lock_guard<std::mutex> guard(VekRefreshMutex());
  ssoHandler = std::move(handler);
}

// The caller holds VekRefreshMutex.
void VekController::StartSSOWatching() { ssoHandler->StartWatching(); }

void VekController::StopSSOHandler() {
  std::shared_ptr<VekSSOHandler> handler;
  {
    std::lock_guard<std::mutex> guard(VekRefreshMutex());
    // The copy keeps the handler alive once the lock is released, even if ssoHandler is reassigned
    // meanwhile.
    handler = ssoHandler;
  }
  // Without the controller's locks: Stop waits for a callback in progress, which takes them.
  if (handler) handler->Stop();
}

// Passes the cause on and leaves the auth state alone; HandleTriggeredStateChange applies the
// change on the recurring check thread.
void VekController::HandleSSOEvent(AuthCheckTrigger cause) {
  vek::internal::VekLog(vek::internal::kLogDebug, "InternalAdhocRequest", "", "%s: cause: %d", "HandleSSOEvent",
                        static_cast<int>(cause));
  ForceProfileRefresh(cause, 0);
}

// Run by the recurring check thread with VekRefreshMutex held.
void VekController::HandleTriggeredStateChange() { vek::ApplyTriggeredStateChange(authCheckTrigger, Targets()); }

// The state change reaches this through SSOTargets::TriggerLocalSignout, and RunLocalSignout then
// works on the same object through its other interface.
void VekController::TriggerLocalSignout() { vek::RunLocalSignout(Targets()); }

// The uploader is built on the first call, and later calls only start it again. The test of
// logUploader takes no lock here, so calls must not overlap. The services capture this and must
// not be used after the controller is gone.
void VekController::RecurringLogPosting() {
  if (!logUploader) {
    vek::LogUploadServices services;
    services.shuttingDown = [] { return VekControllerState().load() == kStateShutdown; };
    services.cachedAccessToken = [this] {
      auto cached = libraryEntry->TyxCachedAccessToken();
      return std::make_pair(static_cast<uint32_t>(cached.first.value()), std::move(cached.second));
    };
    // Asks the library for a forced refresh, unlike cachedAccessToken. The token stays empty
    // unless the status is 0 and a result exists, but the status is handed on either way. The cast
    // keeps the bits, so a status of -1 would arrive as 4294967295.
    services.fetchAccessToken = [this] {
      const auto answer = libraryEntry->TyxAccessToken(true, false);
      std::string token;
      if (answer.status.value() == 0 && answer.result) token = ParseAccessToken(answer.result->accessTokenResponse);
      return std::make_pair(static_cast<uint32_t>(answer.status.value()), std::move(token));
    };
    logUploader = std::make_unique<vek::VekLogUploader>(std::move(services), clock);
  }
  logUploader->Start();
}

}  // namespace zubro::vekcontroller
