/*
 * Holds a fixed set of mocked workflow results, built once during static initialisation and handed
 * out by const reference. Callers share the same objects, so one that needs a variation must
 * change a copy. Static initialisers in other source files must not rely on them, because the
 * order between files is unspecified.
 */
#include "signin/controller/MockedWorkflows.h"

namespace zubro::vekcontroller {

namespace {

// The id fills the first two constructor arguments, so both always agree.
zubro::vek::WorkflowResult Make(const char* id, const char* response) {
  zubro::vek::WorkflowResult result(id, id, "1", "MOCKED_WORKFLOW", response);
  result.SetAuthTerminationUrl("");
  result.SetDeviceTokenInvalidationCheckRequired(false);
  return result;
}

const zubro::vek::WorkflowResult kDeviceTokenAdded =
    Make("device_token_added", "vek_lib://workflow_result?error_code=device_token_added");
// The response ends in an open invalidated_user parameter, so the constant itself names no user.
const zubro::vek::WorkflowResult kDeviceTokenInvalidated = Make(
    "device_token_invalidated", "vek_lib://workflow_result?error_code=device_token_invalidated&invalidated_user=");
const zubro::vek::WorkflowResult kSignoutUserWithoutConfirmation =
    Make("signout_user_without_confirmation", "vek_lib://workflow_result?trigger_code=workflow_module_signout_action");
const zubro::vek::WorkflowResult kSignoutUser =
    Make("signout_user", "vek_lib://workflow_result?trigger_code=signout_menu_click");
const zubro::vek::WorkflowResult kSigninUser =
    Make("signin_user", "vek_lib://workflow_result?trigger_code=signin_menu_click");

}  // namespace

const zubro::vek::WorkflowResult& MockedWorkflows::DeviceTokenAdded() { return kDeviceTokenAdded; }
const zubro::vek::WorkflowResult& MockedWorkflows::DeviceTokenInvalidated() { return kDeviceTokenInvalidated; }
const zubro::vek::WorkflowResult& MockedWorkflows::SignoutUserWithoutConfirmation() {
  return kSignoutUserWithoutConfirmation;
}
const zubro::vek::WorkflowResult& MockedWorkflows::SignoutUser() { return kSignoutUser; }
const zubro::vek::WorkflowResult& MockedWorkflows::SigninUser() { return kSigninUser; }

}  // namespace zubro::vekcontroller
