#pragma once
// VekControllerApi: the sign-in controller operations the installer's Vek profile and its adapter
// use, behind one interface so that tests can script the controller. MakeVekControllerApi builds
// the live one over zubro::vekcontroller::VekController, forwarding each operation to the
// controller's member of the same name.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "signin/services/APIStatusResult.h"
#include "signin/services/WorkflowEntity.h"

class VekControllerApi {
 public:
  using Callback = std::function<void(unsigned long)>;
  using AccessTokenResult = zubro::vek::APIStatusResult<zubro::vek::GetTyxAccessTokenApiResult>;
  using AuthorizationResult = zubro::vek::APIStatusResult<zubro::vek::ProcessAuthResultApiResult>;
  using ProxyResult = zubro::vek::APIStatusResult<zubro::vek::GetProxyCredentialsApiResult>;

  virtual ~VekControllerApi() = default;

  // True when the library refused the configuration: no request will ever call back.
  virtual bool ConfigFailed() const = 0;
  virtual void InitializeProfileUpdates(Callback dataReady, Callback workflowReady, uint32_t timeoutMs) = 0;
  virtual void InitializeWorkflows(const zubro::vek::VekAppRuntimeConfig& runtimeConfig, bool startRecurringChecks) = 0;
  virtual unsigned long SignInWithoutSpinner() = 0;
  virtual AuthorizationResult ProcessAuthorizationResultSync(const zubro::vek::WorkflowResult& result) = 0;
  virtual void ContinueRequestAfterWorkflow(const zubro::vek::WorkflowResult& result) = 0;
  virtual unsigned long GetTyxAccessToken(Callback dataReady, Callback workflowReady, bool forceRefresh) = 0;
  virtual AccessTokenResult GetTyxAccessToken(unsigned long requestId) = 0;
  virtual std::string GetWorkflow(unsigned long requestId) = 0;
  virtual std::string GetCurrentUserGuid() = 0;
  virtual std::pair<std::error_code, std::string> GetDeviceId() = 0;
  virtual std::pair<std::error_code, std::string> GetTyxDeviceID() = 0;
  virtual std::error_code SetProxyCredentials(const std::string& user, const std::string& password, bool persist) = 0;
  virtual ProxyResult GetProxyCredentials() = 0;
};

// The live controller for a configuration (the library is configured by its construction).
std::unique_ptr<VekControllerApi> MakeVekControllerApi(const zubro::vek::VekAppLibConfig& config);
