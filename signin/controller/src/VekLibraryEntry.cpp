/*
 * Passes the controller's calls on to the library singleton behind VekAppLib::GetInstance(). The
 * instance is looked up again on each call, so no pointer to it is kept here between calls.
 * Arguments, status codes and results go through unchanged, which leaves checking and error
 * handling to the two sides of this layer. ReInit and CancelAllRequests differ in that they call
 * static functions and do not go through GetInstance().
 */
#include "signin/controller/VekLibraryEntry.h"

#include "signin/foundation/http/HttpRequest.h"

namespace zubro::vekcontroller {

using zubro::vek::VekAppLib;
namespace vek = zubro::vek;

vek::APIStatusResult<vek::internal::SetConfigResultInternal> VekLibraryEntry::SetConfig(
    const vek::VekAppLibConfig& config) {
  return VekAppLib::GetInstance()->SetConfig(config);
}

std::error_code VekLibraryEntry::SetAppRuntimeConfig(const vek::VekAppRuntimeConfig& config) {
  return VekAppLib::GetInstance()->SetAppRuntimeConfig(config);
}

// A static call on the class: nothing here has to be refreshed afterwards, because the other
// methods ask for the instance each time.
bool VekLibraryEntry::ReInit() { return VekAppLib::ReInit(); }

vek::internal::InMemoryStorage* VekLibraryEntry::GetInMemoryStorage() {
  return VekAppLib::GetInstance()->GetInMemoryStorage();
}

void VekLibraryEntry::NotifyLocalSignout() { VekAppLib::GetInstance()->NotifyLocalSignout(); }

bool VekLibraryEntry::HandleTokenInvalidation() { return VekAppLib::GetInstance()->HandleTokenInvalidation(); }

vek::APIStatusResult<vek::GetVekProfileResult> VekLibraryEntry::GetCachedVekProfile() {
  return VekAppLib::GetInstance()->GetCachedVekProfile();
}

// The caller gives up the workflow result: it arrives by value as a unique_ptr and is moved on, so
// the caller's pointer is null after the call.
vek::APIStatusResult<vek::internal::GetVekProfileResultInternal> VekLibraryEntry::GetLatestVekProfile(
    std::unique_ptr<vek::WorkflowResult> workflowResult, const int& sequenceFlag,
    const vek::internal::GetProfileType& type) {
  return VekAppLib::GetInstance()->GetLatestVekProfile(std::move(workflowResult), sequenceFlag, type);
}

vek::APIStatusResult<vek::GetPrincipalApiResult> VekLibraryEntry::GetPrincipal() {
  return VekAppLib::GetInstance()->GetPrincipal();
}

vek::APIStatusResult<vek::ProcessAuthResultApiResult> VekLibraryEntry::ProcessAuthorizationResult(
    const vek::WorkflowResult& result) {
  return VekAppLib::GetInstance()->ProcessAuthorizationResult(result);
}

std::error_code VekLibraryEntry::SetProxyCredentials(const std::string& user, const std::string& password,
                                                     bool persist) {
  return VekAppLib::GetInstance()->SetProxyCredentials(user, password, persist);
}

vek::APIStatusResult<vek::GetProxyCredentialsApiResult> VekLibraryEntry::GetProxyCredentials() {
  return VekAppLib::GetInstance()->GetProxyCredentials();
}

vek::APIStatusResult<vek::GetTyxAccessTokenApiResult> VekLibraryEntry::TyxAccessToken(bool forceFetch,
                                                                                     bool throttling) {
  // Two adjacent bools, force first and throttling second; a swapped pair would still compile.
  return VekAppLib::GetInstance()->TyxAccessToken(forceFetch, throttling);
}

std::pair<std::error_code, std::string> VekLibraryEntry::TyxCachedAccessToken() {
  return VekAppLib::GetInstance()->TyxCachedAccessToken();
}

vek::APIStatusResult<vek::GetTyxContinueTokenApiResult> VekLibraryEntry::TyxContinueToken(
    const std::string& accessToken, const std::string& targetClientId, const std::string& targetRedirectUri,
    const std::string& targetScope, const std::string& targetResponseType, bool throttling) {
  // Five strings in a row: the order must match the library's parameters, as the compiler cannot
  // notice an exchange.
  return VekAppLib::GetInstance()->TyxContinueToken(accessToken, targetClientId, targetRedirectUri, targetScope,
                                                    targetResponseType, throttling);
}

void VekLibraryEntry::CancelAllRequests() { vek::internal::HttpRequest::CancelAllRequests(); }

void VekLibraryEntry::UploadLogFile() {}

}  // namespace zubro::vekcontroller
