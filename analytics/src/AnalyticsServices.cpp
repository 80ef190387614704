// The analytics manager's operations behind the plain functions of bootstrap/AnalyticsServices.h.
#include "analytics/AnalyticsManager.h"
#include "bootstrap/AnalyticsServices.h"

// Null stands for "no analytics" in all these functions: the call then does nothing, so callers
// need no test of their own.
void analyticsSetUserProfile(AnalyticsManager* manager, IUserProfileWrapper* profile) {
  if (manager != nullptr) manager->setUserProfile(profile);
}
void analyticsSetEnabled(AnalyticsManager* manager, bool enabled) {
  if (manager != nullptr) manager->setEnabled(enabled);
}
void analyticsSetProxyAuthentication(AnalyticsManager* manager, const std::string& user,
                                     const std::string& password) {
  if (manager != nullptr) manager->setProxyAuthentication(user, password);
}
void analyticsRegisterStateEvent(AnalyticsManager* manager, int32_t stateId, int32_t position, int32_t eventId) {
  if (manager != nullptr) manager->registerStateEvent(stateId, position, eventId);
}
// False for a null manager too, so the caller cannot tell it from an event that was not sent. The
// null test must stay on the left, as && then skips the call.
bool analyticsSendStateTransitionEvent(AnalyticsManager* manager, int32_t stateId, int32_t position) {
  return manager != nullptr && manager->sendStateTransitionEvent(stateId, position);
}
bool analyticsSendEvent(AnalyticsManager* manager, int32_t eventId) {
  return manager != nullptr && manager->sendEvent(eventId);
}
// Drops the result of the report: a caller of this function does not learn whether a sender took
// the event.
void analyticsSendErrorEvent(AnalyticsManager* manager, int32_t eventId, const std::string& progress,
                             const std::string& errorType, const std::string& errorCode,
                             const std::string& errorDescription, bool retryable) {
  if (manager != nullptr) {
    manager->sendErrorEvent(eventId, progress, errorType, errorCode, errorDescription, retryable);
  }
}
void analyticsSendEventWithProgress(AnalyticsManager* manager, int32_t eventId, const std::string& progress) {
  if (manager != nullptr) manager->sendEventWithProgress(eventId, progress);
}
void analyticsSendConsentEvent(AnalyticsManager* manager, int32_t eventId, const std::string& label) {
  if (manager != nullptr) manager->sendConsentEvent(eventId, label);
}
void analyticsSendInstallOptionsEvent(AnalyticsManager* manager, int32_t eventId) {
  if (manager != nullptr) manager->sendInstallOptionsEvent(eventId);
}
void analyticsSendSuiteInstallStatusEvent(AnalyticsManager* manager, int32_t eventId) {
  if (manager != nullptr) manager->sendSuiteInstallStatusEvent(eventId);
}
// Has to come before the events that should carry the property, as it is added when an event is
// created.
void analyticsAddCommonProperty(AnalyticsManager* manager, const std::string& eventServiceName,
                                const std::string& ingestName, const std::string& value) {
  if (manager != nullptr) manager->addCommonProperty(eventServiceName, ingestName, value);
}
// May wait until both senders have stopped. The manager still exists afterwards and refuses
// reports; freeing it is a separate call.
void analyticsShutDown(AnalyticsManager* manager) {
  if (manager != nullptr) manager->shutDown();
}
