// The controller's profile decisions: what a classified profile answer does, and what an answer the
// handler did not take does.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "signin/controller/ProfileDispatch.h"
#include "signin/services/VekStatusCode.h"

using namespace zubro::vekcontroller;

namespace {

using S = ProfileStep;

// Checks the three planning functions that turn facts about a profile answer into an ordered list
// of actions: PlanV2Response for a classified answer, PlanProfileFailure for one the handler did
// not take, and PlanCachedProfileFallback for the cached profile. Plans are compared as data and
// nothing in them is carried out. The table tests reduce a plan with Steps and Pages and compare
// it whole, so a changed order fails too. The test over combinations uses Has and IndexOf for
// rules that must hold whatever the other facts are.
std::error_code Vek(int value) { return std::error_code(value, zubro::vek::GetVekStatusCodeCategory()); }

// Drops the page status but keeps order and repeats, so a comparison finds an extra, missing or
// moved step. Page statuses are compared apart, through Pages.
std::vector<ProfileStep> Steps(const ProfilePlan& plan) {
  std::vector<ProfileStep> steps;
  for (const ProfileAction& a : plan.actions) steps.push_back(a.step);
  return steps;
}

bool Has(const ProfilePlan& plan, ProfileStep step) {
  return std::any_of(plan.actions.begin(), plan.actions.end(), [step](const ProfileAction& a) { return a.step == step; });
}

size_t IndexOf(const ProfilePlan& plan, ProfileStep step) {
  for (size_t i = 0; i < plan.actions.size(); ++i) {
    if (plan.actions[i].step == step) return i;
  }
  // A missing step gets the index after the last one and so seems to come late. An order check
  // therefore proves something only together with a check that the later step is present.
  return plan.actions.size();
}

std::vector<int> Pages(const ProfilePlan& plan) {
  std::vector<int> pages;
  for (const ProfileAction& a : plan.actions) {
    if (a.step == S::ShowPage) pages.push_back(a.pageStatus);
  }
  return pages;
}

TEST(ProfileDispatchTest, ResponseSequences) {
  struct Case {
    const char* name;
    V2ResponseFacts facts;
    // False does not mean an empty plan: a first sign-in is planned with three steps and still
    // counts as unhandled. In turn, type 7 is handled without a step.
    bool handled;
    // The full order is given. A sign-out in auth state 1 has SuppressDataNotify ahead of
    // NotifyData, while the one in auth state 3 has no suppression.
    std::vector<ProfileStep> steps;
  };
  // facts: type, sequence, authState, principal, userProfile, workflow, spinner
  const Case cases[] = {
      {"provisional without workflow", {0, 0, 1, false, false, false, true}, true,
       {S::LogHandled, S::UpdateInMemoryProfile, S::LogNoProvisionalWorkflow, S::ShowPage, S::DisableRefresh}},
      {"provisional, principal known", {0, 0, 1, true, false, true, false}, true,
       {S::LogHandled, S::SetAuthSignedIn, S::UpdateInMemoryProfile, S::NotifyWorkflowBeforeData, S::DisableRefresh}},
      {"provisional, subsequent", {0, 1, 1, false, false, true, false}, true,
       {S::LogHandled, S::SetAuthSignedIn, S::UpdateInMemoryProfile, S::NotifyWorkflowBeforeData, S::DisableRefresh}},
      {"first initial", {1, 0, 1, false, true, false, false}, true,
       {S::LogHandled, S::SetAuthSignedIn, S::UpdateInMemoryProfile, S::LogUserInitial, S::NotifyData,
        S::SetSequenceSubsequent, S::StartRecurringChecks, S::EnableRefresh}},
      {"update with {} profile and workflow", {2, 1, 1, false, false, true, true}, true,
       {S::LogHandled, S::UpdateInMemoryProfile, S::LogUserInitial, S::NotifyData, S::NotifyWorkflow,
        S::EnableRefresh}},
      {"silent with spinner", {3, 1, 3, false, true, false, true}, true,
       {S::LogHandled, S::SuppressDataNotify, S::EnableRefresh, S::TakeSpinnerDown}},
      {"first sign-in", {4, 0, 1, false, true, false, true}, false,
       {S::LogHandled, S::SetAuthSignedIn, S::UpdateInMemoryUserProfile}},
      {"later sign-in", {4, 1, 1, false, true, false, false}, true,
       {S::LogHandled, S::SetAuthSignedIn, S::UpdateInMemoryUserProfile, S::LogUserSignIn, S::StoreSignInResult,
        S::NotifyData, S::EnableRefresh}},
      {"sign-out while signed out", {5, 1, 1, false, false, false, false}, true,
       {S::LogHandled, S::SetAuthSignedOut, S::InvalidateToken, S::SuppressDataNotify, S::UpdateInMemoryUserProfile,
        S::LogUserSignOut, S::StoreSignOutResult, S::NotifyData, S::DisableRefresh}},
      {"sign-out while signed in, workflow", {5, 1, 3, false, false, true, false}, true,
       {S::LogHandled, S::SetAuthSignedOut, S::InvalidateToken, S::UpdateInMemoryUserProfile, S::LogUserSignOut,
        S::StoreSignOutResult, S::NotifyWorkflowBeforeData, S::DisableRefresh}},
      {"sign-out and quit", {6, 1, 1, false, false, false, true}, true,
       {S::LogHandled, S::SetAuthSignedOut, S::InvalidateToken, S::UpdateInMemoryUserProfile, S::LogUserSignOut,
        S::DenyInMemory, S::StoreInMemoryResult, S::NotifyData, S::DisableRefresh, S::TakeSpinnerDown}},
      {"undefined", {9, 1, 3, true, true, true, true}, false, {S::LogUndefined}},
      {"type without a case", {10, 1, 3, false, false, false, true}, true, {S::TakeSpinnerDown}},
      {"type 7", {7, 0, 1, false, false, true, true}, true, {}},
  };
  for (const Case& c : cases) {
    const ProfilePlan plan = PlanV2Response(c.facts);
    EXPECT_EQ(c.handled, plan.handled) << c.name;
    EXPECT_EQ(c.steps, Steps(plan)) << c.name;
  }
  // The provisional answer without workflow shows the browser navigation error page.
  EXPECT_EQ(std::vector<int>{503}, Pages(PlanV2Response({0, 0, 1, false, false, false, false})));
}

// Rules that hold over every combination of type, sequence, auth state, principal, user profile, workflow
// and spinner.
TEST(ProfileDispatchTest, ResponseRulesOverAllCombinations) {
  // The types -1 and 8, which the table above lacks, take part as well, so unknown types must keep
  // the rules too. The loops give 12 x 2 x 3 x 16 = 1152 plans.
  for (int type : {-1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}) {
    for (int sequence : {0, 1}) {
      for (int auth : {1, 2, 3}) {
        // The four low bits are the yes-or-no facts: 1 principal, 2 user profile, 4 workflow, 8
        // spinner. Bits 10 is 8 + 2, a user profile with the spinner up and no workflow.
        for (int bits = 0; bits < 16; ++bits) {
          const V2ResponseFacts f{type, sequence, auth, (bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0,
                                  (bits & 8) != 0};
          const ProfilePlan p = PlanV2Response(f);
          const std::string at = "type " + std::to_string(type) + " seq " + std::to_string(sequence) + " auth " +
                                 std::to_string(auth) + " bits " + std::to_string(bits);
          // The sequence decides about a sign-in: at 0 it is left unhandled and schedules no
          // refresh, at 1 it is handled and does.
          const bool firstSignIn = type == 4 && sequence == 0;
          EXPECT_EQ(!(type == 9 || firstSignIn), p.handled) << at;
          // Silent answers and a first sign-in never tell the data callbacks.
          if (type == 3 || firstSignIn || type == 9) {
            EXPECT_FALSE(Has(p, S::NotifyData)) << at;
          }
          // The tail takes a spinner down only when no workflow is at hand.
          const bool tail = p.handled && f.spinnerUp && !f.hasWorkflow && type != 0;
          // Type 0 is left out: a provisional answer without workflow shows a page, and its plan
          // does not touch the spinner. Unhandled answers, type 9 and a first sign-in, have no
          // tail either.
          EXPECT_EQ(tail, Has(p, S::TakeSpinnerDown)) << at;
          if (Has(p, S::TakeSpinnerDown)) {
            EXPECT_EQ(S::TakeSpinnerDown, p.actions.back().step) << at;
          }
          // Refresh: provisional and sign-outs stop it; initial, update, silent and later sign-ins schedule it.
          EXPECT_EQ(type == 0 || type == 5 || type == 6, Has(p, S::DisableRefresh)) << at;
          EXPECT_EQ(type == 1 || type == 2 || type == 3 || (type == 4 && sequence == 1), Has(p, S::EnableRefresh)) << at;
          // The sequence moves to subsequent only with the first initial or updated profile.
          EXPECT_EQ((type == 1 || type == 2) && sequence == 0, Has(p, S::SetSequenceSubsequent)) << at;
          // Both steps hang on the same change of sequence, so a later initial or updated answer
          // does not start the recurring checks again.
          EXPECT_EQ(Has(p, S::SetSequenceSubsequent), Has(p, S::StartRecurringChecks)) << at;
          // Sign-outs invalidate the token; a plain sign-out while not signed in is not reported.
          EXPECT_EQ(type == 5 || type == 6, Has(p, S::InvalidateToken)) << at;
          // For type 5 auth state 3 makes the difference, and states 1 and 2 are treated alike.
          // Type 6 is not suppressed in any of the three states.
          EXPECT_EQ(type == 3 || (type == 5 && auth != 3), Has(p, S::SuppressDataNotify)) << at;
          if (Has(p, S::SuppressDataNotify) && Has(p, S::NotifyData)) {
            // Both occur together for type 5 in auth state 1 or 2 without a workflow. A
            // suppression placed after the notification would come too late to hold it back.
            EXPECT_LT(IndexOf(p, S::SuppressDataNotify), IndexOf(p, S::NotifyData)) << at;
          }
          // Data before the answer's workflow for initial and updated profiles.
          if (type == 1 || type == 2) {
            EXPECT_EQ(f.hasWorkflow, Has(p, S::NotifyWorkflow)) << at;
            if (f.hasWorkflow) {
              EXPECT_LT(IndexOf(p, S::NotifyData), IndexOf(p, S::NotifyWorkflow)) << at;
            }
          }
          // A sign-out reports either its workflow or data.
          if (type == 5 || type == 6) {
            // Two bools that differ mean exactly one of the steps is there; both or neither would
            // fail.
            EXPECT_NE(Has(p, S::NotifyWorkflowBeforeData), Has(p, S::NotifyData)) << at;
          }
        }
      }
    }
  }
}

TEST(ProfileDispatchTest, FailureByStatusSequenceUsableAndApi) {
  struct Case {
    int status;
    int sequence;
    bool usable;
    int api;
    std::vector<ProfileStep> steps;
    // The page status need not be the failure status: 503, 220 and even 0 after a handled profile
    // lead to page 102, while 103 and 249 keep their own number.
    std::vector<int> pages;
  };
  const Case cases[] = {
      // Proxy authentication: the proxy page outside the refresh.
      {103, 0, false, 0, {S::StoreProxyDenied, S::ShowPage}, {103}},
      {103, 1, true, 1, {S::StoreInMemoryResult, S::ShowPage}, {103}},
      {103, 1, true, 12, {S::LogSubsequentFailure, S::SuppressDataNotify}, {}},
      {103, 0, false, 12, {S::LogInitialFailure, S::UseCachedProfile}, {}},
      {103, 0, true, 0, {S::LogInitialFailure, S::UseCachedProfile}, {}},  // cached profile usable: the cache road
      // Session mismatch, whatever the sequence and the kind.
      {249, 0, false, 0, {S::DenyInMemoryForSession, S::StoreInMemoryResult, S::ShowPage}, {249}},
      {249, 1, true, 12, {S::DenyInMemoryForSession, S::StoreInMemoryResult, S::ShowPage}, {249}},
      // A failure after a profile was handled: the network page unless the refresh; 220 forces a check.
      {102, 1, true, 0, {S::LogSubsequentFailure, S::SuppressDataNotify, S::ShowPage}, {102}},
      {503, 1, true, 2, {S::LogSubsequentFailure, S::SuppressDataNotify, S::ShowPage}, {102}},
      {220, 1, true, 1, {S::LogSubsequentFailure, S::SuppressDataNotify, S::ShowPage, S::ForceAuthCheck}, {102}},
      {220, 1, true, 12, {S::LogSubsequentFailure, S::SuppressDataNotify, S::ForceAuthCheck}, {}},
      {0, 1, true, 0, {S::LogSubsequentFailure, S::SuppressDataNotify, S::ShowPage}, {102}},
      // The first fetch failed.
      {102, 0, false, 0, {S::LogInitialFailure, S::UseCachedProfile}, {}},
      {220, 0, false, 12, {S::LogInitialFailure, S::UseCachedProfile}, {}},
  };
  for (const Case& c : cases) {
    ProfileFailureFacts f;
    f.status = Vek(c.status);
    f.profileSequence = c.sequence;
    f.profileUsable = c.usable;
    f.api = c.api;
    // The in-memory status follows from usable, 0 for a usable profile and 404 otherwise, so the
    // two facts agree in each row.
    f.inMemoryStatus = Vek(c.usable ? 0 : 404);
    const ProfilePlan p = PlanProfileFailure(f);
    const std::string at = std::to_string(c.status) + " seq " + std::to_string(c.sequence) + " usable " +
                           std::to_string(c.usable) + " api " + std::to_string(c.api);
    EXPECT_EQ(c.steps, Steps(p)) << at;
    EXPECT_EQ(c.pages, Pages(p)) << at;
  }
}

TEST(ProfileDispatchTest, EmptyFirstAnswerWaitsForThePrefetchOnly) {
  ProfileFailureFacts f;
  f.status = Vek(110);
  f.inMemoryStatus = Vek(1);
  f.prefetchRunning = true;
  // The wait stands between the log step and the fallback, so the cached profile is used after the
  // prefetch has had its chance to deliver it.
  EXPECT_EQ((std::vector<ProfileStep>{S::LogInitialFailure, S::WaitForCache, S::UseCachedProfile}),
            Steps(PlanProfileFailure(f)));
  // Each copy changes one of three conditions and keeps the other two. None of them may wait, so
  // the running prefetch, the nonzero in-memory status and the status 110 are all needed.
  ProfileFailureFacts noPrefetch = f;
  noPrefetch.prefetchRunning = false;
  ProfileFailureFacts cachedAlready = f;
  cachedAlready.inMemoryStatus = Vek(0);
  ProfileFailureFacts otherFailure = f;
  otherFailure.status = Vek(102);
  for (const ProfileFailureFacts& g : {noPrefetch, cachedAlready, otherFailure}) {
    EXPECT_FALSE(Has(PlanProfileFailure(g), S::WaitForCache));
  }
}

TEST(ProfileDispatchTest, CachedProfileFallback) {
  struct Case {
    int cached;
    int runMode;
    int auth;
    bool user;
    bool spinner;
    // Status 0 reports data and starts checks and refresh; 403 and 406 are stored but lead to a
    // page; 1 and 404 count as no cache and are denied before storing. SetAuthCachedUser stands in
    // the first row, with a user, run mode 1 and auth state 1. The second row lacks it because of
    // auth state 3, the third because of run mode 2.
    std::vector<ProfileStep> steps;
  };
  const Case cases[] = {
      {0, 1, 1, true, false,
       {S::StoreInMemoryResult, S::SetAuthCachedUser, S::LogCachedProfile, S::SetSequenceSubsequent, S::LogUserCached,
        S::NotifyData, S::StartRecurringChecks, S::EnableRefresh}},
      {0, 1, 3, true, true,
       {S::StoreInMemoryResult, S::LogCachedProfile, S::SetSequenceSubsequent, S::LogUserCached, S::NotifyData,
        S::TakeSpinnerDown, S::StartRecurringChecks, S::EnableRefresh}},
      {0, 2, 1, true, false,
       {S::StoreInMemoryResult, S::LogCachedProfile, S::SetSequenceSubsequent, S::LogUserCached, S::NotifyData,
        S::StartRecurringChecks, S::EnableRefresh}},
      {403, 1, 1, false, false, {S::StoreInMemoryResult, S::LogCachedProfile, S::ShowPage}},
      {406, 1, 1, true, true, {S::StoreInMemoryResult, S::SetAuthCachedUser, S::LogCachedProfile, S::ShowPage}},
      {1, 1, 1, true, false, {S::LogNoCache, S::DenyInMemory, S::StoreInMemoryResult, S::ShowPage}},
      {404, 1, 1, false, true, {S::LogNoCache, S::DenyInMemory, S::StoreInMemoryResult, S::ShowPage}},
  };
  for (const Case& c : cases) {
    const ProfilePlan p = PlanCachedProfileFallback({Vek(c.cached), c.runMode, c.auth, c.user, c.spinner});
    EXPECT_EQ(c.steps, Steps(p)) << c.cached << " run " << c.runMode << " auth " << c.auth;
    if (Has(p, S::ShowPage)) {
      // The page does not follow the cached status: 406, 1 and 404 all end on 403.
      EXPECT_EQ(std::vector<int>{403}, Pages(p)) << c.cached;
    }
  }
}

}  // namespace
