#pragma once
// Access-token answers and authorisation results as the controller reports them: the access token of a
// token answer, the ordered steps that report an access-token answer, which workflow callback a request's
// answer goes to, and the synchronous authorisation with its failure line.
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "signin/services/APIStatusResult.h"

namespace zubro::vek {
class WorkflowResult;
}

namespace zubro::vekcontroller {

// The member "access_token" of an identity-service token answer as text; the empty text for an empty or
// unreadable answer, one that is no object, or one without the member. Never throws.
std::string ParseAccessToken(const std::string& json);

// What reporting an access-token answer does, in order.
enum class TyxStep {
  NotifyOwnData,     // NotifyData with the request's own data-ready callback
  TakeSpinnerDown,   // NotifyWorkflow with the empty text (only planned while a spinner is up)
  ShowProxyPage,     // the page for 103 (GenerateLSW, profile lock not held) through NotifyWorkflowBeforeData
  ShowAnswerText,    // the answer's text (the workflow of a 317) through NotifyWorkflowBeforeData
  ForceAuthCheck,    // ForceProfileRefresh with cause 1 and delay 0
};

// The steps for an answer of `status` whose payload text is empty or not, with or without a spinner up.
// Success tells the request's data-ready callback and takes a spinner down; the token answer itself is
// never handed on as a workflow. 103 shows the proxy page. Any other status shows a non-empty text as a
// workflow, or takes a spinner down and tells the data-ready callback; 220 and 218 then force a check.
std::vector<TyxStep> PlanTyxResult(const std::error_code& status, bool hasText, bool spinnerUp);

// Whose workflow callback an answer goes to.
enum class CallbackOwner { Spinner, Request, Controller };
// Access-token answers: the spinner's while one is up, else the request's when it has one, else the
// controller's.
CallbackOwner TyxWorkflowCallbackOwner(bool spinnerUp, bool requestHasWorkflowCallback);
// Profile answers: the spinner's while one is up, else the controller's when it has one, else the
// request's.
CallbackOwner ProfileWorkflowCallbackOwner(bool spinnerUp, bool controllerHasWorkflowCallback);

// ProcessAuthorizationResultSync: `process` (the library entry's ProcessAuthorizationResult) on the
// calling thread; a failure is logged as "Failed Process Authorization(sync)" with its status value and
// returned unchanged.
using AuthorizationProcessor =
    std::function<vek::APIStatusResult<vek::ProcessAuthResultApiResult>(const vek::WorkflowResult&)>;
vek::APIStatusResult<vek::ProcessAuthResultApiResult> ProcessAuthorizationResultSync(
    const AuthorizationProcessor& process, const vek::WorkflowResult& result);

}  // namespace zubro::vekcontroller
