// The sign-in workflow service connector.
#include "signin/services/ROBWebAPIConnector.h"

#include <exception>
#include <unordered_map>

#include "signin/foundation/http/HttpUtils.h"
#include "signin/foundation/logging/LogRedaction.h"
#include "signin/foundation/logging/VekLog.h"
#include "signin/foundation/storage/StorageManager.h"
#include "signin/services/VekIngestEvent.h"
#include "signin/services/VekLibFactory.h"
#include "signin/services/ZubroEndpointConfig.h"

namespace zubro::vek::internal {

namespace {

// Send takes this function and its three siblings as pointers and calls them inside its try block,
// so an exception thrown by the configuration lookup becomes kWorkflowApiException instead of
// reaching the caller.
std::string ErrorPath() { return VekLibFactory::GetInstance()->CreateEndpointConfig()->GetErrorNotificationWorkflowPath(); }
std::string ManageAccountPath() {
  return VekLibFactory::GetInstance()->CreateEndpointConfig()->GetManageAccountWorkflowPath();
}
std::string AlternateUserPath() {
  return VekLibFactory::GetInstance()->CreateEndpointConfig()->GetAlternateUserWorkflowPath();
}
std::string AdhocPath() { return VekLibFactory::GetInstance()->CreateEndpointConfig()->GetAdhocWorkflowPath(); }

// Gives an empty id when there is no runtime configuration; Send does not test for that and builds
// the headers with the empty value.
std::string ConfiguredClientId() {
  VekRuntimeConfig* config = VekLibFactory::GetInstance()->GetRuntimeConfig();
  return config == nullptr ? std::string() : config->GetClientId();
}

// The service's id of the request: every answer is logged with it (empty when the answer has none).
void LogRequestId(const std::string& requestId) {
  VekLog(kLogInfo, ROBWebAPIConnector::kLogTag, "", "X-Request-Id: %s", RedactLogText(requestId).c_str());
}

}  // namespace

ROBWebAPIConnector::ROBWebAPIConnector(std::unique_ptr<std::string> host) : host_(std::move(host)) {}

std::unique_ptr<HttpRequest> ROBWebAPIConnector::CreateRequest(const std::string& url, const HttpPairs& headers,
                                                               const std::string& body) {
  return HttpRestConnectorForPost(url, headers, {}, body);
}

// The order of the tests decides the result: 401 and 407 win over the transport value, so a 401
// with transport 3 gives kWorkflowApiCredentialsRefused and not kWorkflowApiNetworkFailure.
// Success needs a good transport and exactly 200; a 204 does not count as one.
WorkflowApiStatus ROBWebAPIConnector::MapOutcome(HttpRequestStatus transport, int httpCode,
                                                 WorkflowApiStatus failureValue) {
  if (transport == kHttpSuccess && httpCode == 200) return kWorkflowApiSuccess;
  if (httpCode == 401) return kWorkflowApiCredentialsRefused;
  if (httpCode == 407) return kWorkflowApiProxyAuthRequired;
  switch (transport) {
    case 9:
      return kWorkflowApiCredentialsRefused;
    case 8:
      return kWorkflowApiProxyAuthRequired;
    case 1: case 2: case 10: case 11: case 12:
      return kWorkflowApiRejected;
    case 3: case 4: case 6: case 7: case 13:
      return kWorkflowApiNetworkFailure;
    default:
      // Whatever has no general meaning above gets the operation's own failure code, so the caller
      // can tell which workflow request failed.
      return failureValue;
  }
}

WorkflowApiStatus ROBWebAPIConnector::Send(const Operation& operation, std::string (*path)(),
                                           const std::string& token, const std::string& clientId,
                                           const std::string& body, std::string& response) {
  try {
    HttpPairs headers;
    // kBearerAlways takes the authorization headers even with an empty token, while kBearerIfToken
    // falls back to the common headers in that case.
    const bool bearer = operation.auth == Auth::kBearerAlways || (operation.auth == Auth::kBearerIfToken && !token.empty());
    if (bearer) {
      // This branch reads the configured client id itself; the clientId argument counts only in
      // the common-header branch.
      HttpUtils::AddAuthorizationHeaders(headers, token, ConfiguredClientId(), {});
    } else {
      HttpUtils::AddCommonHeaders(headers, clientId, "", "");
    }
    // Independent of the choice above: the token can travel in this header as well as in the
    // authorization headers, and the header is added even when the token is empty.
    if (operation.userTokenHeader) headers.emplace_back(kUserTokenHeader, token);
    // Without a host nothing is sent or logged, and the caller sees the same code as for a failed
    // operation.
    if (!host_) return operation.failureValue;

    std::unique_ptr<HttpRequest> request = CreateRequest(*host_ + path(), headers, body);
    if (!request) return operation.failureValue;
    {
      std::unique_ptr<StorageManager> storage = VekLibFactory::GetInstance()->CreateStorageManager(1);
      std::string user, password;
      // Stored proxy credentials are optional. When the lookup does not return 0 the request goes
      // out without them, and a proxy that insists on them shows up as
      // kWorkflowApiProxyAuthRequired.
      if (storage && storage->GetProxyCredentials(user, password) == 0) request->SetProxyCredentials(user, password);
    }
    // Has to be set before the send below, which is what reads the answer.
    request->GetRequestData().maxResponseBytes = kMaxServiceAnswerBytes;  // a small answer
    HttpRestResponseData answer;
    const HttpRequestStatus transport = request->SendHttpRequestSync(answer, kTimeoutSeconds, 0);

    std::string requestId;
    FindHeaderValue(answer.headers, "x-request-id", requestId);
    LogRequestId(requestId);
    // A 204 raises no event here, although MapOutcome does not treat it as success.
    if (answer.httpCode != 200 && answer.httpCode != 204) {
      SendConfiguredNetworkIngestEvent(operation.subcategory, 232, answer.httpCode, transport, path(), requestId);
    }
    const WorkflowApiStatus status = MapOutcome(transport, answer.httpCode, operation.failureValue);
    // The caller's string is written only on success; after any other status it still holds what
    // it held before the call.
    if (status == kWorkflowApiSuccess) response = answer.body;
    return status;
  } catch (const std::exception&) {
    return kWorkflowApiException;
  } catch (...) {
    return kWorkflowApiException;
  }
}

WorkflowApiStatus ROBWebAPIConnector::GetErrorWorkflow(const std::string& token, const std::string& body,
                                                       std::string& response) {
  // The braces fill the event subcategory, the failure code, the authorization mode and the
  // user-token flag, in that order.
  return Send({21, kWorkflowApiErrorWorkflowFailed, Auth::kBearerIfToken, false}, &ErrorPath, token,
              ConfiguredClientId(), body, response);
}

WorkflowApiStatus ROBWebAPIConnector::GetManageAccountWorkflow(const std::string& token, const std::string& body,
                                                               std::string& response) {
  // This workflow concerns a signed-in account, so the authorization headers are used without
  // looking at whether the token is empty.
  return Send({22, kWorkflowApiManageAccountFailed, Auth::kBearerAlways, false}, &ManageAccountPath, token,
              ConfiguredClientId(), body, response);
}

WorkflowApiStatus ROBWebAPIConnector::GetAlternateUserWorkflow(const std::string& clientId, const std::string& body,
                                                               std::string& response) {
  // No token takes part here: the empty string fills its place, and the caller's client id goes
  // into the common headers in place of the configured one.
  return Send({23, kWorkflowApiAlternateUserFailed, Auth::kCommonOnly, false}, &AlternateUserPath, "", clientId,
              body, response);
}

WorkflowApiStatus ROBWebAPIConnector::GetAdhocWorkflow(const std::string& token, const std::string& body,
                                                       std::string& response) {
  // The last flag is true only for this operation, so a non-empty token is sent twice: in the
  // authorization headers and in the user-token header.
  return Send({24, kWorkflowApiAdhocFailed, Auth::kBearerIfToken, true}, &AdhocPath, token, ConfiguredClientId(),
              body, response);
}

}  // namespace zubro::vek::internal
