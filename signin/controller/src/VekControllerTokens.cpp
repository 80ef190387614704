// Access-token requests and their answers, authorisation results (asynchronous and synchronous) and
// the creation of requests of every result kind.
#include "signin/controller/AccessTokens.h"
#include "signin/controller/VekController.h"
#include "signin/foundation/logging/VekLog.h"
#include "signin/foundation/platform/ThreadWrapper.h"
#include "signin/services/VekLibFactory.h"
#include "signin/services/VekRuntimeConfig.h"
#include "signin/services/VekStatusCode.h"

namespace zubro::vekcontroller {

namespace vek = zubro::vek;
using vek::internal::kLogError;
using vek::internal::kLogInfo;
using vek::internal::ThreadWrapper;

namespace {

// Error codes compare equal only when their categories match too, so plain numbers are given the
// Vek category here.
std::error_code Code(int value) { return {value, vek::GetVekStatusCodeCategory()}; }

const char* YesNo(bool value) { return value ? "yes" : "no"; }

}  // namespace

// Registers a request and returns its id, or returns 0 after shutdown, in which case body is
// dropped. The task is started here only in kStateWorkflows; in other states the request just
// stays in the map. VekControllerMutex is held throughout and is not recursive, so the caller must
// not hold it.
template <typename T>
unsigned long VekController::ExecuteRequest(int api, RequestCallback dataReady, RequestCallback workflowReady,
                                            std::function<void(unsigned long)> body) {
  std::lock_guard<std::mutex> guard(VekControllerMutex());
  if (VekControllerState().load() == kStateShutdown) return 0;
  const unsigned long requestId = requestMap->GetNextRequestId();
  Log(kLogInfo, "", "%s: request id: %lu api: %d data?: %s workflow?: %s", "ExecuteRequest", requestId, api,
      YesNo(static_cast<bool>(dataReady)), YesNo(static_cast<bool>(workflowReady)));
  // Building the task starts nothing; body runs through RunAsync once the task is called. The id
  // is captured by value because body needs it to file its result after this function has
  // returned. The shared future lets more than one holder wait for the end.
  RequestTask task = [body = std::move(body), requestId]() {
    return ThreadWrapper::RunAsync([body, requestId] { body(requestId); }, "").share();
  };
  // The request has to be in the map before it starts, since body may finish quickly and look it
  // up by id to add its result.
  auto request = requestMap->AddRequest<T>(requestId, dataReady, workflowReady, api, task);
  if (VekControllerState().load() == kStateWorkflows) requestMap->ExecuteRequest(request);
  return requestId;
}

// The template is defined in this source file, so other files can link only to the kinds
// instantiated here. A new result kind needs its own line.
template unsigned long VekController::ExecuteRequest<vek::GetVekProfileResult>(int, RequestCallback, RequestCallback,
                                                                               std::function<void(unsigned long)>);
template unsigned long VekController::ExecuteRequest<vek::GetTyxAccessTokenApiResult>(
    int, RequestCallback, RequestCallback, std::function<void(unsigned long)>);
template unsigned long VekController::ExecuteRequest<vek::ProcessAuthResultApiResult>(
    int, RequestCallback, RequestCallback, std::function<void(unsigned long)>);

// Returns at once with the request id, or 0 after shutdown; the answer is fetched later with the
// overload that takes the id. Client id and scope are read for the log line only and stay empty
// without a runtime config.
unsigned long VekController::GetTyxAccessToken(RequestCallback dataReady, RequestCallback workflowReady,
                                               bool forceRefresh) {
  std::string clientId, scope;
  if (const vek::internal::VekRuntimeConfig* runtime = vek::internal::VekLibFactory::GetInstance()->GetRuntimeConfig()) {
    clientId = runtime->GetClientId();
    scope = runtime->GetScope();
  }
  Log(kLogInfo, "", "%s: invoked clientId: %s clientScope: %s data?: %s workflow?: %s forceRefresh:%s",
      "GetTyxAccessToken", clientId.c_str(), scope.c_str(), YesNo(static_cast<bool>(dataReady)),
      YesNo(static_cast<bool>(workflowReady)), YesNo(forceRefresh));
  return ExecuteRequest<vek::GetTyxAccessTokenApiResult>(
      kApiAccessToken, std::move(dataReady), std::move(workflowReady), [this, forceRefresh](unsigned long requestId) {
        ProcessTyxResult(requestId, libraryEntry->TyxAccessToken(forceRefresh, true));
      });
}

// Hands out a copy of the stored answer. Only std::runtime_error is turned into a status; other
// exceptions reach the caller.
VekController::TyxResult VekController::GetTyxAccessToken(unsigned long requestId) {
  Log(kLogInfo, "", "%s: request %lu recieved", "GetTyxAccessToken", requestId);
  TyxResult result;
  try {
    result = *requestMap->GetResult<vek::GetTyxAccessTokenApiResult>(requestId);
  } catch (const std::runtime_error&) {
    // A request of another kind: the map has logged it; the caller gets the unknown-request answer.
    result = TyxResult{Code(7), nullptr};
  }
  Log(kLogInfo, "", "%s: request %lu returned status %d", "GetTyxAccessToken", requestId, result.status.value());
  return result;
}

// Runs inside the request's task. After shutdown it returns before storing anything, so the
// request gets neither a result nor a callback. Otherwise the result is stored first, so that a
// callback can already fetch it by id.
void VekController::ProcessTyxResult(unsigned long requestId, const TyxResult& result) {
  if (VekControllerState().load() == kStateShutdown) return;
  std::shared_ptr<Request> request =
      requestMap->AddResult<vek::GetTyxAccessTokenApiResult>(requestId, std::make_shared<TyxResult>(result));
  // On success this is the token answer: it is never logged nor handed on as a workflow.
  const std::string text = result.result ? result.result->accessTokenResponse : std::string();
  request->notifyDataReady.store(true);
  // Read once, so the choice of callback and the plan below rest on the same value even if the
  // flag changes in between.
  const bool spinnerUp = request->spinnerUp.load();
  RequestCallback callback;
  switch (TyxWorkflowCallbackOwner(spinnerUp, static_cast<bool>(request->workflowReadyCallback))) {
    case CallbackOwner::Spinner:
      callback = request->spinnerCallback;
      break;
    case CallbackOwner::Request:
      callback = request->workflowReadyCallback;
      break;
    case CallbackOwner::Controller:
      callback = workflowReadyCallback;
      break;
  }
  // Logs only whether there is text. On success that text is the token answer, so "workflow?: yes"
  // does not by itself mean a page was shown.
  Log(kLogInfo, "", "%s: request id: %lu api: %d status: %d workflow?: %s spinner?: %s", "ProcessTyxResult", requestId,
      request->api, result.status.value(), YesNo(!text.empty()), YesNo(static_cast<bool>(request->spinnerCallback)));
  // PlanTyxResult decides which steps run and in what order; the loop only carries them out. A new
  // TyxStep needs a case here, or it is passed over silently.
  for (TyxStep step : PlanTyxResult(result.status, !text.empty(), spinnerUp)) {
    switch (step) {
      case TyxStep::NotifyOwnData:
        NotifyData(request, request->dataReadyCallback);
        break;
      case TyxStep::TakeSpinnerDown: {
        // The empty text, sent in place of a page, is what this step uses to take the spinner
        // down.
        std::string none;
        NotifyWorkflow(request, callback, none);
        break;
      }
      case TyxStep::ShowProxyPage:
        // The page is generated for status 103, not for the status the library returned.
        NotifyWorkflowBeforeData(request, callback, GenerateLSW(Code(103), request, false));
        break;
      case TyxStep::ShowAnswerText:
        NotifyWorkflowBeforeData(request, callback, text);
        break;
      case TyxStep::ForceAuthCheck:
        // Takes the same route as HandleSSOEvent, as if the watcher had reported an invalidated
        // device token.
        ForceProfileRefresh(vek::internal::kDeviceTokenInvalidated, 0);
        break;
    }
  }
}

// The request id is dropped and no callbacks are set, so a failure shows up only in the log and
// the stored result. The workflow result is copied because the caller's object may be gone when
// the task runs.
void VekController::ProcessAuthorizationResult(const vek::WorkflowResult& workflowResult) {
  ExecuteRequest<vek::ProcessAuthResultApiResult>(
      kApiProcessAuth, nullptr, nullptr, [this, copy = vek::WorkflowResult(workflowResult)](unsigned long requestId) {
        auto answer = std::make_shared<AuthorizationResult>(libraryEntry->ProcessAuthorizationResult(copy));
        requestMap->AddResult<vek::ProcessAuthResultApiResult>(requestId, answer);
        if (!vek::IsVekSuccess(answer->status)) {
          Log(kLogError, "", "%s: Failed Process Authorization: %d", "operator()", answer->status.value());
        }
      });
}

// Gives the answer straight to the caller and registers no request here. The namespace prefix is
// needed: the bare name would find this member, not the free function.
VekController::AuthorizationResult VekController::ProcessAuthorizationResultSync(
    const vek::WorkflowResult& workflowResult) {
  return zubro::vekcontroller::ProcessAuthorizationResultSync(
      [this](const vek::WorkflowResult& result) { return libraryEntry->ProcessAuthorizationResult(result); },
      workflowResult);
}

// Without the namespace prefix this would call itself endlessly. The log uploader's token fetch
// uses it too.
std::string VekController::ParseAccessToken(const std::string& json) {
  return zubro::vekcontroller::ParseAccessToken(json);
}

}  // namespace zubro::vekcontroller
