/*
 * Implements the profile on top of the sign-in library, turning its callback-driven requests into
 * blocking calls. A request sets the wait state in the shared VekWrapper, starts, and waits on its
 * event; the callbacks leave their text in the wrapper's map, from where it is parsed into the
 * profile's fields. init() has to come first, since it creates the controller. getSignInUrl() has
 * to precede authorization, which reuses the workflow it stored. Failures end as log lines and as
 * false, empty or unchanged values, not as exceptions to the caller.
 */
#include "signin_integration/VekUserProfile.h"

#include <json/reader.h>
#include <json/value.h>

#include <map>
#include <sstream>
#include <stdexcept>

#include "KivoUtils/EventUtils.h"
#include "ProfileLog.h"
#include "bootstrap/SwitchToConsoleUser.h"
#include "kivo/LogLevel.h"
#include "signin/services/VekStatusCode.h"
#include "signin_integration/JSONUtils.h"
#include "signin_integration/VekWrapper.h"
#include "platform/JsonText.h"

using KivoUtils::EventUtils;
using signin_integration_detail::ProfileLog;

namespace {

constexpr const char* kComponent = "VekUserProfile";

// Parses a JSON text; a failure leaves `root` null.
bool ParseJson(const std::string& text, Json::Value& root) {
  return kivo::platform::ParseJsonText(text, root);
}

// A member as text ("" when missing or not a scalar).
std::string Text(const Json::Value& root, const char* name) {
  std::string out;
  // A root left null by a failed parse stops here too, so callers may read members without testing
  // ParseJson()'s result.
  if (root.isObject()) JSONUtils::GetValueAsString(root, out, name, false);
  return out;
}

// The controller, or an exception that the calling step turns into its warn line.
VekControllerApi& Controller() {
  VekControllerApi* controller = VekWrapper::getInstance()->getController();
  if (controller == nullptr) throw std::runtime_error("no sign-in controller");
  return *controller;
}

// True only if the event was signalled within the limit, in milliseconds. The signal does not tell
// which callback came, so callers still check what was stored.
bool Waited(std::chrono::milliseconds limit) {
  return EventUtils::WaitforEvent(VekWrapper::getInstance()->event, limit.count()) == KivoUtils::kEventSignalled;
}

// Sets the adapter's wait state and resets its event before a request is started.
void PrepareWait(int state) {
  VekWrapper* wrapper = VekWrapper::getInstance();
  // The callbacks read this state to decide what to store and whether to signal, so it must be set
  // before an answer can arrive.
  wrapper->waitState.store(state);
  wrapper->workflowArrived.store(false);
  // Resetting after the request had started could wipe out a quick answer, and the caller would
  // then wait until its limit.
  EventUtils::ResetEvnt(wrapper->event);
}

// The sign-in library keeps the console user's tokens and settings, so every request to it is made
// as that user. False (with a warn line) when the switch was refused: the request is not made as root.
bool ActsAsConsoleUser(const SwitchToConsoleUser& consoleUser, const char* operation) {
  if (consoleUser.ok()) return true;
  ProfileLog(kivo::LOG_WARN, kComponent, "Unable to act as the console user for %s", operation);
  return false;
}

}  // namespace

// Tears down the shared VekWrapper, not just this object's part. A later getInstance() makes a new
// one without a controller until init() runs again. An exception leaving a destructor would end
// the process, hence the catch.
VekUserProfile::~VekUserProfile() {
  try {
    VekWrapper::destroy();
  } catch (...) {
  }
}

void VekUserProfile::init(const std::string& environmentText) {
  BaseUserProfile::init(environmentText);
  // The cached address belongs to the earlier environment; left in place, getSignInUrl() would go
  // on returning it.
  tyxHost.clear();
  // The comparison is exact and case-sensitive: "PROD" and "PRODUCTION" give 5, while "prod" or ""
  // gives 2.
  const int libraryEnvironment = (environmentText == "PROD" || environmentText == "PRODUCTION") ? 5 : 2;
  try {
    // The result is not used. After a timeout the controller still exists and later calls can use
    // it; without a controller, each later step fails in Controller().
    VekWrapper::getInstance()->initializeVekWrapper(libraryEnvironment, appId, appVersion, clientId, clientSecret,
                                                    scope);
  } catch (...) {
    ProfileLog(kivo::LOG_WARN, kComponent, "Exception raised executing initializeVekWrapper()");
  }
}

