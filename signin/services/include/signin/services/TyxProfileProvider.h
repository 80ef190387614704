#pragma once
// The profile provider of the library: profile answers from the stored principal, the identity
// service and the profile kept from earlier answers.
#include <memory>
#include <optional>
#include <string>

#include "signin/services/VekAppLib.h"

namespace zubro::vek::internal {

class TyxProfileProvider : public VekProfileProvider {
 public:
  static constexpr const char* kName = "TyxProfileProvider";
  static constexpr const char* kSignInWorkflowType = "EMBEDDED_BROWSER_AUTH_WORKFLOW";

  std::optional<VekProfileAnswer> GetCachedProfile() override;
  std::optional<VekProfileAnswer> GetLatestProfile(std::unique_ptr<WorkflowResult> workflowResult, int sequenceFlag,
                                                   GetProfileType type) override;

  // The sign-in page to show when nobody is signed in: the identity service's device authorisation
  // page, finished at the redirect origin. Empty when the library is not configured.
  static std::string SignInWorkflowJson();
  // The locale the application configured (en_US when none).
  static std::string CurrentLocale();
};

}  // namespace zubro::vek::internal
