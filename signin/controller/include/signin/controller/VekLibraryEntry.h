#pragma once
// The one seam through which the sign-in controller reaches the library facade: each operation takes
// the facade instance and forwards one call, adding nothing. The operations are virtual so that tests
// can give the controller a scripted entry in place of the library.
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "signin/services/APIStatusResult.h"
#include "signin/services/VekAppLib.h"
#include "signin/services/WorkflowEntity.h"

namespace zubro::vek::internal {
class InMemoryStorage;
}

namespace zubro::vekcontroller {

class VekLibraryEntry {
 public:
  VekLibraryEntry() = default;
  virtual ~VekLibraryEntry() = default;

  virtual zubro::vek::APIStatusResult<zubro::vek::internal::SetConfigResultInternal> SetConfig(
      const zubro::vek::VekAppLibConfig& config);
  virtual std::error_code SetAppRuntimeConfig(const zubro::vek::VekAppRuntimeConfig& config);
  virtual bool ReInit();
  virtual zubro::vek::internal::InMemoryStorage* GetInMemoryStorage();
  virtual void NotifyLocalSignout();
  virtual bool HandleTokenInvalidation();
  virtual zubro::vek::APIStatusResult<zubro::vek::GetVekProfileResult> GetCachedVekProfile();
  // Takes the workflow result over; it is gone after the call unless the facade kept it.
  virtual zubro::vek::APIStatusResult<zubro::vek::internal::GetVekProfileResultInternal> GetLatestVekProfile(
      std::unique_ptr<zubro::vek::WorkflowResult> workflowResult, const int& sequenceFlag,
      const zubro::vek::internal::GetProfileType& type);
  virtual zubro::vek::APIStatusResult<zubro::vek::GetPrincipalApiResult> GetPrincipal();
  virtual zubro::vek::APIStatusResult<zubro::vek::ProcessAuthResultApiResult> ProcessAuthorizationResult(
      const zubro::vek::WorkflowResult& result);
  virtual std::error_code SetProxyCredentials(const std::string& user, const std::string& password, bool persist);
  virtual zubro::vek::APIStatusResult<zubro::vek::GetProxyCredentialsApiResult> GetProxyCredentials();
  virtual zubro::vek::APIStatusResult<zubro::vek::GetTyxAccessTokenApiResult> TyxAccessToken(bool forceFetch,
                                                                                              bool throttling);
  virtual std::pair<std::error_code, std::string> TyxCachedAccessToken();
  virtual zubro::vek::APIStatusResult<zubro::vek::GetTyxContinueTokenApiResult> TyxContinueToken(
      const std::string& accessToken, const std::string& targetClientId, const std::string& targetRedirectUri,
      const std::string& targetScope, const std::string& targetResponseType, bool throttling);
  // HttpRequest::CancelAllRequests.
  virtual void CancelAllRequests();
  // The log upload's entry point; filled in with the log upload.
  virtual void UploadLogFile();
};

}  // namespace zubro::vekcontroller
