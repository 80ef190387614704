#pragma once
// The fixed workflow results that the controller hands to the sign-in library in place of a browser
// result. Built once, shared read-only for the whole run; a user that changes one works on a copy.
#include "signin/services/WorkflowEntity.h"

namespace zubro::vekcontroller {

struct MockedWorkflows {
  static const zubro::vek::WorkflowResult& DeviceTokenAdded();
  // The user adds the invalidated user's id to the end of a copy's response.
  static const zubro::vek::WorkflowResult& DeviceTokenInvalidated();
  static const zubro::vek::WorkflowResult& SignoutUserWithoutConfirmation();
  static const zubro::vek::WorkflowResult& SignoutUser();
  static const zubro::vek::WorkflowResult& SigninUser();
};

}  // namespace zubro::vekcontroller
