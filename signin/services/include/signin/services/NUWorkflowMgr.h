#pragma once
// The named-user workflow manager: asks the sign-in workflow service for the pages that concern the
// signed-in user (account management, an error explained, the sign-in of an alternate user, ad hoc
// pages). Each request body describes the application and the device; the manager obtains an access
// token for the stored device token where the request needs one and retries once after the service
// refused a cached token.
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "signin/services/VekStatusCode.h"

namespace Json {
class Value;
}

namespace zubro::vek::internal {

class IdentityMgtSystemConnector;
class ROBWebAPIConnector;
class IUserPrincipalMgr;

// The status of the error, alternate-user and ad hoc operations; `ToVekStatus` gives its VekStatusCode.
using WorkflowErrorCode = int32_t;

struct AdhocWorkflowRequest {
  std::string workflowId;
  std::string workflowVersion;
  int32_t tokenKind = 2;  // 2 device token, 3 user access token, 1 as `tokenIsUserToken` says
  std::string token;
  bool tokenIsUserToken = false;
  std::map<std::string, std::string> params;

  std::string DeviceToken() const;
  std::string UserToken() const;
  std::string AccessToken() const;
};

// The application's and the device's facts, fixed when the manager is made.
struct NUWorkflowFacts {
  std::string appId, appVersion, libVersion;
  std::string locale, appNameForLocale, appVersionForLocale;
  std::string osName, osVersion;
  std::string deviceId, osUserId, deviceName;
  std::string clientId, signInPageUrl, scope, redirectOrigin;
  std::string libraryState;
  std::string appExtraText;
};

class NUWorkflowMgrImpl {
 public:
  explicit NUWorkflowMgrImpl(const NUWorkflowFacts& facts);
  ~NUWorkflowMgrImpl();

  const NUWorkflowFacts& Facts() const { return facts_; }
  IdentityMgtSystemConnector* TyxConnector() const { return tyx_.get(); }
  ROBWebAPIConnector* WorkflowConnector() const { return rob_.get(); }
  IUserPrincipalMgr* PrincipalManager() const { return principals_.get(); }

 private:
  NUWorkflowFacts facts_;
  std::unique_ptr<IdentityMgtSystemConnector> tyx_;
  std::unique_ptr<ROBWebAPIConnector> rob_;
  std::unique_ptr<IUserPrincipalMgr> principals_;
};

class INUWorkflowMgr {
 public:
  virtual WorkflowErrorCode GetDeviceTokenAndIdentifier(std::string& deviceToken, std::string& identifier) = 0;
  virtual VekStatusCode GetManageAccountWorkflow(std::string& workflowJson) = 0;
  virtual WorkflowErrorCode GetErrorWorkflow(const std::string& errorCode, const std::string& errorMessage,
                                             std::string& workflowJson) = 0;
  virtual WorkflowErrorCode GetAlternateUserWorkflow(const std::string& clientId, const std::string& scope,
                                                     std::string& workflowJson) = 0;
  virtual WorkflowErrorCode GetAdhocWorkflow(const AdhocWorkflowRequest& request, std::string& workflowJson) = 0;
  virtual NUWorkflowMgrImpl* GetImpl() = 0;
  virtual ~INUWorkflowMgr() = default;
};

class NUWorkflowMgr : public INUWorkflowMgr {
 public:
  explicit NUWorkflowMgr(std::unique_ptr<NUWorkflowMgrImpl> impl);

  WorkflowErrorCode GetDeviceTokenAndIdentifier(std::string& deviceToken, std::string& identifier) override;
  VekStatusCode GetManageAccountWorkflow(std::string& workflowJson) override;
  WorkflowErrorCode GetErrorWorkflow(const std::string& errorCode, const std::string& errorMessage,
                                     std::string& workflowJson) override;
  WorkflowErrorCode GetAlternateUserWorkflow(const std::string& clientId, const std::string& scope,
                                             std::string& workflowJson) override;
  WorkflowErrorCode GetAdhocWorkflow(const AdhocWorkflowRequest& request, std::string& workflowJson) override;
  NUWorkflowMgrImpl* GetImpl() override { return impl_.get(); }

  // The request bodies (throw when one cannot be composed).
  std::string ManageAccountBody() const;
  std::string ErrorBody(const std::string& errorCode, const std::string& errorMessage) const;
  std::string AlternateUserBody(const std::string& clientId, const std::string& scope) const;
  std::string AdhocBody(const AdhocWorkflowRequest& request) const;

  // Identity connector status, workflow service status and principal status to codes.
  static WorkflowErrorCode FromConnectorStatus(int connectorStatus);
  static WorkflowErrorCode FromApiStatus(int apiStatus);
  static VekStatusCode FromPrincipalStatus(int principalStatus);
  static VekStatusCode ToVekStatus(WorkflowErrorCode code);

 private:
  void AppDetails(Json::Value& body, bool launchState) const;
  void DeviceDetails(Json::Value& body, bool timestampAndBrowser) const;

  std::unique_ptr<NUWorkflowMgrImpl> impl_;
};

}  // namespace zubro::vek::internal
