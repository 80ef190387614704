#pragma once
// The sign-in workflow service connector: one synchronous POST per call to one of the four workflow
// paths, with the library's common headers (and a bearer token where the operation takes one), the
// stored proxy credentials, the service's request id in the log and a usage event for every answer
// other than 200 and 204.
#include <cstdint>
#include <memory>
#include <string>

#include "signin/foundation/http/HttpRequest.h"

namespace zubro::vek::internal {

// 0 success; 2 credentials refused; 4 rejected by the transport; 5 proxy authentication required;
// 6 network failure; 8 to 11 the failure of the ad hoc, error-notification, manage-account and
// alternate-user operation; 255 an exception.
using WorkflowApiStatus = int32_t;

constexpr WorkflowApiStatus kWorkflowApiSuccess = 0;
constexpr WorkflowApiStatus kWorkflowApiCredentialsRefused = 2;
constexpr WorkflowApiStatus kWorkflowApiRejected = 4;
constexpr WorkflowApiStatus kWorkflowApiProxyAuthRequired = 5;
constexpr WorkflowApiStatus kWorkflowApiNetworkFailure = 6;
constexpr WorkflowApiStatus kWorkflowApiAdhocFailed = 8;
constexpr WorkflowApiStatus kWorkflowApiErrorWorkflowFailed = 9;
constexpr WorkflowApiStatus kWorkflowApiManageAccountFailed = 10;
constexpr WorkflowApiStatus kWorkflowApiAlternateUserFailed = 11;
constexpr WorkflowApiStatus kWorkflowApiException = 255;

class IROBWebAPIConnector {
 public:
  virtual ~IROBWebAPIConnector() = default;
  virtual const std::string* GetHost() const = 0;
  virtual WorkflowApiStatus GetErrorWorkflow(const std::string& token, const std::string& body,
                                             std::string& response) = 0;
  virtual WorkflowApiStatus GetManageAccountWorkflow(const std::string& token, const std::string& body,
                                                     std::string& response) = 0;
  virtual WorkflowApiStatus GetAlternateUserWorkflow(const std::string& clientId, const std::string& body,
                                                     std::string& response) = 0;
  virtual WorkflowApiStatus GetAdhocWorkflow(const std::string& token, const std::string& body,
                                             std::string& response) = 0;
};

class ROBWebAPIConnector : public IROBWebAPIConnector {
 public:
  static constexpr const char* kLogTag = "ROBWebAPIConnector";
  static constexpr int32_t kTimeoutSeconds = 60;

  // Null host: the connector sends nothing and answers the operation's failure value.
  explicit ROBWebAPIConnector(std::unique_ptr<std::string> host);

  const std::string* GetHost() const override { return host_.get(); }
  WorkflowApiStatus GetErrorWorkflow(const std::string& token, const std::string& body,
                                     std::string& response) override;
  WorkflowApiStatus GetManageAccountWorkflow(const std::string& token, const std::string& body,
                                             std::string& response) override;
  WorkflowApiStatus GetAlternateUserWorkflow(const std::string& clientId, const std::string& body,
                                             std::string& response) override;
  WorkflowApiStatus GetAdhocWorkflow(const std::string& token, const std::string& body,
                                     std::string& response) override;

  // The status of one answer: HTTP 200 over a good transfer, then 401, 407, then the transport
  // status; everything else is `failureValue`.
  static WorkflowApiStatus MapOutcome(HttpRequestStatus transport, int httpCode, WorkflowApiStatus failureValue);

 protected:
  // The request for one call (tests put a scripted transport here).
  virtual std::unique_ptr<HttpRequest> CreateRequest(const std::string& url, const HttpPairs& headers,
                                                     const std::string& body);

 private:
  enum class Auth { kBearerIfToken, kBearerAlways, kCommonOnly };
  struct Operation {
    int subcategory;
    WorkflowApiStatus failureValue;
    Auth auth;
    bool userTokenHeader;
  };
  WorkflowApiStatus Send(const Operation& operation, std::string (*path)(), const std::string& token,
                         const std::string& clientId, const std::string& body, std::string& response);

  std::unique_ptr<std::string> host_;
};

}  // namespace zubro::vek::internal
