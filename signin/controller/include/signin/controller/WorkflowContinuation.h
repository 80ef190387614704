#pragma once
// What the controller does when the application's browser has finished a workflow: run the request
// again, run it on with the browser's result, or finish it; and the jump URLs that lead a signed-in user
// straight to a workflow's first page. Free functions the controller calls with its own state and its
// library entry's operations.
#include <functional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "signin/services/APIStatusResult.h"

namespace zubro::vek {
class WorkflowEntity;
class WorkflowResult;
}  // namespace zubro::vek

namespace zubro::vekcontroller {

// Retry: run the request again in the same phase; Continue: run it on with the browser's result;
// Finish: tell its data-ready callbacks, never run it again.
enum class ContinuationDecision : int { Retry = 0, Continue = 1, Finish = 2 };

// From the browser's response: "retry_request=true" anywhere → Retry; else "retry_request=false"
// anywhere → Finish; else Continue.
ContinuationDecision DecideContinuation(const std::string& response);

// The continuation of one request: the decision after the request kind had its say, which data-ready
// callbacks a finish tells (the request's own always first), and whether the browser's result is
// replaced by the mocked "signout_user_without_confirmation" result.
struct ContinuationPlan {
  ContinuationDecision decision = ContinuationDecision::Continue;
  bool controllerCallback = false;  // profile requests (api 0, 1, 12): the controller's callback after the request's
  bool mockedSignout = false;       // a profile request continuing with a response that mentions "signout"
};
ContinuationPlan PlanContinuation(int api, const std::string& response);

// The ordered data-ready callbacks of a plan (empty callables are kept: the data step skips them).
template <typename Callback>
std::vector<Callback> ContinuationCallbacks(const ContinuationPlan& plan, const Callback& requestCallback,
                                            const Callback& controllerCallback) {
  std::vector<Callback> callbacks{requestCallback};
  if (plan.controllerCallback) callbacks.push_back(controllerCallback);
  return callbacks;
}

// The work copy the continuation goes on with: `mockedSignout` when the plan says so, else `result`.
vek::WorkflowResult ContinuationWorkCopy(const ContinuationPlan& plan, const vek::WorkflowResult& result,
                                         const vek::WorkflowResult& mockedSignout);

// A principal answer that makes the device token unusable: 242, 218 or 237 of the library's statuses.
// The controller then forces a profile check with cause 1 and no delay.
bool NeedsDeviceTokenCheck(const std::error_code& principalStatus);

// The library operations a jump URL is made with (the controller's library entry).
struct JumpUrlSource {
  // TyxCachedAccessToken: status and the cached access token.
  std::function<std::pair<std::error_code, std::string>()> cachedAccessToken;
  // TyxAccessToken(forceFetch, throttling): the identity service's token answer.
  std::function<vek::APIStatusResult<vek::GetTyxAccessTokenApiResult>(bool, bool)> accessToken;
  // TyxContinueToken(token, clientId, target, scope, responseType, throttling).
  std::function<vek::APIStatusResult<vek::GetTyxContinueTokenApiResult>(
      const std::string&, const std::string&, const std::string&, const std::string&, const std::string&, bool)>
      continueToken;
};

// A jump URL through a continue token: first with the cached access token, then, when that gives none,
// with a freshly fetched one. The empty text when neither gives one. Never throws.
std::string CreateJumpUrl(const std::string& clientId, const std::string& target, const std::string& scope,
                          const std::string& responseType, const JumpUrlSource& source);

// The member "jump" of a continue-token answer as text; the empty text for an empty or unreadable answer
// or one without "jump" (errors are logged, redacted).
std::string ParseJumpUrl(const std::string& json);

// Makes the workflow's first page reachable for the signed-in user: the entry URL, form-encoded, becomes
// the target of a jump URL with response type "token" (the initialAuth's own response type is not
// used). Without a jump URL the unauthenticated entry URL is used when there is one, else the entry URL
// stays. The initialAuth is always dropped. `createJumpUrl` is CreateJumpUrl bound to the library entry.
using JumpUrlMaker = std::function<std::string(const std::string& clientId, const std::string& target,
                                               const std::string& scope, const std::string& responseType)>;
void UpdateWorkflowWithJumpUrl(vek::WorkflowEntity& workflow, const JumpUrlMaker& createJumpUrl);
// CreateJumpUrl bound to `source`.
JumpUrlMaker MakeJumpUrlMaker(JumpUrlSource source);

// GetWorkflow sends its workflow ingest event (subcategory 12) while the in-memory profile is not
// usable, and only for profile requests (result type 1): other requests have no profile result, and
// their workflow (the jump workflow of an access-token request) is returned without the event.
bool ShouldSendWorkflowIngest(bool profileUsable, int resultType);

}  // namespace zubro::vekcontroller
