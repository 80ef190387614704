#pragma once
// The two event service clients, each a process-wide singleton reached through the flat functions
// of analytics/EventServices.h:
//   ETSManager     XML events to the ZAD event service, one per request, acknowledged by GUID;
//   IngestManager  JSON events to the ingest service, batched by API key, with an optional bearer
//                  token.
// Hosts come from the deployment configuration (keys below); the paths are fixed.
#include <mutex>
#include <string>
#include <vector>

#include "analytics/EventDispatch.h"

namespace AnalyticsFramework {


// Largest acknowledgement of the ZAD service that is parsed; a larger one counts as no acknowledgement.
inline constexpr size_t kMaxAcknowledgementBytes = 64 * 1024;

class ETSManager : public AnalyticsManager {
 public:
  ETSManager();
  ~ETSManager() override;

  // environment: 1 development, 2 and 3 QA (3 with "?env=qa2"), 4 to 6 stage (5 with
  // "?env=PR-Prod"), anything else production.
  int init(void* logger, int environment, const char* proxyUser, const char* proxyPassword);
  int createCAD(const char** outHandle, const char* name, const char* version, const char* prefix);
  int createEvent(const char** outHandle, const char* eventCode, const char* eventSubCode, const char* userGuid,
                  const char* eventReqActionCode, const char* userTID, const char* blob);
  int sendEvents(std::vector<AnalyticsData*> records) override;
  int shutDown();

  static ETSManager* getInstance();
  static void destroyInstance();
  // Whether a singleton exists now (tests).
  static bool hasInstance();

  const std::string& serverBase() const { return serverBase_; }
  const std::string& path() const { return path_; }
};

class IngestManager : public AnalyticsManager {
 public:
  IngestManager();
  ~IngestManager() override;

  // environment: 1 stage, anything else production.
  int init(void* logger, int environment, const char* proxyUser, const char* proxyPassword);
  int setAccessToken(const char* token);
  int createEvent(const char** outHandle, const char* project, const char* ingestType);
  int sendEvents(std::vector<AnalyticsData*> records) override;
  int shutDown();

  static IngestManager* getInstance();
  static void destroyInstance();
  static bool hasInstance();

  const std::string& serverBase() const { return serverBase_; }

 private:
  std::string accessToken();  // a copy taken under the lock

  std::mutex tokenLock_;
  std::string accessToken_;
  int environment_ = 0;
};

}  // namespace AnalyticsFramework
