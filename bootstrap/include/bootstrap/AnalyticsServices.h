#pragma once
// What the workflow and the user interface ask of the AnalyticsManager, reached through plain
// functions that the analytics subsystem (target `analytics`) defines, as the application context's
// factory functions are (NeighbourFactories.h). Callers hold the manager as an opaque pointer and
// never link analytics; the installer executable does. Every function does nothing (false) for a
// null manager.
//
// Event ids: 0 start of the run, 1 sign-in started, 2 sign-in complete, 3 and 5 desktop-manager
// installation started and ended, 4 desktop-manager error, 6 and 7 product download started and
// ended, 8 and 9 product installation or update started and ended, 10 end of the run, 11 product
// error, 12 cancel, 13 check for update started, 14 update available, 15 no update available,
// 16 install options, 17 consent given, 18 consent already accepted, 19 no event.
#include <cstdint>
#include <string>

class AnalyticsManager;
class IUserProfileWrapper;

// The profile whose user fields and access token the events carry.
void analyticsSetUserProfile(AnalyticsManager* manager, IUserProfileWrapper* profile);
// False: no event is created or sent from then on.
void analyticsSetEnabled(AnalyticsManager* manager, bool enabled);
// Proxy credentials for both event senders.
void analyticsSetProxyAuthentication(AnalyticsManager* manager, const std::string& user,
                                     const std::string& password);
// Remembers the event for entering (position 0) or leaving (position 1) the state.
void analyticsRegisterStateEvent(AnalyticsManager* manager, int32_t stateId, int32_t position, int32_t eventId);
// Sends the remembered event; false when none is registered or the id has no event in this mode.
bool analyticsSendStateTransitionEvent(AnalyticsManager* manager, int32_t stateId, int32_t position);
// Creates and sends one event; false when disabled or the id has no event in this mode.
bool analyticsSendEvent(AnalyticsManager* manager, int32_t eventId);
// Adds the error fields, and the progress as the event's value, then sends.
void analyticsSendErrorEvent(AnalyticsManager* manager, int32_t eventId, const std::string& progress,
                             const std::string& errorType, const std::string& errorCode,
                             const std::string& errorDescription, bool retryable);
// Sends the event with "event.value" set to the progress text.
void analyticsSendEventWithProgress(AnalyticsManager* manager, int32_t eventId, const std::string& progress);
// Adds the consent button's label, then sends (17 consent given, 18 already given).
void analyticsSendConsentEvent(AnalyticsManager* manager, int32_t eventId, const std::string& consentButtonLabel);
// Adds the selected suite products, install location and language, then sends (16).
void analyticsSendInstallOptionsEvent(AnalyticsManager* manager, int32_t eventId);
// Adds the suite products' status lists and counts, then sends (10).
void analyticsSendSuiteInstallStatusEvent(AnalyticsManager* manager, int32_t eventId);
// A property set on every later event.
void analyticsAddCommonProperty(AnalyticsManager* manager, const std::string& eventServiceName,
                                const std::string& ingestName, const std::string& value);
// Stops both event senders; called when the run ends.
void analyticsShutDown(AnalyticsManager* manager);
