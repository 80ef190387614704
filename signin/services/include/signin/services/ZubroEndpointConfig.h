/*
 * Answers where a service lives and which path an operation has, as two separate strings that the
 * caller joins. Hosts and the ingest URL depend on the environment number held by the object,
 * while the operation paths written out here are the same in every environment. Callers can work
 * against the abstract interface, which is also the type VekRuntimeConfig owns.
 */
#pragma once
// Base addresses of the maker's services per environment, and the fixed paths of their operations.
// The addresses are deployment values (DeploymentConfig).
#include <map>
#include <string>

namespace zubro::vek::internal {

// Unscoped, so a value passes directly as the int that the constructor and the address tables
// take.
enum VekEnvironment { kEnvDevelopment = 1, kEnvStage = 2, kEnvQA = 3, kEnvPreProduction = 4, kEnvProduction = 5, kEnvDiscover = 6 };

// Purely abstract, so another set of addresses can be given to VekRuntimeConfig in place of the
// tables below.
class IZubroEndpointConfig {
 public:
  virtual std::string GetWorkflowServiceHost() const = 0;
  virtual std::string GetLogCollectionHost() const = 0;
  virtual std::string GetLogCollectionPath() const = 0;
  virtual std::string GetPostAuthWorkflowPath() const = 0;
  virtual std::string GetManageAccountWorkflowPath() const = 0;
  virtual std::string GetAlternateUserWorkflowPath() const = 0;
  virtual std::string GetErrorNotificationWorkflowPath() const = 0;
  virtual std::string GetAdhocWorkflowPath() const = 0;
  virtual std::string GetTyxHost() const = 0;
  virtual std::string GetTyxTokenPath() const = 0;
  virtual std::string GetTyxProfilePath() const = 0;
  virtual std::string GetTyxInvalidateTokenPath() const = 0;
  virtual std::string GetTyxJumpTokenPath() const = 0;
  virtual std::string GetTyxAuthorizePath() const = 0;
  virtual std::string GetTyxLogoutPath() const = 0;
  virtual std::string GetIngestUrl() const = 0;
  // Needed because VekRuntimeConfig destroys the object through a pointer to this base class.
  virtual ~IZubroEndpointConfig() = default;
};

class ZubroEndpointConfig : public IZubroEndpointConfig {
 public:
  ZubroEndpointConfig();
  // Explicit, so a bare environment number is not silently turned into a configuration.
  explicit ZubroEndpointConfig(int environment);

  std::string GetWorkflowServiceHost() const override;
  std::string GetLogCollectionHost() const override;
  std::string GetLogCollectionPath() const override;
  // Begins with a slash, as do the other paths here; code that joins it to a host must not add
  // another.
  std::string GetPostAuthWorkflowPath() const override { return "/v1/workflow/post_auth"; }
  std::string GetManageAccountWorkflowPath() const override { return "/v1/workflow/manage_account"; }
  std::string GetAlternateUserWorkflowPath() const override { return "/v1/workflow/auth/alternate_user"; }
  std::string GetErrorNotificationWorkflowPath() const override { return "/v1/workflow/error_notification"; }
  std::string GetAdhocWorkflowPath() const override { return "/workflow/adhoc/v1"; }
  std::string GetTyxHost() const override;
  std::string GetTyxTokenPath() const override { return "/tyx/token/v1"; }
  std::string GetTyxProfilePath() const override { return "/tyx/profile/v1"; }
  std::string GetTyxInvalidateTokenPath() const override { return "/tyx/invalidate_token/v1"; }
  std::string GetTyxJumpTokenPath() const override { return "/tyx/jumptoken/v1"; }
  std::string GetTyxAuthorizePath() const override { return "/tyx/authorize/v1"; }
  std::string GetTyxLogoutPath() const override { return "/tyx/logout/v1"; }
  std::string GetIngestUrl() const override;
  // Not part of the interface: callers holding an IZubroEndpointConfig cannot ask for the
  // environment.
  int GetEnvironment() const { return environment_; }

 private:
  // The table is const, which rules out operator[]; a search for an unlisted number cannot add an
  // entry.
  static std::string Lookup(const std::map<int, std::string>& table, int environment);
  int environment_;
  // Four tables with the environment number as key; a new environment needs its entry in each of
  // them.
  std::map<int, std::string> workflowHosts_;
  std::map<int, std::string> logCollectionHosts_;
  std::map<int, std::string> tyxHosts_;
  std::map<int, std::string> ingestUrls_;
};

// The environment named by VEK_ENVIRONMENT, the first line of "/tmp/VEK_ENVIRONMENT", or that of the
// maker's support file "VEK_ENVIRONMENT": DEV/QA 1, STAGE/STG/PPD 2, anything else 5. False, with the
// argument unchanged, when no source names one.
bool DiscoverEnvironment(int& environment);
// 1, 2, 3, 4, 5 -> 1, 2, 1, 2, 5; anything else 5.
int NormalizeEnvironment(int code);

}  // namespace zubro::vek::internal
