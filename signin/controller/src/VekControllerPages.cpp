// The controller's road of a workflow to the application: the locally stored pages for statuses that
// need the user, the headed-or-headless choice, and the hand-over of a workflow to a request.
#include <utility>

#include "signin/controller/VekController.h"
#include "signin/controller/WorkflowContinuation.h"
#include "signin/controller/WorkflowPages.h"
#include "signin/foundation/logging/VekLog.h"
#include "signin/services/WorkflowEntity.h"

namespace zubro::vekcontroller {

namespace vek = zubro::vek;
using vek::internal::kLogDebug;
using vek::internal::kLogError;
using vek::internal::kLogInfo;

// Builds the local page for a status and returns its JSON, or an empty string when the status has
// no page. profileLockHeld must match the caller's real state: a wrong false locks a mutex the
// thread already owns, and a wrong true reads the profile state unguarded.
std::string VekController::GenerateLSW(std::error_code status, std::shared_ptr<Request> request,
                                       bool profileLockHeld) {
  std::unique_lock<std::mutex> lock(profileMutex, std::defer_lock);
  if (!profileLockHeld) lock.lock();
  const bool usable = IsProfileUsableLocked();
  // A status without a page leaves here, before workflows are copied and the locale is asked for.
  if (!LocalPageForStatus(status, usable)) return std::string();
  const int api = request ? request->api : 0;
  const std::optional<LocalPage> page = GenerateLocalPage(status, usable, requestMap->CopyWorkflows(request), api,
                                                          GetAppLocale(), GetAppNameForLocale());
  if (!page) return std::string();
  Log(kLogDebug, "", "%s: request id: %lu api: %d code: %d can-run?: %s again?: %s", "GenerateLSW",
      request ? request->requestId : 0UL, api, static_cast<int>(page->code), usable ? "yes" : "no",
      page->again ? "yes" : "no");
  return page->json;
}

// Decides how a pending workflow reaches the application. With the workflow route the browser gets
// it; with the other two the workflow is dropped and the application is told that data is ready. A
// null request is routed as result type 0.
void VekController::NotifyWorkflowBeforeData(std::shared_ptr<Request> request, RequestCallback workflowCallback,
                                             std::string workflow) {
  const int resultType = request ? request->resultType : 0;
  switch (RouteWorkflowBeforeData(static_cast<bool>(workflowCallback), resultType)) {
    case BeforeDataRoute::Workflow:
      NotifyWorkflow(request, workflowCallback, workflow);
      Log(kLogInfo, "", "%s: Notifying a workflow since its a headed app", "NotifyWorkflowBeforeData");
      break;
    case BeforeDataRoute::ProfileData:
      // This overload calls the request's own callback and then the controller-wide one.
      NotifyData(request);
      Log(kLogInfo, "", "%s: Ignore notifying a workflow since its a headless app, instead NotifyProfileData",
          "NotifyWorkflowBeforeData");
      break;
    case BeforeDataRoute::OwnData: {
      const RequestCallback own = request ? request->dataReadyCallback : RequestCallback();
      // Here just the request's own callback is told, not the controller-wide one.
      NotifyData(request, own);
      Log(kLogInfo, "", "%s: Ignore notifying a workflow since its a headless app, instead NotifyData",
          "NotifyWorkflowBeforeData");
      break;
    }
  }
}

// Prepares a workflow text, records it with the request and calls the callback with the request
// id. The text itself is not passed: the application fetches it with GetWorkflow. The parameters
// are references that this method changes: workflow receives the prepared text, and a callback
// that refers to the request's spinner callback is emptied.
void VekController::NotifyWorkflow(std::shared_ptr<Request>& request, RequestCallback& workflowCallback,
                                   std::string& workflow) {
  if (VekControllerState().load() == kStateShutdown) return;
  if (!request || !workflowCallback) {
    Log(kLogError, "", "%s: Did not notify WF either bad request or app is headless", "NotifyWorkflow");
    return;
  }
  const bool spinnerUp = request->spinnerUp.load();
  Log(kLogInfo, "", "%s: request id: %lu api: %d spinner?: %s", "NotifyWorkflow", request->requestId, request->api,
      spinnerUp ? "yes" : "no");
  const PreparedWorkflow prepared =
      PrepareWorkflowForNotify(workflow, spinnerUp, appMode.load(), [this](vek::WorkflowEntity& entity) {
        UpdateWorkflowWithJumpUrl(entity);
      });
  // Leaves before anything is recorded, so the open count and the spinner state stay as they were.
  if (!prepared.deliver) return;
  workflow = prepared.text;
  // The id and the text are recorded before the callback runs, because the application may ask for
  // the workflow or report its result from inside it.
  requestMap->AddWorkflowId(prepared.instanceId, request->requestId);
  requestMap->AppendWorkflow(request, workflow);
  ++request->workflowNotifyCount;
  // CountWorkflowFinished takes this back when the browser reports the result.
  if (prepared.countsAsOpen) ++openWorkflowCount;
  // The callback may be the request's spinner callback itself, which is emptied here.
  const RequestCallback callback = workflowCallback;
  // The spinner is used up by this one delivery. It is cleared before the call, so that a callback
  // which puts up a new spinner does not have its state wiped afterwards.
  request->spinnerUp.store(false);
  request->spinnerCallback = nullptr;
  callback(request->requestId);
}

// Tells one callback that the request's result can be fetched. Nothing happens in shutdown,
// without a request or callback, or while notifyDataReady is off, as it is during the spinner
// phase of a sign-in.
void VekController::NotifyData(const std::shared_ptr<Request>& request, const RequestCallback& callback) {
  if (VekControllerState().load() == kStateShutdown || !request || !request->notifyDataReady.load() || !callback) {
    return;
  }
  Log(kLogInfo, "", "%s: request id: %lu api: %d", "NotifyData", request->requestId, request->api);
  ++request->dataNotifyCount;
  callback(request->requestId);
}

// Wires the token calls of the library entry into a jump URL maker. The lambdas hold a plain
// pointer, so the maker must not be kept longer than libraryEntry lives.
JumpUrlMaker VekController::JumpUrlMakerForEntry() {
  VekLibraryEntry* entry = libraryEntry.get();
  JumpUrlSource source;
  source.cachedAccessToken = [entry] { return entry->TyxCachedAccessToken(); };
  source.accessToken = [entry](bool forceFetch, bool throttling) { return entry->TyxAccessToken(forceFetch, throttling); };
  source.continueToken = [entry](const std::string& token, const std::string& clientId, const std::string& target,
                                 const std::string& scope, const std::string& responseType, bool throttling) {
    return entry->TyxContinueToken(token, clientId, target, scope, responseType, throttling);
  };
  return MakeJumpUrlMaker(std::move(source));
}

}  // namespace zubro::vekcontroller
