// What the controller does once the application's browser has finished a workflow (run the request
// again, run it on with the browser's result, or finish it), the post-spinner continuation, jump URLs
// and the browser's queries about workflows and requests.
#include <stdexcept>

#include "signin/controller/MockedWorkflows.h"
#include "signin/controller/VekController.h"
#include "signin/controller/WorkflowContinuation.h"
#include "signin/controller/WorkflowPages.h"
#include "signin/foundation/logging/VekLog.h"
#include "signin/services/VekIngestEvent.h"
#include "signin/services/VekLibFactory.h"
#include "signin/services/VekStatusCode.h"

namespace zubro::vekcontroller {

namespace vek = zubro::vek;
using vek::internal::kLogError;
using vek::internal::kLogInfo;
using vek::internal::VekLibFactory;

namespace {

// Counts a finished workflow; never below 0.
void CountWorkflowFinished(std::atomic<int>& count) {
  // A failed exchange reloads current, so the loop tests for zero again before it retries. With a
  // count of 1 and two threads finishing at once, one stores 0 and the other reads 0 and stops, so
  // the count does not become -1.
  int current = count.load();
  while (current > 0 && !count.compare_exchange_weak(current, current - 1)) {
  }
}

}  // namespace

// Finds the request through the workflow's instance id, lets PlanContinuation choose between
// retry, continue and finish, and passes the outcome to FinishContinuation as a record. The record
// holds copies and shared pointers, because the last step may run later on another thread. An
// unknown workflow id or a controller in shutdown ends the call without any notification.
void VekController::ContinueRequestAfterWorkflow(const vek::WorkflowResult& result) {
  std::lock_guard<std::mutex> guard(VekControllerMutex());
  if (VekControllerState().load() == kStateShutdown) return;
  // Lowered before the request is looked up, so a result that matches no request still closes its
  // workflow. NotifyWorkflow is the counterpart that raises the count.
  CountWorkflowFinished(openWorkflowCount);
  const unsigned long requestId = requestMap->GetRequestIdForWorkflowId(result.GetInstanceId());
  std::shared_ptr<Request> request = requestMap->GetRequest(requestId);
  if (!request) return;
  Log(kLogInfo, "", "%s: invoked on request id: %lu api: %d", "ContinueRequestAfterWorkflow", requestId, request->api);

  if (result.GetDeviceTokenInvalidationCheckRequired()) {
    Log(kLogInfo, "", "%s: checking if device token is invalidated", "ContinueRequestAfterWorkflow");
    const auto principal = libraryEntry->GetPrincipal();
    if (NeedsDeviceTokenCheck(principal.status)) {
      // The asynchronous form is needed here: ForceProfileRefresh locks VekControllerMutex, which
      // this method already holds and which is not recursive.
      AsyncForceProfileRefresh(vek::internal::kDeviceTokenInvalidated, 0);
    }
  }

  const ContinuationPlan plan = PlanContinuation(request->api, result.GetResponse());
  ContinuationRecord record;
  record.decision = static_cast<int>(plan.decision);
  record.request = request;
  record.workCopy = ContinuationWorkCopy(plan, result, MockedWorkflows::SignoutUserWithoutConfirmation());
  record.controller = this;
  record.callbacks = ContinuationCallbacks(plan, request->dataReadyCallback, dataReadyCallback);

  if (!record.workCopy.GetAuthTerminationUrl().empty() && IsSyncAuthEnabled()) {
    // Two copies go on from here: this one carries the auth termination URL as its response and is
    // processed first, while record.workCopy keeps its own response for the continuation.
    vek::WorkflowResult authorization = record.workCopy;
    authorization.SetResponse(record.workCopy.GetAuthTerminationUrl());
    // The thread waits for this call to let VekControllerMutex go.
    RunDetachedTracked([this, authorization = std::move(authorization), record = std::move(record)] {
      std::lock_guard<std::mutex> threadGuard(VekControllerMutex());
      // Shutdown may have begun between the start of this thread and its getting the mutex, so the
      // state is read again.
      if (VekControllerState().load() == kStateShutdown) return;
      // The status is only logged. The continuation follows whether or not the authorization was
      // stored.
      const AuthorizationResult stored = ProcessAuthorizationResultSync(authorization);
      Log(kLogInfo, "", "%s: Saving Auth synchronously %d", "ContinueRequestAfterWorkflow", stored.status.value());
      FinishContinuation(record);
    });
    return;
  }
  FinishContinuation(record);
}

// Carries out the planned decision. Both callers hold VekControllerMutex, on the direct path as
// well as on the detached thread.
void VekController::FinishContinuation(const ContinuationRecord& record) {
  const std::shared_ptr<Request>& request = record.request;
  if (!request) return;
  switch (static_cast<ContinuationDecision>(record.decision)) {
    case ContinuationDecision::Retry:
      // ExecuteRequest raises the count again: the run repeats the phase of the previous one.
      if (request->executeCount.load() > 0) --request->executeCount;
      // For example, a request whose count is 1 is lowered to 0 and raised to 1 again by
      // ExecuteRequest, so a task that tests for executeCount <= 1 takes its first-run branch once
      // more.
      requestMap->ExecuteRequest(request);
      break;
    case ContinuationDecision::Continue:
      // Has to be set before the run starts, since the task fetches it with
      // TakePendingWorkflowResult. The count is not lowered here, so the task sees a later phase
      // than before.
      request->SetPendingWorkflowResult(std::make_unique<vek::WorkflowResult>(record.workCopy));
      requestMap->ExecuteRequest(request);
      break;
    case ContinuationDecision::Finish:
      // NotifyData drops empty callbacks and requests whose data notification is switched off, so
      // the list needs no check here.
      for (const RequestCallback& callback : record.callbacks) NotifyData(request, callback);
      break;
  }
}

// Goes on after the application has put the spinner up. A spinner workflow with a known request
// runs that request again and keeps the callback for the workflow it produces. In the other cases
// the callback is called from a detached thread, with id 0 when the request is unknown or the
// controller is shutting down. An empty callback throws before any state is touched.
void VekController::ContinueReqAfterSpinner(const vek::WorkflowEntity& workflow, RequestCallback callback) {
  if (!callback) {
    Log(kLogError, "", "%s: Fatal Error - Spinner is up but no callback provided by wf module",
        "ContinueReqAfterSpinner");
    throw std::runtime_error("Spinner is up but no callback provided by wf module");
  }
  Log(kLogInfo, "", "%s: Continuing request post spinner", "ContinueReqAfterSpinner");
  unsigned long requestId = 0;
  {
    // The block ends the lock before the detached work is started, which takes the same mutex
    // itself.
    std::lock_guard<std::mutex> guard(VekControllerMutex());
    if (VekControllerState().load() != kStateShutdown) {
      requestId = requestMap->GetRequestIdForWorkflowId(workflow.GetInstanceId());
      std::shared_ptr<Request> request = requestMap->GetRequest(requestId);
      if (request && workflow.GetType() == kSpinnerWorkflowType) {
        // NotifyWorkflow calls the callback when this run produces a workflow.
        request->spinnerUp.store(true);
        request->spinnerCallback = callback;
        requestMap->ExecuteRequest(request);
        return;
      }
      if (!request) {
        Log(kLogError, "", "%s: Bad NotificationId, Bring the browser down", "ContinueReqAfterSpinner");
        // The callback still has to be called so that the browser can close, and 0 tells it that
        // there is no request behind the workflow.
        requestId = 0;
      }
    }
  }
  // The workflow is copied because the caller's object may be gone when the thread runs. The
  // lambda is mutable because the jump URL is written into that copy.
  RunDetachedTracked([this, copy = vek::WorkflowEntity(workflow), callback = std::move(callback), requestId]() mutable {
    if (copy.HasInitialAuth()) {
      std::lock_guard<std::mutex> guard(VekControllerMutex());
      std::shared_ptr<Request> request =
          VekControllerState().load() == kStateShutdown ? nullptr : requestMap->GetRequest(requestId);
      if (request) {
        UpdateWorkflowWithJumpUrl(copy);
        std::string json;
        copy.ToJsonString(json);
        // Appended before the callback is called, so a GetWorkflow call made from the callback
        // returns the text with the jump URL as the newest one.
        requestMap->AppendWorkflow(request, json);
      }
    }
    // Called after the block above has released VekControllerMutex, so the callback can call
    // controller methods that lock it.
    callback(requestId);
  });
}

void VekController::UpdateWorkflowWithJumpUrl(vek::WorkflowEntity& workflow) {
  // The namespace is spelled out to reach the free function; the bare name would find this member
  // first.
  zubro::vekcontroller::UpdateWorkflowWithJumpUrl(workflow, JumpUrlMakerForEntry());
}

std::string VekController::CreateJumpUrl(const std::string& clientId, const std::string& target,
                                         const std::string& scope, const std::string& responseType) {
  return JumpUrlMakerForEntry()(clientId, target, scope, responseType);
}

// The qualified name matters here too: without it the method would call itself without end.
std::string VekController::ParseJumpUrl(const std::string& json) { return zubro::vekcontroller::ParseJumpUrl(json); }

// Returns the newest workflow text of the request, or an empty string when the request is unknown,
// has no workflow or something throws. The usage event is a side effect that may be left out
// without changing the returned text.
std::string VekController::GetWorkflow(unsigned long requestId) {
  try {
    Log(kLogInfo, "", "%s: request %lu recieved", "GetWorkflow", requestId);
    const std::string workflow = requestMap->GetWorkflow(requestId);
    std::shared_ptr<Request> request = requestMap->GetRequest(requestId);
    // Only profile requests have a profile result for the usage event; the workflow of any other
    // request (the jump workflow of an access-token request) is returned without it.
    if (request && request->resultType == kResultProfile && profileSequence.load() != 1) {
      // Workflow callbacks run with the profile lock held and call this: the lock is only tried. When
      // it is busy the usage event is left out; the workflow is returned all the same.
      std::unique_lock<std::mutex> lock(profileMutex, std::try_to_lock);
      if (lock.owns_lock()) {
        const bool usable = IsProfileUsableLocked();
        // The flag has been read, so profileMutex is released before the event is put together and
        // sent.
        lock.unlock();
        if (ShouldSendWorkflowIngest(usable, request->resultType)) {
          vek::internal::SendWorkflowIngestEvent(12, workflow,
                                                 *requestMap->GetResult<vek::GetVekProfileResult>(requestId));
        }
      }
    }
    Log(kLogInfo, "", "%s: request %lu returned workflow %s...", "GetWorkflow", requestId,
        WorkflowLogExcerpt(workflow).c_str());
    return workflow;
  } catch (const std::exception&) {
    return std::string();
  }
}

// Joins the two lookups of the map. An unknown workflow id becomes request id 0 and then goes
// through the ordinary request lookup; an exception is turned into a null pointer.
std::shared_ptr<Request> VekController::GetRequestForWorkflowId(const std::string& workflowId) {
  try {
    Log(kLogInfo, "", "%s: request %s recieved", "GetRequestForWorkflowId", workflowId.c_str());
    return requestMap->GetRequest(requestMap->GetRequestIdForWorkflowId(workflowId));
  } catch (const std::exception&) {
    return nullptr;
  }
}

bool VekController::IsSyncAuthEnabled() { return VekLibFactory::GetInstance()->GetSyncAuth(); }

}  // namespace zubro::vekcontroller
