// The identity operations of the library: access, cached and continue tokens, the stored principal,
// the authorization result of a browser sign-in, local sign-out and the proxy credentials.
#include <cctype>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include "signin/foundation/http/HttpUtils.h"
#include "signin/foundation/logging/VekLog.h"
#include "signin/foundation/platform/TextUtils.h"
#include "signin/foundation/storage/InMemoryStorage.h"
#include "signin/foundation/storage/StorageManager.h"
#include "signin/services/TyxConnector.h"
#include "signin/services/UserPrincipal.h"
#include "signin/services/VekLibFactory.h"
#include "signin/services/VekStatusCode.h"
#include "signin/services/VekUCommands.h"
#include "signin/services/WorkflowEntity.h"

namespace zubro::vek {

using internal::IdentityMgtSystemConnector;
using internal::IUserPrincipalMgr;
using internal::StorageManager;
using internal::TextUtils;
using internal::VekLibFactory;
using internal::VekLog;

namespace {

constexpr const char* kTag = VekCommonLib::kName;

std::error_code Code(int value) { return {value, GetVekStatusCodeCategory()}; }

void Returned(const char* operation, int status) {
  VekLog(internal::kLogInfo, kTag, "", "%s - returned with VekStatusCode:%d", operation, status);
}

// The format must contain exactly one %s, which receives the operation; the status travels
// separately as the id of the log line.
void ErrorLine(int status, const char* format, const char* operation) {
  const std::string id = std::to_string(status);
  VekLog(internal::kLogError, kTag, id.c_str(), format, operation);
}

// Wipes a secret's bytes before its storage is released.
void Wipe(std::string& text) {
  // Zeroes first and clears second, because clear() alone leaves the characters in the buffer.
  // Afterwards the string is empty, which TyxAccessTokenInternal relies on to return no token with
  // an error.
  for (char& c : text) c = '\0';
  text.clear();
}

// Whether a sign-in response is an address at the redirect origin: the origin at its very start (scheme
// and host in any case), followed by the end of the origin ("/", "?" or "#"). An address elsewhere that
// merely names the origin, in its query for instance, is not.
bool IsAtRedirectOrigin(const std::string& response, const std::string& origin) {
  // Guarantees that each index in the loop below lies inside response.
  if (response.size() < origin.size()) return false;
  for (size_t i = 0; i < origin.size(); ++i) {
    // The casts are needed because tolower is undefined for negative values, which a plain char
    // can hold.
    if (std::tolower(static_cast<unsigned char>(response[i])) != std::tolower(static_cast<unsigned char>(origin[i]))) {
      return false;
    }
  }
  // The origin must not be empty, since back() is undefined then; the caller checks that first. If
  // the origin ends in "/" the boundary is already part of the match.
  if (origin.back() == '/' || response.size() == origin.size()) return true;
  const char next = response[origin.size()];
  // With origin "app:x", "app:x?c=1" is accepted because "?" follows, while "app:xy/" is refused
  // because "y" does.
  return next == '/' || next == '?' || next == '#';
}

}  // namespace

VekCommonLib* VekCommonLib::GetInstance() {
  // Never destroyed: its only state is the sign-in generation and its lock, and calls made while the
  // process exits still find it.
  static VekCommonLib* instance = new VekCommonLib;
  return instance;
}

// Second translation step for principal errors, from manager numbers to library status codes. A
// missing record, for instance, is 9 in the DAO, 6 in the manager and 218 here. Numbers not
// listed, such as the manager's 12 for profile failures, become 501.
int VekCommonLib::PrincipalReadStatus(int principalStatus) {
  switch (principalStatus) {
    case 0: return 0;
    case 1: return 240;
    case 2: return 239;
    case 3: return 237;
    case 4:
    case 5: return 238;
    case 6: return 218;
    case 7: return 102;
    case 8: return 5;
    case 9: return 106;
    case 10: return 104;
    case 11: return 103;
    default: return 501;
  }
}

// Differs from reading in one number: 6 gives 218 when a principal is read but 242 when one is
// saved.
int VekCommonLib::PrincipalSaveStatus(int principalStatus) {
  return principalStatus == 6 ? 242 : PrincipalReadStatus(principalStatus);
}

// The default also covers 1, the value SetProxyCredentials starts with, so a storage manager that
// could not be created is reported as 503.
int VekCommonLib::SetProxyStorageStatus(int storageStatus) {
  switch (storageStatus) {
    case 0: return 0;
    case 2: return 245;
    case 3: return 246;
    case 5: return 5;
    case 6: return 243;
    case 7: return 244;
    case 8: return 242;
    case 9: return 238;
    default: return 503;
  }
}

// Distinguishes fewer cases than the setter: storage status 5 gives 5 there but 503 here.
int VekCommonLib::GetProxyStorageStatus(int storageStatus) {
  switch (storageStatus) {
    case 0: return 0;
    case 8: return 242;
    case 9: return 238;
    default: return 503;
  }
}

// Also used by the facade, with its own component name. Success is logged at info level without an
// id, anything else as an error whose id is the status number.
void VekCommonLib::LogStatus(const std::string& component, const std::string& operation,
                             const std::error_code& status) {
  const std::string text = status.message();
  if (IsVekSuccess(status)) {
    VekLog(internal::kLogInfo, component.c_str(), "", "%s Status: %s", operation.c_str(), text.c_str());
  } else {
    const std::string id = std::to_string(status.value());
    VekLog(internal::kLogError, component.c_str(), id.c_str(), "%s Status: %s", operation.c_str(), text.c_str());
  }
}

APIStatusResult<GetTyxAccessTokenApiResult> VekCommonLib::TyxAccessToken(bool forceFetch, bool throttling) {
  // Empty strings stand for no particular client, secret or scope; the connector factory receives
  // them as they are.
  return TyxAccessTokenInternal("", "", "", forceFetch, throttling);
}

// Reads the stored principal, exchanges its device token through the connector and translates the
// outcome. The payload is non-null on each path, so the status and the token text, not the
// pointer, tell whether there is a token.
APIStatusResult<GetTyxAccessTokenApiResult> VekCommonLib::TyxAccessTokenInternal(const std::string& clientId,
                                                                                 const std::string& clientSecret,
                                                                                 const std::string& scope,
                                                                                 bool forceFetch, bool throttling) {
  int status = 0;
  std::string token;
  VekLibFactory* context = VekLibFactory::GetInstance();
  std::unique_ptr<IUserPrincipalMgr> principals = context->CreateUserPrincipalManager();
  // The factory takes the scope first, whereas this method takes it last. All three are strings,
  // so a mix-up would still compile.
  std::unique_ptr<IdentityMgtSystemConnector> connector = context->CreateTyxConnector(scope, clientId, clientSecret);
  if (!principals || !connector) {
    status = 501;
  } else {
    int principalStatus = 0;
    std::unique_ptr<internal::UserPrincipalEntity> principal = principals->GetUserPrincipal(principalStatus);
    const std::string deviceToken = principal ? principal->GetDeviceToken() : std::string();
    // The identifier comes from the library context and not from the principal, whose own copy may
    // be empty after a failed decryption.
    const std::string identifier = context->GetIdentifierForTyxInteraction(false);
    if (principalStatus == 0) {
      if (!deviceToken.empty()) {
        connector->SetThrottlingEnabled(throttling);
        const int code = connector->FetchAccessTokenFromDeviceToken(deviceToken, identifier, token, forceFetch);
        status = static_cast<int>(ToVekStatusCode(code));
        if (code != 0) ErrorLine(status, "%s Error in fetching Access Token", "TyxAccessTokenInternal");
        // These two statuses mean the stored sign-in is given up: principal, profile and caches
        // are removed and the caller sees 220 in place of the original status. signInLock_ must
        // not be held here, because HandleTokenInvalidation takes it.
        if (status == 318 || status == 301) {
          HandleTokenInvalidation();
          status = 220;
        }
      }
    } else {
      status = PrincipalReadStatus(principalStatus);
    }
  }
  // Statuses 317 and 324 keep the token although they are not 0, so a caller can receive a usable
  // token with either. With every other nonzero status the text is emptied before the payload is
  // built.
  if (status != 0 && status != 317 && status != 324) Wipe(token);
  APIStatusResult<GetTyxAccessTokenApiResult> result{Code(status),
                                                     std::make_shared<GetTyxAccessTokenApiResult>(token, "")};
  // The local goes last, after the payload has been made from it.
  Wipe(token);
  Returned("TyxAccessTokenInternal", status);
  return result;
}

std::pair<std::error_code, std::string> VekCommonLib::TyxCachedAccessToken() {
  int status = 503;
  std::string text;
  // Stays 42 when no fetch takes place, for lack of a manager, a principal or a device token. The
  // log then shows 42 and the status remains 503.
  int code = 42;
  VekLibFactory* context = VekLibFactory::GetInstance();
  std::unique_ptr<IUserPrincipalMgr> principals = context->CreateUserPrincipalManager();
  std::string deviceToken;
  if (principals) {
    int principalStatus = 0;
    auto principal = principals->GetUserPrincipal(principalStatus);
    if (principal) deviceToken = principal->GetDeviceToken();
  }
  if (!deviceToken.empty()) {
    {
      // The inner block ends the connector's life before the outcome is translated and logged.
      std::unique_ptr<IdentityMgtSystemConnector> connector = context->CreateTyxConnector("", "", "");
      code = connector->FetchCachedAccessToken(deviceToken, text);
    }
    status = static_cast<int>(ToVekStatusCode(code));
    if (status != 0) ErrorLine(status, "%s Error in fetching Cached Access Token", "TyxCachedAccessToken");
  }
  const std::string connectorStatus = "TYXConnectorStatus:" + std::to_string(code);
  VekLog(internal::kLogInfo, kTag, "", "%s - Cached access token fetch status: %s", "TyxCachedAccessToken",
         connectorStatus.c_str());
  return {Code(status), text};
}

// Works from the access token passed in and does not read the stored principal. An empty access
// token or target client id is refused with 5 before a connector is created; the other target
// values are passed on even when empty.
APIStatusResult<GetTyxContinueTokenApiResult> VekCommonLib::TyxContinueToken(const std::string& accessToken,
                                                                            const std::string& targetClientId,
                                                                            const std::string& targetRedirectUri,
                                                                            const std::string& targetScope,
                                                                            const std::string& targetResponseType,
                                                                            bool throttling) {
  int status = 0;
  std::string text;
  if (accessToken.empty() || targetClientId.empty()) {
    status = 5;
  } else {
    std::unique_ptr<IdentityMgtSystemConnector> connector =
        VekLibFactory::GetInstance()->CreateTyxConnector("", "", "");
    if (!connector) {
      status = 501;
    } else {
      connector->SetThrottlingEnabled(throttling);
      // The connector expects the scope before the redirect address, the reverse of this method's
      // own parameters. Both are strings, so the compiler would not notice a swap.
      const int code = connector->FetchContinueToken(accessToken, targetClientId, targetScope, targetRedirectUri,
                                                     targetResponseType, text);
      status = static_cast<int>(ToVekStatusCode(code));
      if (code != 0) ErrorLine(status, "%s Error in fetching Continue Token", "TyxContinueToken");
    }
  }
  APIStatusResult<GetTyxContinueTokenApiResult> result{Code(status), nullptr};
  // Only 0 and 324 come with a payload. For every other status it stays null, unlike the access
  // token operation.
  if (status == 0 || status == 324) result.result = std::make_shared<GetTyxContinueTokenApiResult>(text, "");
  Wipe(text);
  Returned("TyxContinueToken", status);
  return result;
}

// Success fills the payload, 218 leaves it null, and other read failures give an empty payload.
// The starting value, 503 with a null payload, remains when no manager could be created.
APIStatusResult<GetPrincipalApiResult> VekCommonLib::GetPrincipal() {
  APIStatusResult<GetPrincipalApiResult> result{Code(503), nullptr};
  std::unique_ptr<IUserPrincipalMgr> principals = VekLibFactory::GetInstance()->CreateUserPrincipalManager();
  if (principals) {
    int principalStatus = 0;
    auto principal = principals->GetUserPrincipal(principalStatus);
    const std::string deviceToken = principal ? principal->GetDeviceToken() : std::string();
    if (principalStatus == 0) {
      result.status = Code(0);
      // The ternary also protects principal: a non-empty device token can come only from a
      // non-null pointer, so the dereferences are reached just in that case.
      result.result = deviceToken.empty() ? std::make_shared<GetPrincipalApiResult>()
                                          : std::make_shared<GetPrincipalApiResult>(
                                                principal->GetIdentifierForTyxInteraction(), deviceToken,
                                                principal->GetUserId(), "");
    } else if (principalStatus == 6) {
      result.status = Code(218);
    } else {
      result.status = Code(PrincipalReadStatus(principalStatus));
      result.result = std::make_shared<GetPrincipalApiResult>();
    }
  }
  Returned("GetPrincipal", result.status.value());
  return result;
}

// Turns the response of a browser sign-in into a stored principal: check the address, extract the
// device token, move the sign-in generation, then save. The outcome is carried by the status
// alone, as the payload is built from an empty string on each path.
APIStatusResult<ProcessAuthResultApiResult> VekCommonLib::ProcessAuthorizationResult(const WorkflowResult& workflow) {
  int status = 0;
  auto payload = std::make_shared<ProcessAuthResultApiResult>(std::string());
  try {
    VekLibFactory* context = VekLibFactory::GetInstance();
    const internal::VekRuntimeConfig* runtime = context->GetRuntimeConfig();
    const std::string origin = runtime ? runtime->GetRedirectOrigin() : std::string();
    const std::string& response = workflow.GetResponse();
    std::string deviceToken;
    // The comparison applies when an origin is configured. Testing for empty first also keeps
    // IsAtRedirectOrigin from calling back() on an empty string. A response elsewhere and one that
    // does not parse both give 236.
    if (!origin.empty() && !IsAtRedirectOrigin(response, origin)) {
      status = 236;
    } else if (internal::HttpUtils::ParseAuthorizationResponse(response, deviceToken) != 0) {
      status = 236;
    } else {
      {
        // A new sign-in: a profile request still out for the earlier principal keeps nothing. The
        // generation moves before the new principal is stored: a request that reads the new principal
        // notes the new generation and keeps its answer, one that read the earlier principal finds it
        // replaced when it commits. (The save itself is not under the lock: it asks the identity
        // service for an access token.)
        std::lock_guard<std::mutex> lock(signInLock_);
        // The lock covers just this increment and is released before the save.
        ++signInGeneration_;
      }
      // Remains 501 if no manager is created. The manager's own results are small numbers such as
      // 3 or 12, so the two cannot be confused below.
      int saveStatus = 501;
      {
        std::unique_ptr<IUserPrincipalMgr> principals = context->CreateUserPrincipalManager();
        if (principals) {
          const std::string identifier = context->GetIdentifierForTyxInteraction(true);
          saveStatus = principals->SaveUserPrincipal(deviceToken, identifier);
        }
      }
      // The token is not needed once the save returns, whether or not that succeeded.
      Wipe(deviceToken);
      if (std::unique_ptr<StorageManager> storage = context->CreateStorageManager(1)) {
        std::string guid;
        TextUtils::ToUtf8(context->GetOSUserGuid(), guid);
        // The result is not examined and does not influence the status. HandleTokenInvalidation
        // removes this guid again at sign-out.
        storage->SaveOSUserGuid(guid, internal::StorageContext{});
      }
      // Without a principal manager nothing was stored: the twin operations' 501.
      status = saveStatus == 501 ? 501 : PrincipalSaveStatus(saveStatus);
    }
  } catch (const std::exception& e) {
    // Exceptions end as 501 and do not reach the caller. An increment made before the exception
    // stands, so requests from before it still cannot commit.
    VekLog(internal::kLogError, kTag, "", "Exception thrown in %s, %s", "ProcessAuthorizationResult", e.what());
    status = 501;
  } catch (...) {
    status = 501;
  }
  Returned("ProcessAuthorizationResult", status);
  return {Code(status), payload};
}

// Removes what belongs to the signed-out user: principal, profile, connector caches, OS user guid
// and in-memory values. Results of the individual steps are not examined, so one failure does not
// stop the rest, and true is returned in any case. signInLock_ is held throughout, so no commit
// can run halfway through the cleanup, and a caller already holding it would deadlock.
bool VekCommonLib::HandleTokenInvalidation() {
  VekLog(internal::kLogInfo, kTag, "", "%s: invoked", "HandleTokenInvalidation");
  // A profile request still out for the signed-out principal keeps nothing and sets no principal.
  std::lock_guard<std::mutex> lock(signInLock_);
  // Moved before anything is deleted, so a commit waiting for the lock finds its generation
  // outdated once it gets in.
  ++signInGeneration_;
  VekLibFactory* context = VekLibFactory::GetInstance();
  std::unique_ptr<IUserPrincipalMgr> principals = context->CreateUserPrincipalManager();
  std::unique_ptr<IdentityMgtSystemConnector> connector = context->CreateTyxConnector("", "", "");
  std::unique_ptr<StorageManager> storage = context->CreateStorageManager(1);
  if (principals) {
    // This also sends the user's sign-out to the command helper if the record could be read and
    // deleted.
    principals->DeleteUserPrincipal();
    // The profile kept for the signed-out user goes with its principal: it is nobody else's.
    principals->RemoveUserProfileInfo();
  }
  if (connector) connector->ClearCaches();
  if (storage) storage->RemoveOSUserGuid();
  context->GetInMemoryStorage()->Flush();
  // The next user to sign in gets a principal with an identifier of its own.
  context->ForgetIdentifierForTyxInteraction();
  return true;
}

// A caller notes this number before it starts a request and hands it to CommitInSignInGeneration
// when the answer arrives.
uint64_t VekCommonLib::SignInGeneration() {
  std::lock_guard<std::mutex> lock(signInLock_);
  return signInGeneration_;
}

// Runs commit only if no sign-in or sign-out has happened since the generation was noted. A
// request that noted 4 and returns after a sign-out made it 5 gets false, and commit is not
// called. False can also be commit's own answer. The lock is held while commit runs, so commit
// must not call SignInGeneration, HandleTokenInvalidation or ProcessAuthorizationResult, which
// take the same mutex and would deadlock.
bool VekCommonLib::CommitInSignInGeneration(uint64_t generation, const std::function<bool()>& commit) {
  std::lock_guard<std::mutex> lock(signInLock_);
  return generation == signInGeneration_ && commit();
}

std::error_code VekCommonLib::SetProxyCredentials(const std::string& user, const std::string& password,
                                                  bool persist) {
  VekLibFactory* context = VekLibFactory::GetInstance();
  // 1 stands for no storage manager and is logged as such; SetProxyStorageStatus turns it into
  // 503.
  int storageStatus = 1;
  if (std::unique_ptr<StorageManager> storage = context->CreateStorageManager(1)) {
    storageStatus = storage->SaveProxyCredentials(user, password, persist);
  }
  // Credentials meant to last also go to the helper, regardless of how the storage step went. The
  // returned status reflects storage alone: a failed conversion is logged and changes nothing
  // else.
  if (persist) {
    std::string userText, passwordText;
    // Both conversions must succeed, so the helper does not receive one half of the pair.
    if (TextUtils::FromUtf8(user, userText) && TextUtils::FromUtf8(password, passwordText)) {
      // The helper receives the pair in its job document, never on its command line.
      context->GetVekUCommands()->SetProxyCredentials(userText, passwordText);
    } else {
      VekLog(internal::kLogError, kTag, "", "%s: the helper was not started: the credentials could not be converted",
             "SetProxyCredentials");
    }
    // Outside the if, because the password may have been converted even when the branch was not
    // taken.
    Wipe(passwordText);
  }
  const int status = SetProxyStorageStatus(storageStatus);
  const std::string storageText = "SecureStorageStatus:" + std::to_string(storageStatus);
  const std::string statusText = "VekStatusCode:" + std::to_string(status);
  // Logs the two status numbers and neither the user name nor the password.
  VekLog(internal::kLogInfo, kTag, "", "%s - returned with : %s & %s", "SetProxyCredentials", storageText.c_str(),
         statusText.c_str());
  return Code(status);
}

// Returns a payload only with status 0. A storage failure gives the mapped status, and text that
// cannot be converted gives 502, both with a null payload.
APIStatusResult<GetProxyCredentialsApiResult> VekCommonLib::GetProxyCredentials() {
  APIStatusResult<GetProxyCredentialsApiResult> result{Code(503), nullptr};
  int storageStatus = 1;
  std::string user, password;
  if (std::unique_ptr<StorageManager> storage = VekLibFactory::GetInstance()->CreateStorageManager(1)) {
    storageStatus = storage->GetProxyCredentials(user, password);
  }
  if (storageStatus == 0) {
    // Set to success ahead of the conversion; the two failure branches below replace it with 502.
    result.status = Code(0);
    std::string userText, passwordText;
    try {
      if (TextUtils::FromUtf8(user, userText) && TextUtils::FromUtf8(password, passwordText)) {
        result.result = std::make_shared<GetProxyCredentialsApiResult>(userText, passwordText);
      } else {
        result.status = Code(502);
      }
    } catch (...) {
      result.status = Code(502);
      // Drops a payload that may already have been assigned, so 502 is not paired with
      // credentials.
      result.result.reset();
    }
    Wipe(passwordText);
  } else {
    result.status = Code(GetProxyStorageStatus(storageStatus));
  }
  // Covers the storage failure path too, where the read may have filled the password in part.
  Wipe(password);
  const std::string storageText = "SecureStorageStatus:" + std::to_string(storageStatus);
  const std::string statusText = "VekStatusCode:" + std::to_string(result.status.value());
  VekLog(internal::kLogInfo, kTag, "", "%s - returned with : %s & %s", "GetProxyCredentials", storageText.c_str(),
         statusText.c_str());
  return result;
}

}  // namespace zubro::vek
