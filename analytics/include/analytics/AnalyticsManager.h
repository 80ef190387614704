#pragma once
// AnalyticsManager: the events of a front-process run. Created by the application context with the
// run's mode, logger, settings and metadata; this build sends nothing. The workflow and the user
// interface reach it through the plain functions of bootstrap/AnalyticsServices.h.
#include <cstdint>
#include <map>
#include <string>
#include <utility>

class ConfigXml;
class ESDMetaData;
class IUserProfileWrapper;
namespace kivo {
class Logger;
}

class AnalyticsManager {
 public:
  AnalyticsManager(int32_t mode, kivo::Logger* logger, ConfigXml* configXml, ESDMetaData* metadata,
                   void* profile);
  // Releases the manager's own state only; sends nothing.
  ~AnalyticsManager() = default;
  AnalyticsManager(const AnalyticsManager&) = delete;
  AnalyticsManager& operator=(const AnalyticsManager&) = delete;

  int32_t mode() const { return mode_; }

  void setUserProfile(IUserProfileWrapper* profile) { userProfile_ = profile; }
  void setEnabled(bool enabled) { enabled_ = enabled; }
  void setProxyAuthentication(const std::string& user, const std::string& password);
  // Remembers the event of entering (position 0) or leaving (position 1) a state.
  void registerStateEvent(int32_t stateId, int32_t position, int32_t eventId);
  // The send operations create no event in this build and answer false.
  bool sendStateTransitionEvent(int32_t stateId, int32_t position);
  bool sendEvent(int32_t eventId);
  void sendErrorEvent(int32_t eventId, const std::string& progress, const std::string& errorType,
                      const std::string& errorCode, const std::string& errorDescription, bool retryable);
  void sendEventWithProgress(int32_t eventId, const std::string& progress);
  void sendConsentEvent(int32_t eventId, const std::string& consentButtonLabel);
  void sendInstallOptionsEvent(int32_t eventId);
  void sendSuiteInstallStatusEvent(int32_t eventId);
  void addCommonProperty(const std::string& eventServiceName, const std::string& ingestName,
                         const std::string& value);
  void shutDown() {}

 private:
  int32_t mode_;
  kivo::Logger* logger_;
  ConfigXml* configXml_;
  ESDMetaData* metadata_;
  void* profile_;
  IUserProfileWrapper* userProfile_ = nullptr;
  bool enabled_ = true;
  std::map<std::pair<int32_t, int32_t>, int32_t> stateEvents_;  // (state, position) -> event id
};
