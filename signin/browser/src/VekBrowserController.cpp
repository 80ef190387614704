/*
 * Lets the browser work with a VekController through its own interface. Most calls go straight to
 * the controller; the rest adapt types, wrapping requests as BrowserRequest objects and callbacks
 * to the controller's signature. The one piece of state kept here is the result last passed to
 * ContinueRequestAfterWorkflow, guarded by a mutex so that LastResult can be called from another
 * thread.
 */
#include "signin/browser/VekBrowserController.h"

#include "signin/controller/VekController.h"

namespace kivo::signin_browser {

using zubro::vek::WorkflowEntity;
using zubro::vek::WorkflowResult;
using zubro::vekcontroller::Request;
using zubro::vekcontroller::VekController;

namespace {

// A controller request seen through the browser's hooks.
class ControllerRequest : public BrowserRequest {
 public:
  ControllerRequest(std::shared_ptr<Request> request, std::shared_ptr<VekController> controller)
      : request_(std::move(request)), controller_(std::move(controller)) {}
  bool HandleCustomAction(BrowserController&, const std::string& url) override {
    // The BrowserController argument goes unused: the request is handed the VekController it
    // belongs to.
    return request_->HandleCustomAction(controller_, url);
  }
  bool GetUrlOnWindowClose(std::string& url) override { return request_->GetUrlOnWindowClose(url); }
  void OnBrowserError(int code) override { request_->OnBrowserError(code); }
  bool ShouldHideSpinner(const std::string& url) override { return request_->ShouldHideSpinner(url); }

 private:
  std::shared_ptr<Request> request_;
  std::shared_ptr<VekController> controller_;
};

}  // namespace

// The controller must not be null, since the methods dereference it without a check.
VekBrowserController::VekBrowserController(std::shared_ptr<VekController> controller)
    : controller_(std::move(controller)) {}

std::shared_ptr<BrowserRequest> VekBrowserController::GetRequestForWorkflowId(const std::string& instanceId) {
  std::shared_ptr<Request> request = controller_->GetRequestForWorkflowId(instanceId);
  if (!request) return nullptr;
  // A new wrapper is made on each call, so two lookups of one id give different pointers. The
  // wrapper shares ownership of the request and the controller, keeping both alive while the
  // browser holds it.
  return std::make_shared<ControllerRequest>(std::move(request), controller_);
}

// The result is stored before the controller runs, so LastResult already returns it to code called
// from there. The lock is released first because std::mutex is not recursive: calling LastResult
// on the same thread with it held could deadlock.
void VekBrowserController::ContinueRequestAfterWorkflow(const WorkflowResult& result) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    last_.emplace(result);
  }
  controller_->ContinueRequestAfterWorkflow(result);
}

void VekBrowserController::ProcessAuthorizationResult(const WorkflowResult& result) {
  controller_->ProcessAuthorizationResult(result);
}

bool VekBrowserController::IsSyncAuthEnabled() { return controller_->IsSyncAuthEnabled(); }
int VekBrowserController::GetAppMode() { return controller_->GetAppMode(); }
std::string VekBrowserController::GetAppLocale() { return controller_->GetAppLocale(); }
std::string VekBrowserController::GetAppNameForLocale() { return controller_->GetAppNameForLocale(); }
std::string VekBrowserController::GetCurrentUserGuid() { return controller_->GetCurrentUserGuid(); }

uint64_t VekBrowserController::GetProfile(RequestCallback dataReady, RequestCallback workflowReady) {
  auto wrap = [](RequestCallback callback) -> zubro::vekcontroller::RequestCallback {
    // An empty callback has to stay empty. Wrapped in the lambda it would look set to the
    // controller and fail only when called.
    if (!callback) return nullptr;
    return [callback = std::move(callback)](unsigned long requestId) { callback(requestId); };
  };
  return controller_->GetProfile(wrap(std::move(dataReady)), wrap(std::move(workflowReady)));
}

std::error_code VekBrowserController::GetProfileStatus(uint64_t requestId) {
  // This is the overload of GetProfile that takes a request id; just the status of its answer is
  // kept.
  return controller_->GetProfile(static_cast<unsigned long>(requestId)).status;
}

void VekBrowserController::SetProxyCredentials(const std::string& user, const std::string& password, bool persist) {
  controller_->SetProxyCredentials(user, password, persist);
}

std::string VekBrowserController::CreateJumpUrl(const std::string& clientId, const std::string& targetUrl,
                                                const std::string& scope, const std::string& responseType) {
  return controller_->CreateJumpUrl(clientId, targetUrl, scope, responseType);
}

void VekBrowserController::ContinueReqAfterSpinner(const WorkflowEntity& workflow, RequestCallback callback) {
  if (!callback) {
    controller_->ContinueReqAfterSpinner(workflow, nullptr);  // the controller refuses it
    return;
  }
  controller_->ContinueReqAfterSpinner(workflow,
                                       [callback = std::move(callback)](unsigned long requestId) { callback(requestId); });
}

std::string VekBrowserController::GetWorkflow(uint64_t requestId) {
  return controller_->GetWorkflow(static_cast<unsigned long>(requestId));
}

void VekBrowserController::UpdateWorkflowWithJumpUrl(WorkflowEntity& workflow) {
  controller_->UpdateWorkflowWithJumpUrl(workflow);
}

// Returns a copy, so the caller needs no lock. It is empty until ContinueRequestAfterWorkflow has
// run once; ProcessAuthorizationResult does not change it.
std::optional<WorkflowResult> VekBrowserController::LastResult() {
  std::lock_guard<std::mutex> guard(mutex_);
  return last_;
}

}  // namespace kivo::signin_browser
