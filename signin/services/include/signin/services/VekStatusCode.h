#pragma once
// The library's status codes, their error category and the conversions from the statuses of the
// identity-service connector and the workflow manager.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include "signin/services/APIStatusResult.h"

namespace zubro::vek {

enum class VekStatusCode : int {
  Success = 0,
  NotConfigured = 2,
  AlreadyConfigured = 3,
  InvalidParam = 5,
  InvalidUrl = 101,
  NetworkError = 102,
  ProxyAuthenticationRequired = 103,
  UnauthorisedServerCall = 104,
  HttpRequestCancelled = 105,
  HttpRequestTimedOut = 106,
  HttpSslFailure = 108,
  ErrorFetchingAccessToken = 214,
  PrincipalStorageFailure = 219,
  ErrorFetchingWorkflow = 232,
  StorageAccessDenied = 238,
  TyxTryLater = 324,
  ProfileDenied = 404,
  InternalError = 501,
  GenericFailure = 503,
  // Used without a text of their own ("Unhandled Error"): the profile operations of an unconfigured
  // library, and a profile answer without content.
  ProfileNotConfigured = 13,
  ProfileNoContent = 110,
};

class VekStatusCodeCategory : public std::error_category {
 public:
  const char* name() const noexcept override;
  std::string message(int value) const override;
};

const VekStatusCodeCategory& GetVekStatusCodeCategory();
std::error_code make_error_code(VekStatusCode code);
// Success is value 0 of this category only; a status of another category (a result's status before an
// operation set it) is no success.
bool IsVekSuccess(const std::error_code& status);
// The status text of a value ("Unhandled Error" when the table has none).
std::string VekStatusMessage(int value);

class WorkflowResult;

// The library's identity operations behind the facade. It holds no state: every call builds the
// principal manager, the identity connector and the storage manager it needs through the library
// context and releases them before it returns. One process-wide instance (GetInstance, also
// VekLibFactory::GetCommonLib).
class VekCommonLib {
 public:
  static constexpr const char* kName = "VekCommonLib";

  static VekCommonLib* GetInstance();

  static VekStatusCode ToVekStatusCode(int connectorStatus);
  static VekStatusCode WorkflowStatusToVekStatusCode(int workflowStatus);
  // A status of the principal store read for an access token or the principal, and saved for an
  // authorization result.
  static int PrincipalReadStatus(int principalStatus);
  static int PrincipalSaveStatus(int principalStatus);
  // A storage status of the proxy credentials as SetProxyCredentials and GetProxyCredentials report it.
  static int SetProxyStorageStatus(int storageStatus);
  static int GetProxyStorageStatus(int storageStatus);

  // Success: info "<operation> Status: <text>"; else an error line with the status as error id.
  static void LogStatus(const std::string& component, const std::string& operation, const std::error_code& status);

  APIStatusResult<GetTyxAccessTokenApiResult> TyxAccessToken(bool forceFetch, bool throttling);
  // Empty client values take the runtime configuration's.
  APIStatusResult<GetTyxAccessTokenApiResult> TyxAccessTokenInternal(const std::string& clientId,
                                                                     const std::string& clientSecret,
                                                                     const std::string& scope, bool forceFetch,
                                                                     bool throttling);
  std::pair<std::error_code, std::string> TyxCachedAccessToken();
  APIStatusResult<GetTyxContinueTokenApiResult> TyxContinueToken(const std::string& accessToken,
                                                                 const std::string& targetClientId,
                                                                 const std::string& targetRedirectUri,
                                                                 const std::string& targetScope,
                                                                 const std::string& targetResponseType,
                                                                 bool throttling);
  APIStatusResult<GetPrincipalApiResult> GetPrincipal();
  APIStatusResult<ProcessAuthResultApiResult> ProcessAuthorizationResult(const WorkflowResult& result);
  std::error_code SetProxyCredentials(const std::string& user, const std::string& password, bool persist);
  APIStatusResult<GetProxyCredentialsApiResult> GetProxyCredentials();
  // Local sign-out: the stored principal, the connector's caches, the OS user id item and the
  // session cache go. Always true.
  bool HandleTokenInvalidation();

  // Every sign-in stored and every local sign-out starts a new sign-in generation. Work that reads the
  // principal and then waits on the network notes the generation first, and keeps what it learned
  // only while the generation is still that one: then `commit` runs under the sign-in lock and its
  // result is returned; otherwise it does not run and the answer is false.
  uint64_t SignInGeneration();
  bool CommitInSignInGeneration(uint64_t generation, const std::function<bool()>& commit);

 private:
  VekCommonLib() = default;

  std::mutex signInLock_;  // held while the generation moves, a sign-out runs or a commit runs
  uint64_t signInGeneration_ = 0;
};

}  // namespace zubro::vek

namespace std {
template <>
struct is_error_code_enum<zubro::vek::VekStatusCode> : true_type {};
}  // namespace std
