// The analytics functions of bootstrap/AnalyticsServices.h for programs with the recording double.
#include "support/RecordingAnalytics.h"

#include <string>

#include "bootstrap/AnalyticsServices.h"

using wftest::RecordingAnalytics;

namespace {
// Valid only for a pointer that came from RecordingAnalytics::manager(), since it is simply cast
// back. The functions below test for null before they use the result.
RecordingAnalytics* Recorder(AnalyticsManager* manager) { return RecordingAnalytics::from(manager); }
std::string N(int32_t value) { return std::to_string(value); }
}  // namespace

void analyticsSetUserProfile(AnalyticsManager* manager, IUserProfileWrapper* profile) {
  if (manager == nullptr) return;
  // Kept as a field because the line "profile" does not tell which one was passed. The last call
  // wins, and the recorder does not own the object.
  Recorder(manager)->profile = profile;
  Recorder(manager)->record("profile");
}
void analyticsSetEnabled(AnalyticsManager* manager, bool enabled) {
  if (manager == nullptr) return;
  Recorder(manager)->enabled = enabled;
  Recorder(manager)->record(std::string("enabled ") + (enabled ? "1" : "0"));
}
// The two strings are dropped, so a test can see that the call was made but not with which values.
void analyticsSetProxyAuthentication(AnalyticsManager* manager, const std::string&, const std::string&) {
  if (manager != nullptr) Recorder(manager)->record("proxy");
}
void analyticsRegisterStateEvent(AnalyticsManager* manager, int32_t stateId, int32_t position, int32_t eventId) {
  // State 5, position 1 and event 20 are kept as "register 5 1 20".
  if (manager != nullptr) Recorder(manager)->record("register " + N(stateId) + " " + N(position) + " " + N(eventId));
}
bool analyticsSendStateTransitionEvent(AnalyticsManager* manager, int32_t stateId, int32_t position) {
  if (manager == nullptr) return false;
  // Position 1 is written as leaving and any other value as entering, so state 7 with position 1
  // gives "leave 7". RecordingAnalytics::transitions() picks lines by these two words, so both
  // places must change together.
  Recorder(manager)->record((position == 1 ? "leave " : "enter ") + N(stateId));
  // The line is recorded before the scripted answer is given, so an attempt shows up even when
  // sendResult is false.
  return Recorder(manager)->sendResult;
}
bool analyticsSendEvent(AnalyticsManager* manager, int32_t eventId) {
  if (manager == nullptr) return false;
  Recorder(manager)->record("event " + N(eventId));
  return Recorder(manager)->sendResult;
}
void analyticsSendErrorEvent(AnalyticsManager* manager, int32_t eventId, const std::string&, const std::string& errorType,
                             const std::string& errorCode, const std::string&, bool retryable) {
  // The two unnamed strings are left out of the line; the flag at the end is written as 1 or 0.
  if (manager != nullptr) Recorder(manager)->record("error " + N(eventId) + " " + errorType + " " + errorCode + " " + (retryable ? "1" : "0"));
}
void analyticsSendEventWithProgress(AnalyticsManager* manager, int32_t eventId, const std::string& progress) {
  if (manager != nullptr) Recorder(manager)->record("progress " + N(eventId) + " " + progress);
}
void analyticsSendConsentEvent(AnalyticsManager* manager, int32_t eventId, const std::string& label) {
  if (manager != nullptr) Recorder(manager)->record("consent " + N(eventId) + " " + label);
}
void analyticsSendInstallOptionsEvent(AnalyticsManager* manager, int32_t eventId) {
  if (manager != nullptr) Recorder(manager)->record("options " + N(eventId));
}
void analyticsSendSuiteInstallStatusEvent(AnalyticsManager* manager, int32_t eventId) {
  if (manager != nullptr) Recorder(manager)->record("suite " + N(eventId));
}
void analyticsAddCommonProperty(AnalyticsManager* manager, const std::string& eventServiceName,
                                const std::string& ingestName, const std::string& value) {
  // The parts are joined by spaces without quoting, so a value with spaces cannot be split back
  // reliably; compare whole lines.
  if (manager != nullptr) Recorder(manager)->record("common " + eventServiceName + " " + ingestName + " " + value);
}
void analyticsShutDown(AnalyticsManager* manager) {
  // Only leaves a line; the recorder stays usable and can be read after the shutdown.
  if (manager != nullptr) Recorder(manager)->record("shutdown");
}
