// Identity operations of the library facade: the configured-flag guard, the two profile operations
// over the profile provider, and one status line per call; the rest is done by VekCommonLib.
#include <memory>

#include "signin/services/VekAppLib.h"
#include "signin/services/VekLibFactory.h"
#include "signin/services/VekStatusCode.h"

namespace zubro::vek {

using internal::VekLibFactory;

namespace {

// Puts a plain number into the library's status category, which supplies the message text that
// gets logged. The number is not checked against a list.
std::error_code Code(int value) { return {value, GetVekStatusCodeCategory()}; }

void Status(const char* operation, const std::error_code& status) {
  VekCommonLib::LogStatus(VekAppLib::kName, operation, status);
}

}  // namespace

// Status 13 means not configured, 501 no provider and 207 no cached answer; otherwise the
// provider's own status is passed on. The payload is set in each case, so callers can read it
// without a null check.
APIStatusResult<GetVekProfileResult> VekAppLib::GetCachedVekProfile() {
  int status = 13;
  std::shared_ptr<GetVekProfileResult> payload;
  if (IsConfigured()) {
    std::unique_ptr<VekProfileProvider> provider = VekLibFactory::GetInstance()->CreateProfileProvider();
    if (!provider) {
      status = 501;
    } else if (std::optional<VekProfileAnswer> answer = provider->GetCachedProfile()) {
      status = answer->status;
      // The status goes into both the payload and the outer result, and the two have to agree.
      payload = std::make_shared<GetVekProfileResult>(answer->workflow, answer->profile, Code(status));
    } else {
      status = 207;
    }
  }
  // Reached without a payload on each path that got no answer; the substitute carries just the
  // status.
  if (!payload) payload = std::make_shared<GetVekProfileResult>(Code(status));
  APIStatusResult<GetVekProfileResult> result{Code(status), payload};
  Status("GetCachedVekProfile", result.status);
  return result;
}

// Takes ownership of workflowResult, which is gone after the call whatever the outcome. It follows
// GetCachedVekProfile, except that a missing answer gives 503 instead of 207 and the payload is
// wrapped with a response type.
APIStatusResult<internal::GetVekProfileResultInternal> VekAppLib::GetLatestVekProfile(
    std::unique_ptr<WorkflowResult> workflowResult, const int& sequenceFlag, const internal::GetProfileType& type) {
  int status = 13;
  std::shared_ptr<internal::GetVekProfileResultInternal> payload;
  if (IsConfigured()) {
    std::unique_ptr<VekProfileProvider> provider = VekLibFactory::GetInstance()->CreateProfileProvider();
    if (!provider) {
      status = 501;
    } else if (std::optional<VekProfileAnswer> answer =
                   provider->GetLatestProfile(std::move(workflowResult), sequenceFlag, type)) {
      status = answer->status;
      payload = std::make_shared<internal::GetVekProfileResultInternal>(
          answer->responseType, std::make_shared<GetVekProfileResult>(answer->workflow, answer->profile, Code(status)));
    } else {
      status = 503;
    }
  }
  // After the move above this pointer is already null. On the paths that did not reach the
  // provider, it frees the unused object here.
  workflowResult.reset();
  if (!payload) {
    // With no answer there is no response type to pass on, so 9 is used.
    payload = std::make_shared<internal::GetVekProfileResultInternal>(
        9, std::make_shared<GetVekProfileResult>(Code(status)));
  }
  APIStatusResult<internal::GetVekProfileResultInternal> result{Code(status), payload};
  Status("GetLatestVekProfile", result.status);
  return result;
}

// The token operations report 2 with a null payload when the library is not configured, unlike the
// profile operations, which use 13 and fill the payload.
APIStatusResult<GetTyxAccessTokenApiResult> VekAppLib::TyxAccessToken(bool forceFetch, bool throttling) {
  APIStatusResult<GetTyxAccessTokenApiResult> result{Code(2), nullptr};
  if (IsConfigured()) result = VekLibFactory::GetCommonLib()->TyxAccessToken(forceFetch, throttling);
  Status("TyxAccessToken", result.status);
  return result;
}

// Returns the pair directly and writes no status line here; VekCommonLib logs the outcome of the
// fetch itself.
std::pair<std::error_code, std::string> VekAppLib::TyxCachedAccessToken() {
  if (!IsConfigured()) return {Code(2), std::string()};
  return VekLibFactory::GetCommonLib()->TyxCachedAccessToken();
}

// The payload can be null after configuration too: VekCommonLib fills it just for statuses 0 and
// 324.
APIStatusResult<GetTyxContinueTokenApiResult> VekAppLib::TyxContinueToken(const std::string& accessToken,
                                                                          const std::string& targetClientId,
                                                                          const std::string& targetRedirectUri,
                                                                          const std::string& targetScope,
                                                                          const std::string& targetResponseType,
                                                                          bool throttling) {
  APIStatusResult<GetTyxContinueTokenApiResult> result{Code(2), nullptr};
  if (IsConfigured()) {
    result = VekLibFactory::GetCommonLib()->TyxContinueToken(accessToken, targetClientId, targetRedirectUri,
                                                             targetScope, targetResponseType, throttling);
  }
  Status("TyxContinueToken", result.status);
  return result;
}

// Test the payload for null before use: it is missing when the library is not configured and also
// when no principal is stored (218).
APIStatusResult<GetPrincipalApiResult> VekAppLib::GetPrincipal() {
  APIStatusResult<GetPrincipalApiResult> result{Code(2), nullptr};
  if (IsConfigured()) result = VekLibFactory::GetCommonLib()->GetPrincipal();
  Status("GetPrincipal", result.status);
  return result;
}

// The configured check matters here because the response is compared with the redirect origin held
// in the runtime configuration.
APIStatusResult<ProcessAuthResultApiResult> VekAppLib::ProcessAuthorizationResult(const WorkflowResult& workflow) {
  APIStatusResult<ProcessAuthResultApiResult> result{Code(2), nullptr};
  if (IsConfigured()) result = VekLibFactory::GetCommonLib()->ProcessAuthorizationResult(workflow);
  Status("ProcessAuthorizationResult", result.status);
  return result;
}

// The proxy operations skip the configured check, so credentials can be set or read before
// SetConfig. They add no status line either, as VekCommonLib logs one for each.
std::error_code VekAppLib::SetProxyCredentials(const std::string& user, const std::string& password, bool persist) {
  return VekLibFactory::GetCommonLib()->SetProxyCredentials(user, password, persist);
}

APIStatusResult<GetProxyCredentialsApiResult> VekAppLib::GetProxyCredentials() {
  return VekLibFactory::GetCommonLib()->GetProxyCredentials();
}

// Signs out locally whether or not the facade is configured.
bool VekAppLib::HandleTokenInvalidation() { return VekLibFactory::GetCommonLib()->HandleTokenInvalidation(); }

// The contents do not outlast a local sign-out: HandleTokenInvalidation flushes this storage.
internal::InMemoryStorage* VekAppLib::GetInMemoryStorage() {
  return internal::VekLibFactory::GetInstance()->GetInMemoryStorage();
}

void VekAppLib::NotifyLocalSignout() { internal::VekLibFactory::GetInstance()->NotifyLocalSignout(); }

}  // namespace zubro::vek
