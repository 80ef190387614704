/*
 * Chooses service addresses by a numeric environment and works out which environment applies. The
 * constructor builds one table per service from the deployment settings, and the getters look up
 * the stored environment in them. DiscoverEnvironment reads a name from several places in turn,
 * and NormalizeEnvironment maps other codes onto the keys that the tables have.
 */
#include "signin/services/ZubroEndpointConfig.h"

#include <algorithm>
#include <cctype>

#include "platform/DeploymentConfig.h"
#include "signin/foundation/platform/FileLocations.h"
#include "signin/foundation/platform/PlatformUtils.h"

namespace zubro::vek::internal {

ZubroEndpointConfig::ZubroEndpointConfig() : ZubroEndpointConfig(kEnvProduction) {}

// The code is stored unchanged, so a caller with a code such as 3 has to normalise it first or the
// getters return empty strings.
ZubroEndpointConfig::ZubroEndpointConfig(int environment) : environment_(environment) {
  using D = DeploymentConfig;
  // The settings hold host names; every table has the keys 1, 2 and 5 only.
  auto base = [](const char* key) { return "https://" + D::Get(key); };
  // The settings are read here once; a later change to them does not reach an existing object.
  workflowHosts_ = {{1, base(D::kVekWorkflowHostDevelopment)},
                    {2, base(D::kVekWorkflowHostStage)},
                    {5, base(D::kVekWorkflowHostProduction)}};
  logCollectionHosts_ = {{1, base(D::kVekLogCollectionHostDevelopment)},
                         {2, base(D::kVekLogCollectionHostStage)},
                         {5, base(D::kVekLogCollectionHostProduction)}};
  const std::string tyxStage = base(D::kVekTyxHostStage);
  // Development has no entry of its own for this service or for ingest: codes 1 and 2 both give
  // the stage address.
  tyxHosts_ = {{1, tyxStage}, {2, tyxStage}, {5, base(D::kVekTyxHostProduction)}};
  const std::string ingestStage = base(D::kVekIngestUrlStage) + "/ingest";
  ingestUrls_ = {{1, ingestStage}, {2, ingestStage}, {5, base(D::kVekIngestUrlProduction) + "/ingest"}};
}

// An unknown environment gives an empty string and not a default host, so callers should check for
// it.
std::string ZubroEndpointConfig::Lookup(const std::map<int, std::string>& table, int environment) {
  auto it = table.find(environment);
  return it == table.end() ? std::string() : it->second;
}

std::string ZubroEndpointConfig::GetWorkflowServiceHost() const { return Lookup(workflowHosts_, environment_); }
std::string ZubroEndpointConfig::GetLogCollectionHost() const { return Lookup(logCollectionHosts_, environment_); }
std::string ZubroEndpointConfig::GetTyxHost() const { return Lookup(tyxHosts_, environment_); }
std::string ZubroEndpointConfig::GetIngestUrl() const { return Lookup(ingestUrls_, environment_); }
std::string ZubroEndpointConfig::GetLogCollectionPath() const {
  return "/" + DeploymentConfig::Get(DeploymentConfig::kVekLogCollectionServiceName) + "/v1";
}

namespace {

// Returns false, leaving environment untouched, only for text that is empty or all spaces. Other
// text yields an environment, with production for unknown names.
bool ParseEnvironment(std::string text, int& environment) {
  const size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) return false;
  // For " qa " the first and last non-spaces are at 1 and 2, so 2 - 1 + 1 = 2 characters are kept,
  // and "QA" then selects development. Only spaces are trimmed, not tabs.
  text = text.substr(first, text.find_last_not_of(' ') - first + 1);
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  if (text == "DEV" || text == "QA") {
    environment = kEnvDevelopment;
  } else if (text == "STAGE" || text == "STG" || text == "PPD") {
    environment = kEnvStage;
  } else {
    environment = kEnvProduction;
  }
  return true;
}

}  // namespace

// The first source with a non-blank value wins: environment variable, temporary file, then support
// file. An unknown name there still ends the search, with production. If false is returned,
// environment keeps its earlier value.
bool DiscoverEnvironment(int& environment) {
  std::string text;
  if (PlatformUtils::GetEnvironmentVariable("VEK_ENVIRONMENT", text) && ParseEnvironment(text, environment)) {
    return true;
  }
  text.clear();
  if (PlatformUtils::ReadTmpFileFirstLine("VEK_ENVIRONMENT", text) && ParseEnvironment(text, environment)) {
    return true;
  }
  text.clear();
  if (FileLocations::ReadFirstLineOfSupportFile("VEK_ENVIRONMENT", text) && ParseEnvironment(text, environment)) {
    return true;
  }
  return false;
}

// Folds 3 into 1 and 4 into 2; everything else, including 0 and negative codes, becomes 5, so the
// result is always a key of the tables.
int NormalizeEnvironment(int code) {
  switch (code) {
    case 1: return 1;
    case 2: return 2;
    case 3: return 1;
    case 4: return 2;
    default: return 5;
  }
}

}  // namespace zubro::vek::internal
