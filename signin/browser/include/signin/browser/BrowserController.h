#pragma once
// The view of the sign-in controller that the embedded sign-in browser needs: the request behind a
// workflow, continuing it with the workflow's result, profile and proxy-credential calls, jump
// addresses and the post-spinner continuation. The sign-in integration implements it over the
// controller; tests script it.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include "signin/services/WorkflowEntity.h"

namespace kivo::signin_browser {

class BrowserController;

// The hooks of the controller request that asked for a workflow.
class BrowserRequest {
 public:
  virtual ~BrowserRequest() = default;
  // True when the request handled the page's action address.
  virtual bool HandleCustomAction(BrowserController& controller, const std::string& url) = 0;
  // True, with the address, when the window is to load that address instead of closing.
  virtual bool GetUrlOnWindowClose(std::string& url) = 0;
  // 503 for a navigation error, 103 for a proxy failure.
  virtual void OnBrowserError(int code) = 0;
  // False when the spinner stays up after a page with this address has loaded (a jump page).
  virtual bool ShouldHideSpinner(const std::string& url) = 0;
};

class BrowserController {
 public:
  using RequestCallback = std::function<void(uint64_t requestId)>;

  virtual ~BrowserController() = default;

  // The request of a workflow, by the workflow's instance id; null when there is none.
  virtual std::shared_ptr<BrowserRequest> GetRequestForWorkflowId(const std::string& instanceId) = 0;
  virtual void ContinueRequestAfterWorkflow(const zubro::vek::WorkflowResult& result) = 0;
  virtual void ProcessAuthorizationResult(const zubro::vek::WorkflowResult& result) = 0;
  virtual bool IsSyncAuthEnabled() = 0;

  virtual int GetAppMode() = 0;
  virtual std::string GetAppLocale() = 0;
  virtual std::string GetAppNameForLocale() = 0;
  virtual std::string GetCurrentUserGuid() = 0;

  // Starts a profile request; the callbacks run later on a controller thread.
  virtual uint64_t GetProfile(RequestCallback dataReady, RequestCallback workflowReady) = 0;
  // The status of a finished profile request.
  virtual std::error_code GetProfileStatus(uint64_t requestId) = 0;

  // Keeps the proxy pair: in the keychain stand-in when `persist`, in memory otherwise.
  virtual void SetProxyCredentials(const std::string& user, const std::string& password, bool persist) = 0;

  // "" when the jump address cannot be made.
  virtual std::string CreateJumpUrl(const std::string& clientId, const std::string& targetUrl,
                                    const std::string& scope, const std::string& responseType) = 0;

  // Continues the request behind a spinner workflow; `callback` runs later on a controller thread
  // with the request id once the request has its next workflow.
  virtual void ContinueReqAfterSpinner(const zubro::vek::WorkflowEntity& workflow, RequestCallback callback) = 0;
  // The workflow JSON a request holds now ("" when none).
  virtual std::string GetWorkflow(uint64_t requestId) = 0;
  // Turns the workflow's entry address into a jump address.
  virtual void UpdateWorkflowWithJumpUrl(zubro::vek::WorkflowEntity& workflow) = 0;
};

}  // namespace kivo::signin_browser
