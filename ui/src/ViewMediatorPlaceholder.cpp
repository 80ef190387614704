/*
 * Tells the user that there is no interface, sets an exit code and asks the workflow to cancel.
 * The run returns without waiting for an answer, and messages that arrive are only logged.
 */
#include "ui/ViewMediatorPlaceholder.h"

#include <cstdio>

#include "bootstrap/LogSink.h"
#include "bootstrap/MessageGateway.h"

namespace {
constexpr const char* kComponent = "ViewMediatorPlaceholder";
constexpr const char* kNoInterface =
    "This build of the installer has no user interface yet. Run it with --silent=1.";
}

ViewMediatorPlaceholder::ViewMediatorPlaceholder(MessageGateway* gateway, ConfigXml* config, int32_t mode,
                               AnalyticsManager* analytics, ESDMetaData* metaData)
    : ViewMediatorBase(gateway, config, mode, analytics, metaData) {}

void ViewMediatorPlaceholder::run() {
  gLogSinkFnPtr(kivo::LOG_WARN, gLogSubDomain, kComponent, "", "", "%s", kNoInterface);
  std::fprintf(stdout, "%s\n", kNoInterface);
  std::fflush(stdout);
  // Set before cancelClicked is posted, so the code is in place when the workflow reacts.
  exitCode = kNoInterfaceExitCode;
  // Without a page the user can only leave: the workflow quits.
  if (gateway != nullptr) gateway->postMessage(MessageGateway::kTargetWorkflow, "cancelClicked", "");
}

// Logs the name alone, since the data can carry proxy credentials.
void ViewMediatorPlaceholder::handleGatewayMessage(const std::string& name, const std::string& /*data*/) {
  gLogSinkFnPtr(kivo::LOG_INFO, gLogSubDomain, kComponent, "", "", "Message '%s' is not handled.",
                name.c_str());
}