void VekUserProfile::setProxyCredentials(const std::string& user, const std::string& password, bool persist) {
  SwitchToConsoleUser consoleUser;
  if (!ActsAsConsoleUser(consoleUser, "setProxyCredentials()")) return;
  // Must come before the next call, which reads proxyUser and proxyPassword from the members and
  // not from these arguments.
  BaseUserProfile::setProxyCredentials(user, password, persist);
  setControllerProxyCredentials(persist);
}

void VekUserProfile::setControllerProxyCredentials(bool persist) {
  try {
    ProfileLog(kivo::LOG_INFO, kComponent, "Setting Proxy for Vek Workflow");
    checkVekStatus("SetProxyCredentials", Controller().SetProxyCredentials(proxyUser, proxyPassword, persist));
  } catch (...) {
    ProfileLog(kivo::LOG_WARN, kComponent, "Exception raised executing SetProxyCredentials()");
  }
}

std::string VekUserProfile::getSignInUrl(std::string) {
  SwitchToConsoleUser consoleUser;
  if (!ActsAsConsoleUser(consoleUser, "getSignInUrl()")) return {};
  ProfileLog(kivo::LOG_DEBUG, kComponent, "Preparing to get VOVO Url from Vek");
  // An address once fetched is returned again without a new request until init() clears it. The
  // locale plays no part.
  if (!tyxHost.empty()) return tyxHost;
  try {
    PrepareWait(VekWrapper::kWaitSignInWorkflow);
    Controller().SignInWithoutSpinner();
    if (!Waited(waits_.signInWorkflow)) {
      tyxHost.clear();
      ProfileLog(kivo::LOG_WARN, kComponent, "Wait timed out while getting VOVO Url from Vek");
      return {};
    }
    // If no workflow has been stored, the text is "", the parse leaves root null and the address
    // comes out empty. An empty address is not treated as cached, so the next call asks again.
    Json::Value root;
    ParseJson(VekWrapper::getInstance()->getWorkflowResult(VekWrapper::kSignInWorkflowKey), root);
    tyxHost = Text(root, "entryUrl");
    return tyxHost;
  } catch (...) {
    ProfileLog(kivo::LOG_WARN, kComponent, "Exception raised executing SignInWithoutSpinner()");
    return tyxHost;
  }
}

bool VekUserProfile::initWithDeviceTokenAndGetUserProfile(const std::string& token) {
  SwitchToConsoleUser consoleUser;
  if (!ActsAsConsoleUser(consoleUser, "initWithDeviceTokenAndGetUserProfile()")) return false;
  if (token.empty()) {
    ProfileLog(kivo::LOG_WARN, kComponent, "Empty device token received in Vek");
    return false;
  }
  // Stored before authorizing because authDeviceTokenAndGetUserProfile() takes the token from this
  // member.
  deviceToken = token;
  return authDeviceTokenAndGetUserProfile();
}

bool VekUserProfile::persistDeviceToken() {
  SwitchToConsoleUser consoleUser;
  if (!ActsAsConsoleUser(consoleUser, "persistDeviceToken()")) return false;
  // Without a token there is nothing to persist, and that counts as success.
  if (deviceToken.empty()) return true;
  return authDeviceTokenAndGetUserProfile();
}

