// The analytics manager's operations behind the plain functions of bootstrap/AnalyticsServices.h,
// and the operations themselves as far as this build has them: nothing is sent.
#include "analytics/AnalyticsManager.h"
#include "bootstrap/AnalyticsServices.h"

void AnalyticsManager::setProxyAuthentication(const std::string&, const std::string&) {}

void AnalyticsManager::registerStateEvent(int32_t stateId, int32_t position, int32_t eventId) {
  stateEvents_[{stateId, position}] = eventId;
}

bool AnalyticsManager::sendStateTransitionEvent(int32_t stateId, int32_t position) {
  const auto event = stateEvents_.find({stateId, position});
  if (event == stateEvents_.end()) return false;
  return sendEvent(event->second);
}

bool AnalyticsManager::sendEvent(int32_t) { return false; }
void AnalyticsManager::sendErrorEvent(int32_t, const std::string&, const std::string&, const std::string&,
                                      const std::string&, bool) {}
void AnalyticsManager::sendEventWithProgress(int32_t, const std::string&) {}
void AnalyticsManager::sendConsentEvent(int32_t, const std::string&) {}
void AnalyticsManager::sendInstallOptionsEvent(int32_t) {}
void AnalyticsManager::sendSuiteInstallStatusEvent(int32_t) {}
void AnalyticsManager::addCommonProperty(const std::string&, const std::string&, const std::string&) {}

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
bool analyticsSendStateTransitionEvent(AnalyticsManager* manager, int32_t stateId, int32_t position) {
  return manager != nullptr && manager->sendStateTransitionEvent(stateId, position);
}
bool analyticsSendEvent(AnalyticsManager* manager, int32_t eventId) {
  return manager != nullptr && manager->sendEvent(eventId);
}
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
void analyticsAddCommonProperty(AnalyticsManager* manager, const std::string& eventServiceName,
                                const std::string& ingestName, const std::string& value) {
  if (manager != nullptr) manager->addCommonProperty(eventServiceName, ingestName, value);
}
void analyticsShutDown(AnalyticsManager* manager) {
  if (manager != nullptr) manager->shutDown();
}
