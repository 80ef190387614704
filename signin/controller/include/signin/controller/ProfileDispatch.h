#pragma once
// The decisions of the controller's profile processing as ordered step lists: what a classified profile
// answer does (HandleV2Response), and what an answer the handler did not take does (the status rules of
// ProcessV2Profile: proxy page, session mismatch, a failure after a profile was handled, a failed first
// fetch with or without a cached profile). The controller runs the steps in order with its profile lock
// held; the plans read nothing but their arguments.
#include <string>
#include <system_error>
#include <vector>

namespace zubro::vekcontroller {

// Profile response types of the library.
enum ProfileResponseType : int {
  RESPONSE_PROVISIONAL = 0,
  RESPONSE_INITIAL = 1,
  RESPONSE_UPDATE = 2,
  RESPONSE_SILENT = 3,
  RESPONSE_SIGNIN = 4,
  RESPONSE_SIGNOUT = 5,
  RESPONSE_SIGNOUTQUIT = 6,
  RESPONSE_UNDEFINED = 9,
};

// RequestDataAPI of the scheduled refresh, which never shows a page by itself.
constexpr int kRefreshRequestApi = 12;

enum class ProfileStep {
  // Log lines.
  LogHandled,                // "%s: Handle NUL response (request %lu type %d status %d sequence %s)"
  LogUndefined,              // "%s: Cannot handle undefined response (...)"
  LogNoProvisionalWorkflow,  // error: "%s: No workflow with provisional response"
  LogSubsequentFailure,      // "%s: Subsequent profile failure: existing profile status %d"
  LogInitialFailure,         // "%s: Initial profile fetch %s, use cached profile" (NO CONTENT for 110)
  LogCachedProfile,          // info line naming the cached profile status
  LogNoCache,                // "%s: Initial profile failure: no cache (profile status %d)" (before DenyInMemory)
  // Auth state and sequence.
  SetAuthSignedIn,         // authState := 3
  SetAuthSignedOut,        // authState := 1
  SetAuthCachedUser,       // authState := 2
  SetSequenceSubsequent,   // profileSequence := 1
  StartRecurringChecks,    // StartRecurringAuthAndProfileChecks
  EnableRefresh,           // EnableProfileRefresh(now + refresh interval)
  DisableRefresh,          // DisableProfileRefresh
  // In-memory profile and the request's result.
  UpdateInMemoryProfile,      // UpdateInMemoryProfile(result)
  UpdateInMemoryUserProfile,  // UpdateInMemoryUserProfile(result)
  InvalidateToken,            // library entry HandleTokenInvalidation
  DenyInMemory,               // inMemoryStatus := 404
  DenyInMemoryForSession,     // inMemoryStatus := 404, inMemoryProfile := status-only result of 249
  StoreInMemoryResult,        // AddResult {inMemoryStatus, inMemoryProfile}
  StoreSignInResult,          // AddResult {407, copy of the in-memory result's workflow, profile, profile status}
  StoreSignOutResult,         // AddResult {408, the same payload}
  StoreProxyDenied,           // AddResult {404, status-only result of 103}
  // Users.
  LogUserInitial,  // LogCurrentUser("Initial")
  LogUserSignIn,   // LogCurrentUser("SignIn")
  LogUserSignOut,  // LogCurrentUser("SignOut")
  LogUserCached,   // LogCurrentUser("Cached")
  // What the application is told.
  SuppressDataNotify,        // the request's notifyDataReady := false
  NotifyData,                // NotifyData for the request (its own and the controller's callbacks)
  NotifyWorkflow,            // NotifyWorkflow with the answer's workflow
  NotifyWorkflowBeforeData,  // NotifyWorkflowBeforeData with the answer's workflow
  ShowPage,                  // GenerateLSW(pageStatus, request, lock held) through NotifyWorkflowBeforeData
  TakeSpinnerDown,           // NotifyWorkflow with the empty text
  ForceAuthCheck,            // ForceProfileRefresh with cause 1 and delay 0
  // The first fetch failed on an empty answer while nothing is cached yet: "waiting for cache
  // population", wait with the profile lock released up to 30 s for the prefetch; in time:
  // UpdateInMemoryUserProfile(result) and "cache populated after waiting", else the "cache not populated"
  // error line.
  WaitForCache,
  UseCachedProfile,  // plan the rest with PlanCachedProfileFallback on the in-memory state found now
};

struct ProfileAction {
  ProfileStep step;
  int pageStatus = 0;  // ShowPage: the library status whose page is shown
  bool operator==(const ProfileAction& other) const { return step == other.step && pageStatus == other.pageStatus; }
};

struct ProfilePlan {
  bool handled = false;  // PlanV2Response only: HandleV2Response's answer (false for type 9 and a first sign-in)
  std::vector<ProfileAction> actions;
};

// What HandleV2Response knows before it starts.
struct V2ResponseFacts {
  int responseType = RESPONSE_UNDEFINED;
  int profileSequence = 0;       // 0 initial, 1 subsequent
  int authState = 1;             // before the answer (types 5 and 6: the value their exchange to 1 replaced)
  bool principalStored = false;  // the library's in-memory storage holds a principal (read for type 0 only)
  bool hasUserProfile = false;   // the answer's user profile JSON is neither empty nor "{}"
  bool hasWorkflow = false;      // the answer carries a workflow JSON
  bool spinnerUp = false;        // the request's spinner is up
};
ProfilePlan PlanV2Response(const V2ResponseFacts& facts);

// What ProcessV2Profile knows when the handler did not take an answer.
struct ProfileFailureFacts {
  std::error_code status;          // the answer's status
  int api = 0;                     // the request's RequestDataAPI
  int profileSequence = 0;         // 0 initial, 1 subsequent
  bool profileUsable = false;      // the in-memory profile is usable
  std::error_code inMemoryStatus;  // the in-memory status
  bool prefetchRunning = false;    // the cached-profile prefetch thread exists
};
// 103 outside the refresh (while subsequent or not usable) → the proxy page; 249 → denied and its page;
// any other status after a handled profile → the network page unless the refresh, and a check for 220;
// a failed first fetch → LogInitialFailure, maybe WaitForCache, then UseCachedProfile.
ProfilePlan PlanProfileFailure(const ProfileFailureFacts& facts);

// The end of a failed first fetch, with the in-memory state after any wait for the prefetch.
struct CachedFallbackFacts {
  std::error_code inMemoryStatus;
  int runMode = 1;
  int authState = 1;
  bool hasCurrentUser = false;  // the in-memory profile names a user
  bool spinnerUp = false;
};
// A cached profile of status 0, 403 or 406 is stored for the request; usable (status 0) it is taken and
// reported with data, else the page for 403 is shown. Without one the in-memory status becomes 404 and the
// page for 403 is shown.
ProfilePlan PlanCachedProfileFallback(const CachedFallbackFacts& facts);

}  // namespace zubro::vekcontroller
