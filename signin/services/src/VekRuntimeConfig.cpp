#include "signin/services/VekRuntimeConfig.h"

#include <sys/time.h>

#include <cstdio>
#include <ctime>

#include "platform/DeploymentConfig.h"

namespace zubro::vek::internal {

std::string CurrentTimeISO8601() {
  timeval now {};
  ::gettimeofday(&now, nullptr);
  struct tm local {};
  const time_t seconds = now.tv_sec;
  ::localtime_r(&seconds, &local);
  char zone[16];
  std::strftime(zone, sizeof zone, "%z", &local);
  char text[96];
  std::snprintf(text, sizeof text, "%d-%02d-%02dT%02d:%02d:%02d.%03d%s", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(now.tv_usec / 1000),
                zone);
  return text;
}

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
  if (!endpoints_) endpoints_ = std::make_unique<ZubroEndpointConfig>(environment_);
  // Defaults exist for environments 1 to 5; a partly given triple is replaced as a whole.
  if ((clientId_.empty() || clientSecret_.empty() || scope_.empty()) && environment_ >= 1 && environment_ <= 5) {
    clientId_ = DeploymentConfig::Get(DeploymentConfig::kVekDefaultClientId);
    clientSecret_ = DeploymentConfig::Get(DeploymentConfig::kVekDefaultClientSecret);
    scope_ = "openid,ZubroID";
  }
  workflowServiceHost_ = endpoints_->GetWorkflowServiceHost();
  tyxHost_ = endpoints_->GetTyxHost();
  ingestUrl_ = endpoints_->GetIngestUrl();
  userAgent_ = "Vek Client/" + libVersion_ + " (" + osName_ + "/" + osVersion_ + ") [" + CurrentTimeISO8601() + "]";
}

}  // namespace zubro::vek::internal
