#include "signin/controller/ProfileDispatch.h"

#include "signin/services/VekStatusCode.h"

namespace zubro::vekcontroller {

namespace {

bool IsVekValue(const std::error_code& status, int value) {
  return status.category() == vek::GetVekStatusCodeCategory() && status.value() == value;
}

struct Builder {
  ProfilePlan plan;
  Builder& Do(ProfileStep step) {
    plan.actions.push_back({step, 0});
    return *this;
  }
  Builder& Page(int status) {
    plan.actions.push_back({ProfileStep::ShowPage, status});
    return *this;
  }
};

}  // namespace

ProfilePlan PlanV2Response(const V2ResponseFacts& facts) {
  Builder b;
  // Whether a workflow text is at hand when the tail runs: the answer's, or a page made for it.
  bool workflowAtTail = facts.hasWorkflow;
  switch (facts.responseType) {
    case RESPONSE_PROVISIONAL:
      b.Do(ProfileStep::LogHandled);
      if (facts.profileSequence == 1 || facts.principalStored) b.Do(ProfileStep::SetAuthSignedIn);
      b.Do(ProfileStep::UpdateInMemoryProfile);
      if (facts.hasWorkflow) {
        b.Do(ProfileStep::NotifyWorkflowBeforeData);
      } else {
        // The application still gets something to show: the browser navigation error page.
        b.Do(ProfileStep::LogNoProvisionalWorkflow).Page(503);
        workflowAtTail = true;
      }
      b.Do(ProfileStep::DisableRefresh);
      break;
    case RESPONSE_INITIAL:
    case RESPONSE_UPDATE:
      b.Do(ProfileStep::LogHandled);
      if (facts.hasUserProfile) b.Do(ProfileStep::SetAuthSignedIn);
      b.Do(ProfileStep::UpdateInMemoryProfile).Do(ProfileStep::LogUserInitial).Do(ProfileStep::NotifyData);
      if (facts.hasWorkflow) b.Do(ProfileStep::NotifyWorkflow);
      if (facts.profileSequence == 0) b.Do(ProfileStep::SetSequenceSubsequent).Do(ProfileStep::StartRecurringChecks);
      b.Do(ProfileStep::EnableRefresh);
      break;
    case RESPONSE_SILENT:
      b.Do(ProfileStep::LogHandled).Do(ProfileStep::SuppressDataNotify);
      if (facts.hasWorkflow) b.Do(ProfileStep::NotifyWorkflow);
      b.Do(ProfileStep::EnableRefresh);
      break;
    case RESPONSE_SIGNIN:
      b.Do(ProfileStep::LogHandled).Do(ProfileStep::SetAuthSignedIn);
      if (facts.profileSequence == 0) {
        // Before any profile answer a sign-in only updates the user; nothing is reported.
        b.Do(ProfileStep::UpdateInMemoryUserProfile);
        b.plan.handled = false;
        return b.plan;
      }
      b.Do(ProfileStep::UpdateInMemoryUserProfile)
          .Do(ProfileStep::LogUserSignIn)
          .Do(ProfileStep::StoreSignInResult)
          .Do(ProfileStep::NotifyData)
          .Do(ProfileStep::EnableRefresh);
      break;
    case RESPONSE_SIGNOUT:
    case RESPONSE_SIGNOUTQUIT:
      b.Do(ProfileStep::LogHandled).Do(ProfileStep::SetAuthSignedOut).Do(ProfileStep::InvalidateToken);
      if (facts.responseType == RESPONSE_SIGNOUT && facts.authState != 3) b.Do(ProfileStep::SuppressDataNotify);
      b.Do(ProfileStep::UpdateInMemoryUserProfile).Do(ProfileStep::LogUserSignOut);
      if (facts.responseType == RESPONSE_SIGNOUT) b.Do(ProfileStep::StoreSignOutResult);
      else b.Do(ProfileStep::DenyInMemory).Do(ProfileStep::StoreInMemoryResult);
      b.Do(facts.hasWorkflow ? ProfileStep::NotifyWorkflowBeforeData : ProfileStep::NotifyData);
      b.Do(ProfileStep::DisableRefresh);
      break;
    case RESPONSE_UNDEFINED:
      b.Do(ProfileStep::LogUndefined);
      b.plan.handled = false;
      return b.plan;
    default:
      break;  // types without a case of their own go straight to the tail
  }
  // Tail: a spinner left up without a workflow is taken down.
  if (facts.spinnerUp && !workflowAtTail) b.Do(ProfileStep::TakeSpinnerDown);
  b.plan.handled = true;
  return b.plan;
}

ProfilePlan PlanProfileFailure(const ProfileFailureFacts& facts) {
  Builder b;
  const std::error_code& s = facts.status;
  if (IsVekValue(s, 103) && facts.api != kRefreshRequestApi && (facts.profileSequence == 1 || !facts.profileUsable)) {
    b.Do(facts.profileUsable ? ProfileStep::StoreInMemoryResult : ProfileStep::StoreProxyDenied).Page(103);
    return b.plan;
  }
  if (IsVekValue(s, 249)) {
    b.Do(ProfileStep::DenyInMemoryForSession).Do(ProfileStep::StoreInMemoryResult).Page(249);
    return b.plan;
  }
  if (facts.profileSequence == 1) {
    // A failure after a profile was handled: the in-memory profile stays.
    b.Do(ProfileStep::LogSubsequentFailure).Do(ProfileStep::SuppressDataNotify);
    if (facts.api != kRefreshRequestApi) b.Page(102);
    if (IsVekValue(s, 220)) b.Do(ProfileStep::ForceAuthCheck);
    return b.plan;
  }
  b.Do(ProfileStep::LogInitialFailure);
  if (IsVekValue(facts.inMemoryStatus, 1) && IsVekValue(s, 110) && facts.prefetchRunning) {
    b.Do(ProfileStep::WaitForCache);
  }
  b.Do(ProfileStep::UseCachedProfile);
  return b.plan;
}

ProfilePlan PlanCachedProfileFallback(const CachedFallbackFacts& facts) {
  Builder b;
  const std::error_code& cached = facts.inMemoryStatus;
  if (IsVekValue(cached, 0) || IsVekValue(cached, 403) || IsVekValue(cached, 406)) {
    b.Do(ProfileStep::StoreInMemoryResult);
    if (facts.runMode == 1 && facts.authState == 1 && facts.hasCurrentUser) b.Do(ProfileStep::SetAuthCachedUser);
    // The page for status 0 is no page, so the workflow text at hand here is always empty.
    if (IsVekValue(cached, 0)) {  // usable: the sequence is still 0 on this road
      b.Do(ProfileStep::LogCachedProfile)
          .Do(ProfileStep::SetSequenceSubsequent)
          .Do(ProfileStep::LogUserCached)
          .Do(ProfileStep::NotifyData);
      if (facts.spinnerUp) b.Do(ProfileStep::TakeSpinnerDown);
      b.Do(ProfileStep::StartRecurringChecks).Do(ProfileStep::EnableRefresh);
    } else {
      b.Do(ProfileStep::LogCachedProfile).Page(403);
    }
  } else {
    b.Do(ProfileStep::LogNoCache).Do(ProfileStep::DenyInMemory).Do(ProfileStep::StoreInMemoryResult).Page(403);
  }
  return b.plan;
}

}  // namespace zubro::vekcontroller
