// The controller's side of sign-in and sign-out made by other applications, and its log upload thread.
// Neither the flag-file watcher nor the log upload is attached yet: these hooks keep their places in the
// lifecycle and do nothing.
#include "signin/controller/VekController.h"

namespace zubro::vekcontroller {

void VekController::CreateSSOHandler() {}

void VekController::StartSSOWatching() {}

void VekController::StopSSOHandler() {}

void VekController::HandleSSOEvent(zubro::vek::internal::AuthCheckTrigger) {}

void VekController::HandleTriggeredStateChange() {}

void VekController::RecurringLogPosting() {}

}  // namespace zubro::vekcontroller
