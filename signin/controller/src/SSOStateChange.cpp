/*
 * Turns sign-in changes noticed from outside into calls on a target, and runs the sequence that
 * clears a user locally. The cause and the auth state at entry together decide which calls are
 * made. All state lives behind the target interfaces; nothing is kept here.
 */
#include "signin/controller/SSOStateChange.h"

#include "signin/foundation/logging/VekLog.h"
#include "signin/foundation/platform/TextUtils.h"

namespace zubro::vek {

using namespace zubro::vek::internal;

namespace {

void SignedInElsewhere(SSOStateChangeTarget& target) {
  target.SetAuthState(kAuthStateTokenAdded);
  target.GetRefreshProfile(kMockedDeviceTokenAdded, "", 1);
}

}  // namespace

void ApplyTriggeredStateChange(int cause, SSOStateChangeTarget& target) {
  // Read once: the branches below test the state at entry, even after SetAuthState has changed it.
  const int state = target.GetAuthState();
  VekLog(kLogInfo, "VekController", "", "%s: state trigger: %d, auth state: %d", "HandleTriggeredStateChange", cause,
         state);
  switch (cause) {
    case 1:  // the device token was found invalidated
      if (state == kAuthStateSignedIn) {
        std::string guid;
        // Fetched before the sign-out, which may clear the user this refresh has to name.
        QueryStringUtils::UrlEncode(target.GetUserGuid().c_str(), guid);
        target.SetAuthState(kAuthStateNotSignedIn);
        target.HandleTokenInvalidation();
        target.TriggerLocalSignout();
        target.GetRefreshProfile(kMockedDeviceTokenInvalidated, guid, 2);
      } else if (state == kAuthStateTokenAdded) {
        target.SetAuthState(kAuthStateNotSignedIn);
        target.HandleTokenInvalidation();
      }
      break;
    case 2:  // signed out elsewhere
      target.SetAuthState(kAuthStateNotSignedIn);
      if (state == kAuthStateSignedIn || state == kAuthStateTokenAdded) target.TriggerLocalSignout();
      break;
    case 3:  // signed in elsewhere
      if (state == kAuthStateSignedIn) {
        // The stored token belongs to the session's own user, so nothing has changed and no
        // refresh is made.
        if (target.GetStoredPrincipalDeviceToken() == target.GetSessionPrincipal()) break;
        target.SetAuthState(kAuthStateNotSignedIn);
        target.TriggerLocalSignout();
      }
      SignedInElsewhere(target);
      break;
    default:
      break;
  }
}

void RunLocalSignout(LocalSignoutTarget& target) {
  VekLog(kLogInfo, "InternalAdhocRequest", "", "%s: invoked", "TriggerLocalSignout");
  target.SetSessionPrincipal("");
  // The callback holds `target` by reference, so the target must live until it has run.
  target.ExecuteLocalSignoutRequest([&target](uint64_t request) {
    std::unique_lock<std::mutex> lock = target.LockProfile();
    // The status is read before the profile is cleared. The profile lock is held through
    // NotifyData, so nothing called here may take it again.
    const int status = target.GetOverrideStatusForLocalSignout();
    target.ClearInMemoryUserProfile();
    target.FlushSessionStorage();
    target.NotifyLibraryLocalSignout();
    target.StoreLocalSignoutResult(request, status);
    target.NotifyData(request);
  });
}

}  // namespace zubro::vek
