#pragma once
// AnalyticsManager: the events of a front-process run. Created by the application context with the
// run's mode, logger, settings and metadata; this build records and sends nothing.
#include <cstdint>

class ConfigXml;
class ESDMetaData;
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

 private:
  int32_t mode_;
  kivo::Logger* logger_;
  ConfigXml* configXml_;
  ESDMetaData* metadata_;
  void* profile_;
};
