#pragma once
// The library's status codes, their error category and the conversions from the statuses of the
// identity-service connector and the workflow manager.
#include <string>
#include <system_error>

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

class VekCommonLib {
 public:
  static VekStatusCode ToVekStatusCode(int connectorStatus);
  static VekStatusCode WorkflowStatusToVekStatusCode(int workflowStatus);
};

}  // namespace zubro::vek

namespace std {
template <>
struct is_error_code_enum<zubro::vek::VekStatusCode> : true_type {};
}  // namespace std
