// The named-user workflow manager.
#include "signin/services/NUWorkflowMgr.h"

#include <json/value.h>
#include <json/writer.h>

#include <exception>

#include "signin/foundation/VekConstants.h"
#include "signin/foundation/platform/OSUtils.h"
#include "signin/foundation/platform/SecureClock.h"
#include "signin/services/ROBWebAPIConnector.h"
#include "signin/services/TyxConnector.h"
#include "signin/services/UserPrincipal.h"
#include "signin/services/VekLibFactory.h"
#include "signin/services/VekStatusCode.h"
#include "signin/services/VekUCommands.h"

namespace zubro::vek::internal {

namespace {

// Uses the writer's default settings, which give indented text over several lines. The body
// builders call it inside the operations' try blocks, so an exception from here becomes an error
// code.
std::string Render(const Json::Value& value) {
  Json::StreamWriterBuilder writer;
  return Json::writeString(writer, value);
}

// Reads the library state at the moment of the call; the retries below ask it just before they go
// to the network again.
bool ShuttingDown() { return VekLibFactory::GetLibraryState() == kShutdownState; }

// A cached access token for the device token; else a fresh one (`fresh` set). The fresh fetch's
// status, with its workflow JSON for status 18.
int ObtainToken(IdentityMgtSystemConnector& tyx, const std::string& deviceToken, std::string& token, bool& fresh,
                std::string& workflow) {
  token.clear();
  fresh = false;
  // Status 0 with an empty token counts as a miss and leads to a fresh fetch.
  if (tyx.FetchCachedAccessToken(deviceToken, token) == 0 && !token.empty()) return 0;
  token.clear();
  fresh = true;
  return tyx.FetchAccessTokenWithWorkflow(deviceToken, VekLibFactory::GetInstance()->GetIdentifierForTyxInteraction(false),
                                          token, workflow);
}

}  // namespace

// The conditional binds more loosely than ||, so the whole test chooses between token and empty.
// Kind 2 gives a device token and kind 3 a user token; kind 1 is decided by tokenIsUserToken. With
// kind 1 and the flag false, DeviceToken returns the token and UserToken is empty.
std::string AdhocWorkflowRequest::DeviceToken() const {
  return tokenKind == 2 || (tokenKind == 1 && !tokenIsUserToken) ? token : std::string();
}
std::string AdhocWorkflowRequest::UserToken() const {
  return tokenKind == 3 || (tokenKind == 1 && tokenIsUserToken) ? token : std::string();
}
// Narrower than UserToken: a kind 1 token flagged as a user token is returned there but is empty
// here.
std::string AdhocWorkflowRequest::AccessToken() const { return tokenKind == 3 ? token : std::string(); }

// Creates the connectors and the principal manager once for the life of this object.
// GetManageAccountWorkflow uses just the workflow connector from here and makes its own identity
// connector and principal manager.
NUWorkflowMgrImpl::NUWorkflowMgrImpl(const NUWorkflowFacts& facts) : facts_(facts) {
  VekLibFactory* factory = VekLibFactory::GetInstance();
  tyx_ = factory->CreateTyxConnector("", "", "");
  rob_ = factory->CreateROBWebAPIConnector();
  principals_ = factory->CreateUserPrincipalManager();
}

NUWorkflowMgrImpl::~NUWorkflowMgrImpl() = default;

// Takes ownership. The body builders and the operations use impl_ without a null check, so it must
// not be null.
NUWorkflowMgr::NUWorkflowMgr(std::unique_ptr<NUWorkflowMgrImpl> impl) : impl_(std::move(impl)) {}

// ---- Tables ----

WorkflowErrorCode NUWorkflowMgr::FromConnectorStatus(int s) {
  // The order of the tests does not matter, as the ranges do not overlap: 4 gives 1, 15 and 42
  // give 30, and 18 falls through to 7. In GetManageAccountWorkflow the statuses 3, 18 and 34 do
  // not get here, because failedFetch answers them first.
  if (s == 0) return 0;
  if (s == 1 || s == 6) return 28;
  if (s >= 2 && s <= 5) return 1;
  if (s == 7 || s == 8 || s == 10) return 27;
  if (s == 9) return 3;
  if (s == 11) return 2;
  if ((s >= 12 && s <= 17) || s == 42) return 30;
  return 7;
}

// Status 2 is the one for which the operations fetch a new token. Numbers without a case, such as
// 1, 3 and 4, end as 6.
WorkflowErrorCode NUWorkflowMgr::FromApiStatus(int s) {
  switch (s) {
    case 0: return 0;
    case 2: return 2;
    case 5: return 3;
    case 6: return 27;
    case 7: return 5;
    default: return 6;
  }
}

VekStatusCode NUWorkflowMgr::FromPrincipalStatus(int s) {
  // The status is the index, so entries must keep their positions: 7 gives 102 (NetworkError) and
  // 9 gives 106 (HttpRequestTimedOut). Negative values and 12 or more give InternalError. Some
  // entries, such as 240, have no enumerator; the cast is still valid because the enum's
  // underlying type is int.
  static const int kTable[] = {0, 240, 239, 237, 238, 238, 218, 102, 5, 106, 104, 103};
  if (s < 0 || s >= static_cast<int>(sizeof kTable / sizeof kTable[0])) return VekStatusCode::InternalError;
  return static_cast<VekStatusCode>(kTable[s]);
}

VekStatusCode NUWorkflowMgr::ToVekStatus(WorkflowErrorCode code) { return VekCommonLib::WorkflowStatusToVekStatusCode(code); }

// ---- Bodies ----

void NUWorkflowMgr::AppDetails(Json::Value& body, bool launchState) const {
  const NUWorkflowFacts& f = impl_->Facts();
  // operator[] adds the member if it is missing and returns a reference into body, so the lines
  // below fill the document in place.
  Json::Value& app = body["appDetails"];
  app["vekAppId"] = f.appId;
  app["vekAppVersion"] = f.appVersion;
  app["vekLibVersion"] = f.libVersion;
  app["locale"] = f.locale;
  app["appNameForLocale"] = f.appNameForLocale;
  app["appVersionForLocale"] = f.appVersionForLocale;
  // Set for the alternate-user and ad hoc bodies; the manage-account and error bodies go without
  // these two members.
  if (launchState) {
    app["vekAppLaunchState"] = f.libraryState;
    app["vekAppProfileScope"] = f.appExtraText;
  }
}

void NUWorkflowMgr::DeviceDetails(Json::Value& body, bool timestampAndBrowser) const {
  const NUWorkflowFacts& f = impl_->Facts();
  Json::Value& device = body["deviceDetails"];
  device["deviceId"] = f.deviceId;
  device["osUserId"] = f.osUserId;
  device["deviceName"] = f.deviceName;
  device["osName"] = f.osName;
  device["osVersion"] = f.osVersion;
  if (timestampAndBrowser) {
    // The cast names the 64-bit unsigned type, so that the choice of Json::Value constructor is
    // not left to the type the clock returns.
    device["currentTimestamp"] = Json::UInt64(SecureClock::GetCurrentTimestamp(0));
    std::string browser;
    OSUtils::GetWebKitVersion(browser);
    // The lookup's outcome is not examined: if it leaves the string untouched, the member is sent
    // empty.
    device["embeddedBrowserVersion"] = browser;
  }
  std::string date;
  SecureClock::GetCurrentTimeISO8601(date);
  device["currentDate"] = date;
}

std::string NUWorkflowMgr::ManageAccountBody() const {
  Json::Value body(Json::objectValue);
  AppDetails(body, false);
  DeviceDetails(body, true);
  return Render(body);
}

std::string NUWorkflowMgr::ErrorBody(const std::string& errorCode, const std::string& errorMessage) const {
  Json::Value body(Json::objectValue);
  AppDetails(body, false);
  DeviceDetails(body, false);
  body["errorDetails"]["errorCode"] = errorCode;
  body["errorDetails"]["errorMessage"] = errorMessage;
  return Render(body);
}

std::string NUWorkflowMgr::AlternateUserBody(const std::string& clientId, const std::string& scope) const {
  Json::Value body(Json::objectValue);
  AppDetails(body, true);
  DeviceDetails(body, true);
  body["authDetails"]["tyxClientId"] = clientId;
  body["authDetails"]["tyxScope"] = scope;
  return Render(body);
}

// Sends the caller's token in different members depending on its kind. A kind 3 token goes into
// both accessToken members, while a kind 2 token goes into tyxDeviceId and leaves accessToken
// empty.
std::string NUWorkflowMgr::AdhocBody(const AdhocWorkflowRequest& request) const {
  const NUWorkflowFacts& f = impl_->Facts();
  Json::Value body(Json::objectValue);
  AppDetails(body, true);
  DeviceDetails(body, true);
  const std::string access = request.AccessToken();
  body["deviceDetails"]["accessToken"] = access;
  Json::Value params(Json::objectValue);
  for (const auto& [name, value] : request.params) params[name] = value;
  // Comes after the loop on purpose of precedence: a caller's parameter named accessToken is
  // overwritten, even by an empty string.
  params["accessToken"] = access;
  // Stored as JSON text inside a string, not as a nested object, so the receiver has to parse it a
  // second time.
  body["deviceDetails"]["params"] = Render(params);
  body["authDetails"]["tyxClientId"] = f.clientId;
  body["authDetails"]["tyxScope"] = f.scope;
  const std::string device = request.DeviceToken();
  // Without a device token, as with kind 3, the device id from the facts is used.
  body["authDetails"]["tyxDeviceId"] = device.empty() ? f.deviceId : device;
  // Id and version come from the request; type, instanceId and response are the same constants in
  // each ad hoc request.
  Json::Value& result = body["workflowResult"];
  result["id"] = request.workflowId;
  result["version"] = request.workflowVersion;
  result["type"] = "EMBEDDED_BROWSER_AUTH_WORKFLOW";
  result["instanceId"] = "somejunk";
  result["response"] = "somejunk";
  return Render(body);
}

// ---- Operations ----

WorkflowErrorCode NUWorkflowMgr::GetDeviceTokenAndIdentifier(std::string& deviceToken, std::string& identifier) {
  IUserPrincipalMgr* principals = impl_->PrincipalManager();
  if (principals == nullptr) return 29;
  // Starts as a failure, so a manager that left the status alone would not be taken for success.
  int status = -1;
  std::unique_ptr<UserPrincipalEntity> principal = principals->GetUserPrincipal(status);
  if (status != 0 || !principal) return 29;
  // Both outputs are written from here on, so a return of 29 leaves the caller's strings as they
  // were.
  deviceToken = principal->GetDeviceToken();
  identifier = VekLibFactory::GetInstance()->GetIdentifierForTyxInteraction(false);
  return 0;
}

VekStatusCode NUWorkflowMgr::GetManageAccountWorkflow(std::string& workflowJson) {
  workflowJson.clear();
  VekLibFactory* factory = VekLibFactory::GetInstance();
  std::unique_ptr<IUserPrincipalMgr> principals = factory->CreateUserPrincipalManager();
  std::unique_ptr<IdentityMgtSystemConnector> tyx = factory->CreateTyxConnector("", "", "");
  if (!principals) return VekStatusCode::GenericFailure;
  int status = -1;
  std::unique_ptr<UserPrincipalEntity> principal = principals->GetUserPrincipal(status);
  if (status != 0) return FromPrincipalStatus(status);
  if (!principal || principal->GetDeviceToken().empty()) return FromPrincipalStatus(0);
  const std::string deviceToken = principal->GetDeviceToken();

  // The outcome of a fresh token fetch that does not go on: 220, 233 with the jump workflow, or the
  // connector status through the tables.
  auto failedFetch = [&workflowJson](int fetched, const std::string& workflow) {
    // These two end the sign-in on this device: the local sign-out runs before 220 is returned.
    if (fetched == 3 || fetched == 34) {
      VekLibFactory::GetCommonLib()->HandleTokenInvalidation();
      return static_cast<VekStatusCode>(220);
    }
    // The one failure that also fills workflowJson; the caller gets 233 together with a workflow
    // to show.
    if (fetched == 18) {
      workflowJson = workflow;
      return static_cast<VekStatusCode>(233);
    }
    return ToVekStatus(FromConnectorStatus(fetched));
  };

  std::string token, workflow;
  bool fresh = false;
  const int fetched = ObtainToken(*tyx, deviceToken, token, fresh, workflow);
  // A cached token comes back with status 0 and fresh false, so just a fresh fetch can fail here.
  if (fresh && fetched != 0) return failedFetch(fetched, workflow);
  if (token.empty()) return static_cast<VekStatusCode>(236);
  std::string body;
  try {
    body = ManageAccountBody();
  } catch (const std::exception&) {
    return static_cast<VekStatusCode>(236);
  }
  std::string response;
  WorkflowApiStatus sent = impl_->WorkflowConnector()->GetManageAccountWorkflow(token, body, response);
  // Retries once, and just for a cached token. If a token fetched moments ago is refused with 2,
  // another fetch is not tried, so there are at most two sends.
  if (sent == 2 && !fresh) {
    if (ShuttingDown()) return ToVekStatus(FromApiStatus(2));
    // Clears what the first round left, so failedFetch cannot hand out an old workflow.
    token.clear();
    workflow.clear();
    // Goes straight to the fetch instead of through ObtainToken, whose cache lookup could return
    // the token that was just refused.
    const int again = tyx->FetchAccessTokenWithWorkflow(deviceToken, factory->GetIdentifierForTyxInteraction(false),
                                                        token, workflow);
    if (again != 0) return failedFetch(again, workflow);
    sent = impl_->WorkflowConnector()->GetManageAccountWorkflow(token, body, response);
  }
  if (sent != 0) return ToVekStatus(FromApiStatus(sent));
  // Assigned after the status check, so a failed send leaves workflowJson empty.
  workflowJson = response;
  return static_cast<VekStatusCode>(0);
}

WorkflowErrorCode NUWorkflowMgr::GetErrorWorkflow(const std::string& errorCode, const std::string& errorMessage,
                                                  std::string& workflowJson) {
  std::string deviceToken, identifier;
  // The result is not used: without a principal both strings stay empty and the error workflow is
  // still requested.
  GetDeviceTokenAndIdentifier(deviceToken, identifier);
  std::string body;
  try {
    body = ErrorBody(errorCode, errorMessage);
  } catch (const std::exception&) {
    return 4;
  }
  IdentityMgtSystemConnector& tyx = *impl_->TyxConnector();
  std::string token, workflow, response;
  bool fresh = false;
  // The status is ignored here too, and the request goes out with whatever token there is,
  // possibly an empty one. After a failed fetch fresh is true, which also rules out the retry
  // below.
  ObtainToken(tyx, deviceToken, token, fresh, workflow);
  WorkflowApiStatus sent = impl_->WorkflowConnector()->GetErrorWorkflow(token, body, response);
  if (sent == 2 && !fresh) {
    if (ShuttingDown()) return FromApiStatus(2);
    token.clear();
    // Reuses the identifier read at the start and asks the factory again if that is empty.
    tyx.FetchAccessTokenWithWorkflow(deviceToken, identifier.empty() ? VekLibFactory::GetInstance()->GetIdentifierForTyxInteraction(false) : identifier,
                                     token, workflow);
    sent = impl_->WorkflowConnector()->GetErrorWorkflow(token, body, response);
  }
  if (sent != 0) return FromApiStatus(sent);
  // Reached on success alone; on a failure the caller's string keeps its earlier contents, as this
  // method does not clear it first.
  workflowJson = response;
  return 0;
}

WorkflowErrorCode NUWorkflowMgr::GetAlternateUserWorkflow(const std::string& clientId, const std::string& scope,
                                                          std::string& workflowJson) {
  workflowJson.clear();
  std::string body;
  try {
    body = AlternateUserBody(clientId, scope);
  } catch (const std::exception&) {
    return 4;
  }
  std::string response;
  // Works without a token, so there is nothing to renew: status 2 is passed on as 2 without a
  // retry. The client id goes both as an argument and in the body.
  const WorkflowApiStatus sent = impl_->WorkflowConnector()->GetAlternateUserWorkflow(clientId, body, response);
  if (sent != 0) return FromApiStatus(sent);
  workflowJson = response;
  return 0;
}

WorkflowErrorCode NUWorkflowMgr::GetAdhocWorkflow(const AdhocWorkflowRequest& request, std::string& workflowJson) {
  workflowJson.clear();
  std::string body;
  try {
    body = AdhocBody(request);
  } catch (const std::exception&) {
    return 4;
  }
  std::string response;
  // Only a user token is passed as the argument; for a device token it is empty, and the token
  // travels in the body's tyxDeviceId. The token belongs to the caller, so a refusal is returned
  // and no new one is fetched.
  const WorkflowApiStatus sent = impl_->WorkflowConnector()->GetAdhocWorkflow(request.UserToken(), body, response);
  if (sent != 0) return FromApiStatus(sent);
  workflowJson = response;
  return 0;
}

}  // namespace zubro::vek::internal
