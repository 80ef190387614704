/*
 * Adapts the sign-in library's VekController to the VekControllerApi interface, so that callers
 * depend on the interface alone. Calls are passed on with their arguments and results unchanged.
 * MakeVekControllerApi() hands ownership to its caller, and VekWrapper uses it when no other
 * controller factory is set.
 */
#include "signin_integration/VekControllerApi.h"

#include <utility>

#include "signin/controller/VekController.h"

namespace {

using zubro::vek::WorkflowResult;
using zubro::vekcontroller::VekController;

class LiveVekController : public VekControllerApi {
 public:
  explicit LiveVekController(const zubro::vek::VekAppLibConfig& config) : controller_(config) {}
  // The controller's shutdown waits for every run of its request map.
  ~LiveVekController() override = default;

  bool ConfigFailed() const override { return controller_.ConfigFailed(); }
  void InitializeProfileUpdates(Callback dataReady, Callback workflowReady, uint32_t timeoutMs) override {
    controller_.InitializeProfileUpdates(std::move(dataReady), std::move(workflowReady), timeoutMs);
  }
  void InitializeWorkflows(const zubro::vek::VekAppRuntimeConfig& runtimeConfig, bool startRecurringChecks) override {
    controller_.InitializeWorkflows(runtimeConfig, startRecurringChecks);
  }
  // Takes no callbacks of its own: the caller waits for those registered through
  // InitializeProfileUpdates().
  unsigned long SignInWithoutSpinner() override { return controller_.SignInWithoutSpinner(); }

  AuthorizationResult ProcessAuthorizationResultSync(const WorkflowResult& result) override {
    return controller_.ProcessAuthorizationResultSync(result);
  }
  void ContinueRequestAfterWorkflow(const WorkflowResult& result) override {
    controller_.ContinueRequestAfterWorkflow(result);
  }
  // Starts the token request. The overload below collects the answer, using the request id that
  // the dataReady callback receives.
  unsigned long GetTyxAccessToken(Callback dataReady, Callback workflowReady, bool forceRefresh) override {
    return controller_.GetTyxAccessToken(std::move(dataReady), std::move(workflowReady), forceRefresh);
  }
  // VekWrapper calls this from its token callback; the result may be empty, so its result member
  // is tested before use.
  AccessTokenResult GetTyxAccessToken(unsigned long requestId) override {
    return controller_.GetTyxAccessToken(requestId);
  }

  std::string GetWorkflow(unsigned long requestId) override { return controller_.GetWorkflow(requestId); }
  std::string GetCurrentUserGuid() override { return controller_.GetCurrentUserGuid(); }
  std::pair<std::error_code, std::string> GetDeviceId() override { return controller_.GetDeviceId(); }
  std::pair<std::error_code, std::string> GetTyxDeviceID() override { return controller_.GetTyxDeviceID(); }
  std::error_code SetProxyCredentials(const std::string& user, const std::string& password, bool persist) override {
    return controller_.SetProxyCredentials(user, password, persist);
  }
  ProxyResult GetProxyCredentials() override { return controller_.GetProxyCredentials(); }

 private:
  // Held by value, so the controller is shut down exactly when this object is destroyed.
  VekController controller_;
};

}  // namespace

std::unique_ptr<VekControllerApi> MakeVekControllerApi(const zubro::vek::VekAppLibConfig& config) {
  return std::make_unique<LiveVekController>(config);
}
