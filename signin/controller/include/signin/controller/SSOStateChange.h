#pragma once
// The controller's reaction to a sign-in or sign-out made elsewhere (and to an invalidated device
// token): the state change table and the local sign-out, written against the small part of the
// controller they need, so that the controller implements these two interfaces and calls the
// functions from its own HandleTriggeredStateChange and TriggerLocalSignout.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace zubro::vek {

// Controller auth states used here.
constexpr int kAuthStateNotSignedIn = 1;
constexpr int kAuthStateTokenAdded = 2;
constexpr int kAuthStateSignedIn = 3;

// Names of the mocked workflow results the state change refreshes the profile with.
constexpr const char* kMockedDeviceTokenInvalidated = "device_token_invalidated";
constexpr const char* kMockedDeviceTokenAdded = "device_token_added";

// What the state change needs of the controller.
class SSOStateChangeTarget {
 public:
  virtual ~SSOStateChangeTarget() = default;
  virtual int GetAuthState() = 0;
  virtual void SetAuthState(int state) = 0;
  // VekAppLib::HandleTokenInvalidation.
  virtual void HandleTokenInvalidation() = 0;
  // The device token of the stored principal (VekAppLib::GetPrincipal); empty when the call fails.
  virtual std::string GetStoredPrincipalDeviceToken() = 0;
  // The session principal (InMemoryStorage::GetPrincipal).
  virtual std::string GetSessionPrincipal() = 0;
  // InMemoryStorage::GetUserGuid, or GetCachedGuid when that is empty.
  virtual std::string GetUserGuid() = 0;
  // The controller's TriggerLocalSignout (which runs RunLocalSignout below).
  virtual void TriggerLocalSignout() = 0;
  // VekController::GetRefreshProfile with a copy of the mocked result `mockedResult` whose response
  // has `responseSuffix` appended, and GetProfile type `profileType`.
  virtual void GetRefreshProfile(const std::string& mockedResult, const std::string& responseSuffix,
                                 int profileType) = 0;
};

// The state change of `cause` (1 device token invalidated, 2 sign-out, 3 sign-in; others: nothing)
// in the target's current auth state.
void ApplyTriggeredStateChange(int cause, SSOStateChangeTarget& target);

// What the local sign-out needs of the controller.
class LocalSignoutTarget {
 public:
  virtual ~LocalSignoutTarget() = default;
  // InMemoryStorage::SetPrincipal through the facade's session cache.
  virtual void SetSessionPrincipal(const std::string& principal) = 0;
  // ExecuteRequest with request kind 1 and no callbacks of its own; `task` gets the request number.
  virtual void ExecuteLocalSignoutRequest(std::function<void(uint64_t)> task) = 0;
  // The controller's profile lock, held for the whole task.
  virtual std::unique_lock<std::mutex> LockProfile() = 0;
  virtual int GetOverrideStatusForLocalSignout() = 0;
  // The in-memory profile keeps its workflow and status; its user profile becomes "{}".
  virtual void ClearInMemoryUserProfile() = 0;
  // InMemoryStorage::Flush.
  virtual void FlushSessionStorage() = 0;
  // VekAppLib::NotifyLocalSignout.
  virtual void NotifyLibraryLocalSignout() = 0;
  // AddResult {status, the in-memory profile} for the request.
  virtual void StoreLocalSignoutResult(uint64_t request, int status) = 0;
  virtual void NotifyData(uint64_t request) = 0;
};

// Empties the session principal and starts the local sign-out request.
void RunLocalSignout(LocalSignoutTarget& target);

}  // namespace zubro::vek
