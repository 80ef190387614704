// The service groups of kivo_services, asked in this order. The package servers answer any file
// under the root, so they stay last.
#include "Services.h"

namespace kivo::services {

const std::vector<ServiceGroup>& ServiceGroups() {
  static const std::vector<ServiceGroup> groups = {
      {"analytics", &HandleAnalyticsServices},
      {"features", &HandleFeatureServices},
      {"applications", &HandleApplicationServices},
      {"identity", &HandleIdentityServices},
      {"delegation", &HandleDelegationServices},
      {"signin", &HandleSignInPages},
      {"workflow", &HandleWorkflowServices},
      {"logcollection", &HandleLogCollectionServices},
      {"package", &HandlePackageServices},
  };
  return groups;
}

}  // namespace kivo::services
