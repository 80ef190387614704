// Identity operations of the library facade. Until the identity implementation lands, every operation
// answers the facade's failure for its kind ("Not Configured" before SetConfig, else an unavailable
// component) so that callers can already be built against it.
#include "signin/services/VekAppLib.h"
#include "signin/services/VekLibFactory.h"
#include "signin/services/VekStatusCode.h"

namespace zubro::vek {

namespace {
std::error_code Code(int value) { return {value, GetVekStatusCodeCategory()}; }
}  // namespace

APIStatusResult<GetVekProfileResult> VekAppLib::GetCachedVekProfile() {
  const int status = IsConfigured() ? 501 : 13;
  return {Code(status), std::make_shared<GetVekProfileResult>(Code(status))};
}

APIStatusResult<internal::GetVekProfileResultInternal> VekAppLib::GetLatestVekProfile(
    std::unique_ptr<WorkflowResult>, const int&, const internal::GetProfileType&) {
  const int status = IsConfigured() ? 501 : 13;
  return {Code(status), std::make_shared<internal::GetVekProfileResultInternal>(
                            9, std::make_shared<GetVekProfileResult>(Code(status)))};
}

APIStatusResult<GetTyxAccessTokenApiResult> VekAppLib::TyxAccessToken(bool, bool) {
  return {Code(IsConfigured() ? 501 : 2), nullptr};
}

std::pair<std::error_code, std::string> VekAppLib::TyxCachedAccessToken() {
  return {Code(IsConfigured() ? 503 : 2), std::string()};
}

APIStatusResult<GetTyxContinueTokenApiResult> VekAppLib::TyxContinueToken(const std::string&, const std::string&,
                                                                          const std::string&, const std::string&,
                                                                          const std::string&, bool) {
  return {Code(IsConfigured() ? 501 : 2), nullptr};
}

APIStatusResult<GetPrincipalApiResult> VekAppLib::GetPrincipal() { return {Code(IsConfigured() ? 503 : 2), nullptr}; }

APIStatusResult<ProcessAuthResultApiResult> VekAppLib::ProcessAuthorizationResult(const WorkflowResult&) {
  return {Code(IsConfigured() ? 501 : 2), std::make_shared<ProcessAuthResultApiResult>(std::string())};
}

std::error_code VekAppLib::SetProxyCredentials(const std::string&, const std::string&, bool) { return Code(503); }

APIStatusResult<GetProxyCredentialsApiResult> VekAppLib::GetProxyCredentials() { return {Code(503), nullptr}; }

bool VekAppLib::HandleTokenInvalidation() { return true; }

internal::InMemoryStorage* VekAppLib::GetInMemoryStorage() {
  return internal::VekLibFactory::GetInstance()->GetInMemoryStorage();
}

void VekAppLib::NotifyLocalSignout() { internal::VekLibFactory::GetInstance()->NotifyLocalSignout(); }

}  // namespace zubro::vek