// Runs in two steps: the device token is handed over as the result of the stored sign-in workflow,
// then the interrupted request is continued and should end with a profile. Callers have already
// switched to the console user and made sure that deviceToken is not empty.
bool VekUserProfile::authDeviceTokenAndGetUserProfile() {
  try {
    ProfileLog(kivo::LOG_INFO, kComponent,
               "Authorizing Login Workflow with Device Token and user's Tyx Profile from Vek");
    Json::Value root;
    ParseJson(VekWrapper::getInstance()->getWorkflowResult(VekWrapper::kSignInWorkflowKey), root);
    const std::string id = Text(root, "id");
    const std::string version = Text(root, "version");
    const std::string instanceId = Text(root, "instanceId");
    const std::string type = Text(root, "type");
    const std::string interceptUrl = Text(root, "interceptUrl");
    // The constructor takes instanceId before version, unlike the order of reading above; both are
    // strings, so a swap would compile. With interceptUrl "U" and token "T" the last argument is
    // "U?device_token=T", and the completion below gets "U?workflow_completed=true".
    const zubro::vek::WorkflowResult authorization(id, instanceId, version, type,
                                                   interceptUrl + "?device_token=" + deviceToken);
    const zubro::vek::WorkflowResult completion(id, instanceId, version, type, interceptUrl + "?workflow_completed=true");

    VekControllerApi& controller = Controller();
    const VekControllerApi::AuthorizationResult authorized = controller.ProcessAuthorizationResultSync(authorization);
    if (!zubro::vek::IsVekSuccess(authorized.status)) {
      checkVekStatus("ProcessAuthorizationResultSync", authorized.status);
      return false;
    }
    // Clears workflowArrived as well, so that a true flag after the wait comes from a workflow
    // delivered since this point.
    PrepareWait(VekWrapper::kWaitProfileAfterAuthorization);
    controller.ContinueRequestAfterWorkflow(completion);
    if (!Waited(waits_.profileAfterAuthorization)) {
      ProfileLog(kivo::LOG_WARN, kComponent,
                 "Wait timed out while continuing Vek workflow after Process Authorization.");
      return false;
    }
    // Stored is not signed in: the identity service may still refuse the device token, and the
    // library then drops it and answers with a workflow (the sign-in page again) instead of a profile.
    if (VekWrapper::getInstance()->workflowArrived.load()) {
      ProfileLog(kivo::LOG_WARN, kComponent,
                 "A workflow came back after Process Authorization instead of the user's profile");
      return false;
    }
    // Signed in only with a profile of a user.
    userId.clear();
    // Reports no result of its own and swallows its failures. The emptied userId serves as the
    // result: after a timeout or an exception it is still "" and the sign-in counts as failed.
    fetchUserProfile();
    if (userId.empty()) {
      ProfileLog(kivo::LOG_WARN, kComponent, "No user came with the profile after Process Authorization");
      return false;
    }
    return true;
  } catch (...) {
    ProfileLog(kivo::LOG_WARN, kComponent, "Exception raised executing authDeviceTokenAndGetUserProfile()");
    return false;
  }
}

bool VekUserProfile::isUserSignedIn() {
  SwitchToConsoleUser consoleUser;
  if (!ActsAsConsoleUser(consoleUser, "isUserSignedIn()")) return false;
  ProfileLog(kivo::LOG_DEBUG, kComponent, "Checking whether the User is Logged in via Vek");
  try {
    // Swallows its own exceptions, but a missing controller still reaches the catch below, because
    // fetchDeviceId() asks for the controller next.
    fetchPersonGuid();
    fetchDeviceId();
    fetchTyxDeviceId();
  } catch (...) {
    // fetchDeviceId and fetchTyxDeviceId keep their exceptions: the user is then not known signed in.
    ProfileLog(kivo::LOG_WARN, kComponent, "Exception raised executing GetDeviceId()");
    return false;
  }
  if (!userId.empty()) {
    // The guid alone decides the answer. If the profile cannot be fetched in time, the result is
    // still true and the profile fields keep their earlier values.
    fetchUserProfile();
    return true;
  }
  ProfileLog(kivo::LOG_INFO, kComponent, "Empty Person Guid is received from Vek. The User is not logged In");
  return false;
}

void VekUserProfile::fetchPersonGuid() {
  try {
    ProfileLog(kivo::LOG_INFO, kComponent, "Getting personGuid from Vek");
    userId = Controller().GetCurrentUserGuid();
  } catch (...) {
    ProfileLog(kivo::LOG_WARN, kComponent, "Exception raised executing GetCurrentUserGuid()");
  }
}

// Starts a token request and waits for its answer, then fills the fields from it. Failures are
// only logged, so a caller that needs to know has to inspect the fields.
void VekUserProfile::fetchUserProfile() {
  ProfileLog(kivo::LOG_INFO, kComponent, "Getting Tyx Profile of User from Vek");
  try {
    // Fetched before PrepareWait(), so a missing controller leaves the wait state and the event
    // alone.
    VekControllerApi& controller = Controller();
    PrepareWait(VekWrapper::kWaitAccessToken);
    controller.GetTyxAccessToken(&VekWrapper::onAccessTokenReady, &VekWrapper::onWorkflowReady, false);
    if (!Waited(waits_.accessToken)) {
      ProfileLog(kivo::LOG_WARN, kComponent, "Wait timed out while fetching User's Tyx Profile from Vek");
      return;
    }
    VekWrapper* wrapper = VekWrapper::getInstance();
    // The workflow callback also ends the wait but stores nothing under this key; the text can
    // then be empty, which parseUserProfile() handles by leaving the fields alone.
    const std::string answer = wrapper->getWorkflowResult(VekWrapper::kAccessTokenKey);
    fetchDeviceId();
    fetchTyxDeviceId();
    parseUserProfile(answer);
    // Emptied after use, so that a later wait that ends without a token does not parse this answer
    // again.
    wrapper->clearWorkflowResult(VekWrapper::kAccessTokenKey);
  } catch (...) {
    ProfileLog(kivo::LOG_WARN, kComponent, "Exception raised executing GetTyxAccessToken()");
  }
}

