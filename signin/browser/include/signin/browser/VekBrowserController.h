#pragma once
// The sign-in browser's view of a real sign-in controller: every call goes to the controller's operation
// of the same name, and the request behind a workflow is the controller's request with its browser
// hooks. The last result handed back is kept for the host (a tool prints it).
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "signin/browser/BrowserController.h"

namespace zubro::vekcontroller {
class VekController;
}

namespace kivo::signin_browser {

class VekBrowserController : public BrowserController {
 public:
  explicit VekBrowserController(std::shared_ptr<zubro::vekcontroller::VekController> controller);

  std::shared_ptr<BrowserRequest> GetRequestForWorkflowId(const std::string& instanceId) override;
  void ContinueRequestAfterWorkflow(const zubro::vek::WorkflowResult& result) override;
  void ProcessAuthorizationResult(const zubro::vek::WorkflowResult& result) override;
  bool IsSyncAuthEnabled() override;
  int GetAppMode() override;
  std::string GetAppLocale() override;
  std::string GetAppNameForLocale() override;
  std::string GetCurrentUserGuid() override;
  uint64_t GetProfile(RequestCallback dataReady, RequestCallback workflowReady) override;
  std::error_code GetProfileStatus(uint64_t requestId) override;
  void SetProxyCredentials(const std::string& user, const std::string& password, bool persist) override;
  std::string CreateJumpUrl(const std::string& clientId, const std::string& targetUrl, const std::string& scope,
                            const std::string& responseType) override;
  void ContinueReqAfterSpinner(const zubro::vek::WorkflowEntity& workflow, RequestCallback callback) override;
  std::string GetWorkflow(uint64_t requestId) override;
  void UpdateWorkflowWithJumpUrl(zubro::vek::WorkflowEntity& workflow) override;

  // The result of the last workflow the browser finished (none before the first).
  std::optional<zubro::vek::WorkflowResult> LastResult();

 private:
  std::shared_ptr<zubro::vekcontroller::VekController> controller_;
  std::mutex mutex_;
  std::optional<zubro::vek::WorkflowResult> last_;
};

}  // namespace kivo::signin_browser
