/*
 * Builds the configuration of the library in one constructor: it completes missing client values,
 * reads the service addresses from the endpoint object and composes the user agent, all once.
 */
#include "signin/services/VekRuntimeConfig.h"

#include "platform/DeploymentConfig.h"
#include "signin/foundation/platform/SecureClock.h"

namespace zubro::vek::internal {

VekRuntimeConfig::VekRuntimeConfig(const std::string& clientId, const std::string& clientSecret,
                                   const std::string& scope, const std::string& appId,
                                   const std::string& appVersion, const std::string& appExtraText,
                                   const std::string& libVersion, const std::string& osName,
                                   const std::string& osVersion, int environment,
                                   std::unique_ptr<IZubroEndpointConfig> endpoints)
    : clientId_(clientId),
      clientSecret_(clientSecret),
      scope_(scope),
      appId_(appId),
      appVersion_(appVersion),
      appExtraText_(appExtraText),
      libVersion_(libVersion),
      osName_(osName),
      osVersion_(osVersion),
      environment_(environment),
      endpoints_(std::move(endpoints)) {
  redirectOrigin_ = DeploymentConfig::Get(DeploymentConfig::kVekRedirectOrigin);
  // A null argument means the standard endpoints of the environment. This must come before the
  // host reads below, which dereference the pointer.
  if (!endpoints_) endpoints_ = std::make_unique<ZubroEndpointConfig>(environment_);
  // Defaults exist for environments 1 to 5; a partly given triple is replaced as a whole.
  if ((clientId_.empty() || clientSecret_.empty() || scope_.empty()) && environment_ >= 1 && environment_ <= 5) {
    // With environment 2, a given client id and an empty secret, all three values become the
    // defaults, so an id is never paired with a foreign secret. With environment 0 the values stay
    // as given, even if empty.
    clientId_ = DeploymentConfig::Get(DeploymentConfig::kVekDefaultClientId);
    clientSecret_ = DeploymentConfig::Get(DeploymentConfig::kVekDefaultClientSecret);
    scope_ = "openid,ZubroID";
  }
  workflowServiceHost_ = endpoints_->GetWorkflowServiceHost();
  tyxHost_ = endpoints_->GetTyxHost();
  ingestUrl_ = endpoints_->GetIngestUrl();
  std::string now;
  SecureClock::GetCurrentTimeISO8601(now);
  // The time is that of construction and does not advance with later requests.
  userAgent_ = "Vek Client/" + libVersion_ + " (" + osName_ + "/" + osVersion_ + ") [" + now + "]";
}

}  // namespace zubro::vek::internal