void VekUserProfile::parseUserProfile(const std::string& text) {
  if (text.empty()) {
    ProfileLog(kivo::LOG_INFO, kComponent, "Empty User profile json receieved");
    return;
  }
  userProfileJson = text;
  Json::Value root;
  // A text that does not parse leaves the fields below unchanged, though userProfileJson already
  // holds it.
  if (!ParseJson(text, root)) return;
  // Missing members become "" and replace the old values. A profile without userId therefore
  // empties userId, which authDeviceTokenAndGetUserProfile() takes as not signed in.
  authId = Text(root, "authId");
  userId = Text(root, "userId");
  email = Text(root, "email");
  accessToken = Text(root, "access_token");
  countryCode = Text(root, "countryCode");
  accountType = Text(root, "account_type");
  std::map<std::string, std::string> service;
  const Json::Value& accounts = JSONUtils::GetValueAtPath(root, "serviceAccounts");
  // Only the first account counts; with two in the array the second is ignored. The index is
  // written 0u because a plain 0 could also mean a null member name to JsonCpp.
  if (accounts.isArray() && !accounts.empty()) JSONUtils::GetMembersAsMap(accounts[0u], service, "", 0);
  // The map's operator[] yields "" for a missing name, so a profile without accounts clears these
  // three fields.
  serviceLevel = service["serviceLevel"];
  serviceStatus = service["serviceStatus"];
  serviceCode = service["serviceCode"];
}

void VekUserProfile::fetchDeviceId() {
  // Controller() may throw here, and the exception passes to the caller. A failing status is only
  // logged and keeps the earlier deviceId.
  const auto [status, text] = Controller().GetDeviceId();
  if (zubro::vek::IsVekSuccess(status)) {
    deviceId = text;
    if (deviceId.empty()) ProfileLog(kivo::LOG_WARN, kComponent, "Empty device Details received from Vek");
  } else {
    checkVekStatus("GetDeviceId", status);
  }
}

void VekUserProfile::fetchTyxDeviceId() {
  const auto [status, text] = Controller().GetTyxDeviceID();
  if (zubro::vek::IsVekSuccess(status)) {
    tyxDeviceId = text;
    if (tyxDeviceId.empty()) ProfileLog(kivo::LOG_WARN, kComponent, "Empty Tyx device ID received from Vek");
  } else {
    checkVekStatus("GetTyxDeviceID", status);
  }
}

void VekUserProfile::getProxyCredentials() {
  SwitchToConsoleUser consoleUser;
  if (!ActsAsConsoleUser(consoleUser, "getProxyCredentials()")) return;
  fetchProxyCredentials();
}

void VekUserProfile::fetchProxyCredentials() {
  try {
    const VekControllerApi::ProxyResult answer = Controller().GetProxyCredentials();
    // Needs both a result and a successful status. Otherwise the fields keep their earlier values,
    // and UserProfileWrapper copies those out.
    if (answer.result && zubro::vek::IsVekSuccess(answer.status)) {
      proxyUser = answer.result->proxyUserName;
      proxyPassword = answer.result->proxyPassword;
    } else {
      checkVekStatus("GetProxyCredentials", answer.status);
    }
  } catch (...) {
    ProfileLog(kivo::LOG_WARN, kComponent, "Exception raised executing GetProxyCredentials()");
  }
}

void VekUserProfile::checkVekStatus(const char* operation, const std::error_code& status) {
  if (zubro::vek::IsVekSuccess(status)) return;
  ProfileLog(kivo::LOG_WARN, kComponent, "Error Code received while executing Vek Function: %s Vek Error Message: %s",
             operation, status.message().c_str());
}
