#include "signin_integration/VekControllerApi.h"

#include <mutex>

#include "signin/controller/VekController.h"
#include "signin/foundation/platform/ThreadWrapper.h"
#include "signin/services/VekAppLib.h"
#include "signin/services/VekStatusCode.h"

namespace {

using zubro::vek::GetTyxAccessTokenApiResult;
using zubro::vek::WorkflowResult;
using zubro::vekcontroller::Request;
using zubro::vekcontroller::VekController;
using zubro::vekcontroller::VekControllerMutex;
using zubro::vekcontroller::VekControllerState;

class LiveVekController : public VekControllerApi {
 public:
  explicit LiveVekController(const zubro::vek::VekAppLibConfig& config) : controller_(config) {}
  // The controller's shutdown waits for every run of its request map, the access-token runs included.
  ~LiveVekController() override = default;

  bool ConfigFailed() const override { return controller_.ConfigFailed(); }
  void InitializeProfileUpdates(Callback dataReady, Callback workflowReady, uint32_t timeoutMs) override {
    controller_.InitializeProfileUpdates(std::move(dataReady), std::move(workflowReady), timeoutMs);
  }
  void InitializeWorkflows(const zubro::vek::VekAppRuntimeConfig& runtimeConfig, bool startRecurringChecks) override {
    controller_.InitializeWorkflows(runtimeConfig, startRecurringChecks);
  }
  unsigned long SignInWithoutSpinner() override { return controller_.SignInWithoutSpinner(); }

  // The library stores the device token of the result (the controller's synchronous authorisation).
  AuthorizationResult ProcessAuthorizationResultSync(const WorkflowResult& result) override {
    return zubro::vek::VekAppLib::GetInstance()->ProcessAuthorizationResult(result);
  }

  // The request the workflow belongs to runs again with the result, is run again from where it was
  // ("retry_request=true"), or is finished ("retry_request=false") by telling its callbacks.
  void ContinueRequestAfterWorkflow(const WorkflowResult& result) override {
    std::lock_guard<std::mutex> guard(VekControllerMutex());
    if (VekControllerState().load() == zubro::vekcontroller::kStateShutdown) return;
    auto& map = controller_.RequestMap();
    std::shared_ptr<Request> request = map.GetRequest(map.GetRequestIdForWorkflowId(result.GetInstanceId()));
    if (!request) return;
    const std::string& response = result.GetResponse();
    if (response.find("retry_request=true") != std::string::npos) {
      if (request->executeCount.load() > 0) --request->executeCount;
      map.ExecuteRequest(request);
    } else if (response.find("retry_request=false") != std::string::npos) {
      controller_.NotifyData(request);
    } else {
      request->SetPendingWorkflowResult(std::make_unique<WorkflowResult>(result));
      map.ExecuteRequest(request);
    }
  }

  // A request of the access-token kind whose run asks the library for the token and tells the
  // request's data callback; an answer that is not a token is not shown (there is no browser here).
  unsigned long GetTyxAccessToken(Callback dataReady, Callback workflowReady, bool forceRefresh) override {
    std::lock_guard<std::mutex> guard(VekControllerMutex());
    if (VekControllerState().load() == zubro::vekcontroller::kStateShutdown) return 0;
    auto& map = controller_.RequestMap();
    const unsigned long number = map.GetNextRequestId();
    auto task = [this, number, forceRefresh]() -> std::shared_future<void> {
      return zubro::vek::internal::ThreadWrapper::RunAsync(
                 [this, number, forceRefresh] { RunAccessToken(number, forceRefresh); }, "")
          .share();
    };
    auto request = map.AddRequest<GetTyxAccessTokenApiResult>(number, dataReady, workflowReady,
                                                              zubro::vekcontroller::kApiAccessToken, task);
    if (VekControllerState().load() == zubro::vekcontroller::kStateWorkflows) map.ExecuteRequest(request);
    return number;
  }

  AccessTokenResult GetTyxAccessToken(unsigned long requestId) override {
    return *controller_.RequestMap().GetResult<GetTyxAccessTokenApiResult>(requestId);
  }

  std::string GetWorkflow(unsigned long requestId) override { return controller_.RequestMap().GetWorkflow(requestId); }
  std::string GetCurrentUserGuid() override { return controller_.GetCurrentUserGuid(); }
  std::pair<std::error_code, std::string> GetDeviceId() override { return controller_.GetDeviceId(); }
  std::pair<std::error_code, std::string> GetTyxDeviceID() override { return controller_.GetTyxDeviceID(); }
  std::error_code SetProxyCredentials(const std::string& user, const std::string& password, bool persist) override {
    return controller_.SetProxyCredentials(user, password, persist);
  }
  ProxyResult GetProxyCredentials() override { return controller_.GetProxyCredentials(); }

 private:
  void RunAccessToken(unsigned long number, bool forceRefresh) {
    if (VekControllerState().load() == zubro::vekcontroller::kStateShutdown) return;
    auto answer = std::make_shared<AccessTokenResult>(
        zubro::vek::VekAppLib::GetInstance()->TyxAccessToken(forceRefresh, true));
    auto& map = controller_.RequestMap();
    std::shared_ptr<Request> request;
    try {
      request = map.AddResult<GetTyxAccessTokenApiResult>(number, answer);
    } catch (...) {
      return;
    }
    const bool hasText = answer->result && !answer->result->accessTokenResponse.empty();
    if (zubro::vek::IsVekSuccess(answer->status) || !hasText) {
      if (request && request->dataReadyCallback) request->dataReadyCallback(number);
    }
  }

  VekController controller_;
};

}  // namespace

std::unique_ptr<VekControllerApi> MakeVekControllerApi(const zubro::vek::VekAppLibConfig& config) {
  return std::make_unique<LiveVekController>(config);
}
