#pragma once
// The sign-in library's public entry object: its configured flag, the configuration step that starts a
// library session, the application's run-time settings and the re-initialisation of the library.
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "signin/services/APIStatusResult.h"
#include "signin/services/WorkflowEntity.h"

namespace zubro::vek {

namespace internal {
class InMemoryStorage;

// What the controller asks of a latest-profile query: 0 a plain query, 1 a sign-in (or no principal
// known), 2 the refresh after an invalidated device token.
enum GetProfileType : int { kProfileQuery = 0, kProfileSignIn = 1, kProfileRefresh = 2 };
}  // namespace internal

// One answer of the profile provider: a status value (a VekStatusCode), the workflow JSON to show (empty
// when none), the profile and the response type (0..6, 9 for answers built after a failure).
struct VekProfileAnswer {
  int status = 0;
  std::string workflow;
  VekProfile profile;
  int responseType = 9;
};

// Produces the signed-in user's profile answers; the facade gets one from the library context per call.
class VekProfileProvider {
 public:
  virtual ~VekProfileProvider() = default;
  // The profile kept from earlier answers; nothing when none was kept.
  virtual std::optional<VekProfileAnswer> GetCachedProfile() = 0;
  // The current profile from the services; the workflow result of a finished sign-in page, if any, is
  // handed over. Nothing when no answer could be produced.
  virtual std::optional<VekProfileAnswer> GetLatestProfile(std::unique_ptr<WorkflowResult> workflowResult,
                                                           int sequenceFlag, internal::GetProfileType type) = 0;
};

class VekAppLib {
 public:
  static constexpr const char* kName = "VekAppLib";

  // The current object, created unconfigured on first use.
  static VekAppLib* GetInstance();
  // Replaces the current object by a fresh unconfigured one and shuts the library down; true when a
  // library context existed.
  static bool ReInit();

  // Starts a library session: session log header, environment choice, runtime configuration. A
  // second call answers 3 ("Already Configured") with run mode 0 and changes nothing.
  APIStatusResult<internal::SetConfigResultInternal> SetConfig(const VekAppLibConfig& config);
  // Always 0; may come before or after SetConfig, the last call wins.
  std::error_code SetAppRuntimeConfig(const VekAppRuntimeConfig& config);
  // The session header line, written to the library log named after the application.
  void InitializeSessionLogs(const std::string& appId, const std::string& appVersion);
  bool IsConfigured() const { return configured_.load(); }

  // ---- Identity operations ----
  APIStatusResult<GetVekProfileResult> GetCachedVekProfile();
  APIStatusResult<internal::GetVekProfileResultInternal> GetLatestVekProfile(
      std::unique_ptr<WorkflowResult> workflowResult, const int& sequenceFlag, const internal::GetProfileType& type);
  APIStatusResult<GetTyxAccessTokenApiResult> TyxAccessToken(bool forceFetch, bool throttling);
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
  bool HandleTokenInvalidation();
  internal::InMemoryStorage* GetInMemoryStorage();
  void NotifyLocalSignout();

 private:
  VekAppLib() = default;
  const char* name_ = kName;
  std::atomic<bool> configured_{false};
};

}  // namespace zubro::vek
