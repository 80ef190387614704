#pragma once
// AnalyticsManager: the installer's usage events. For every report it creates one ZAD event and one
// ingest event, fills both with the run's facts (each service under its own property names), adds
// the report's own facts and queues both with the two senders (analytics/EventServices.h), whose
// worker threads send them. One object per front process, created by the application context with
// the run's mode, logger, settings and metadata; the workflow attaches the profile, registers and
// reports the state events; the workflow and the user interface make the other reports, through the
// plain functions of bootstrap/AnalyticsServices.h.
//
// Every report is made under one lock, so reports of the workflow and the main thread never
// interleave. Reports return false when disabled, after shutDown, for an id without a ZAD event
// code in the mode, when an event cannot be created, or when neither sender queued its event.
#include <cstdint>
#include <map>
#include <mutex>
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
  // Fixed facts of the installer's events.
  static constexpr const char* kClientAppName = "FWESD_client";
  static constexpr const char* kClientAppVersion = "5.6.0.788";
  static constexpr const char* kETSPrefix = "FWESD";
  static constexpr const char* kEventSubCode = "NULL_SUB_CODE";
  static constexpr const char* kIngestProject = "fwbs";
  static constexpr const char* kIngestType = "pellura";
  static constexpr const char* kFallbackSessionId = "{ERITUKRX-S0SG-2E60-H9T6-64NR43R82869}";
  static constexpr int kSendModeAsync = 2;
  static constexpr int kETSEnvironment = 7;     // production
  static constexpr int kIngestEnvironment = 2;  // production

  // `profile` is an IUserProfileWrapper* or null.
  AnalyticsManager(int32_t mode, kivo::Logger* logger, ConfigXml* configXml, ESDMetaData* metadata,
                   void* profile);
  // Releases the tables only; the senders are shut down by shutDown.
  ~AnalyticsManager() = default;
  AnalyticsManager(const AnalyticsManager&) = delete;
  AnalyticsManager& operator=(const AnalyticsManager&) = delete;

  int32_t mode() const { return mode_; }
  const std::string& sessionGuid() const { return sessionGuid_; }

  void setUserProfile(IUserProfileWrapper* profile);
  void setEnabled(bool enabled);
  void setProxyAuthentication(const std::string& user, const std::string& password);
  // Remembers the event of entering (position 0) or leaving (position 1) a state.
  void registerStateEvent(int32_t stateId, int32_t position, int32_t eventId);
  bool sendStateTransitionEvent(int32_t stateId, int32_t position);
  bool sendEvent(int32_t eventId);
  bool sendErrorEvent(int32_t eventId, const std::string& progress, const std::string& errorType,
                      const std::string& errorCode, const std::string& errorDescription, bool retryable);
  bool sendEventWithProgress(int32_t eventId, const std::string& progress);
  bool sendConsentEvent(int32_t eventId, const std::string& consentButtonLabel);
  bool sendInstallOptionsEvent(int32_t eventId);
  bool sendSuiteInstallStatusEvent(int32_t eventId);
  // A property of every later event (an empty name leaves that service out).
  void addCommonProperty(const std::string& eventServiceName, const std::string& ingestName,
                         const std::string& value);
  // Sends everything queued and ends both senders; no report is sent afterwards.
  void shutDown();

  // The ZAD event code of an id in this mode ("" when it has none), and the ingest classification.
  std::string eventCode(int32_t eventId) const;
  std::string eventType(int32_t eventId) const;
  std::string eventSubtype(int32_t eventId) const;

  // The suite texts of the metadata's products (JSON, one line, line feed at the end).
  std::string selectedProductsText() const;
  // The product-status text and its counts: selected, success, failed, unattempted.
  std::string productStatusText(uint32_t counts[4]) const;

 private:
  bool createEvent(int32_t eventId);
  void setProperty(const std::string& etsName, const std::string& ingestName, const std::string& value);
  bool send();
  bool sendEventLocked(int32_t eventId);

  std::mutex reportLock_;  // one report at a time
  ConfigXml* configXml_;
  ESDMetaData* metadata_;
  IUserProfileWrapper* profile_;
  bool enabled_ = true;
  bool shutDown_ = false;
  std::string platform_ = "mac";
  std::string bitness_ = "64";
  std::string osVersion_;
  std::string sessionGuid_;
  std::string cpuName_;  // "source.device"; empty when the processor's name is unknown
  int32_t mode_;
  std::map<std::pair<int32_t, int32_t>, int32_t> stateEvents_;  // (state, position) -> event id
  std::map<int32_t, std::string> eventCodes_;
  std::map<int32_t, std::string> eventTypes_;
  std::map<int32_t, std::string> eventSubtypes_;
  std::map<std::string, std::string> commonEtsProperties_;
  std::map<std::string, std::string> commonIngestProperties_;
  const char* etsEvent_ = nullptr;
  const char* ingestEvent_ = nullptr;
  kivo::Logger* logger_;
  const char* clientHandle_ = nullptr;
  const char* apiKey_;  // the deployment's API key, kept for the life of the process
};
