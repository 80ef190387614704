/*
 * Keeps one session's settings as strings set at construction and hands them out through const
 * getters; there are no setters. The two service hosts, the ingest URL, the User-Agent text and
 * the redirect origin have no constructor parameter of their own. Getters return references into
 * the object, so a caller that may outlive it must copy what it needs.
 */
#pragma once
// The library's configuration for one configured session: client values (completed with the
// deployment's defaults), application identity, service addresses and the User-Agent text.
#include <memory>
#include <string>

#include "signin/services/ZubroEndpointConfig.h"

namespace zubro::vek::internal {

class VekRuntimeConfig {
 public:
  static constexpr const char* kLibraryVersion = "1.27.0.12";

  // Nine string parameters stand in a row, so two swapped arguments still compile. Ownership of
  // `endpoints` passes to this object.
  VekRuntimeConfig(const std::string& clientId, const std::string& clientSecret, const std::string& scope,
                   const std::string& appId, const std::string& appVersion, const std::string& appExtraText,
                   const std::string& libVersion, const std::string& osName, const std::string& osVersion,
                   int environment, std::unique_ptr<IZubroEndpointConfig> endpoints = nullptr);

  const std::string& GetWorkflowServiceHost() const { return workflowServiceHost_; }
  const std::string& GetTyxHost() const { return tyxHost_; }
  const std::string& GetClientId() const { return clientId_; }
  // Never logged.
  const std::string& GetClientSecret() const { return clientSecret_; }
  const std::string& GetScope() const { return scope_; }
  const std::string& GetAppId() const { return appId_; }
  const std::string& GetAppVersion() const { return appVersion_; }
  const std::string& GetAppExtraText() const { return appExtraText_; }
  const std::string& GetLibVersion() const { return libVersion_; }
  const std::string& GetOSName() const { return osName_; }
  const std::string& GetOSVersion() const { return osVersion_; }
  const std::string& GetIngestUrl() const { return ingestUrl_; }
  int GetEnvironment() const { return environment_; }
  // A borrowed pointer: endpoints_ keeps ownership, so it must not be deleted or kept beyond this
  // configuration.
  const IZubroEndpointConfig* GetEndpointConfig() const { return endpoints_.get(); }
  const std::string& GetUserAgent() const { return userAgent_; }
  const std::string& GetRedirectOrigin() const { return redirectOrigin_; }

 private:
  std::string workflowServiceHost_, tyxHost_, clientId_, clientSecret_, scope_, appId_, appVersion_,
      appExtraText_, libVersion_, osName_, osVersion_, ingestUrl_;
  int environment_;
  // The unique_ptr member rules out copying; a configuration can be moved or passed by reference.
  std::unique_ptr<IZubroEndpointConfig> endpoints_;
  std::string userAgent_;
  std::string redirectOrigin_;
};

}  // namespace zubro::vek::internal
