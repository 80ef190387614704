#include "analytics/AnalyticsManager.h"

#include "bootstrap/NeighbourFactories.h"

AnalyticsManager::AnalyticsManager(int32_t mode, kivo::Logger* logger, ConfigXml* configXml,
                                   ESDMetaData* metadata, void* profile)
    : mode_(mode), logger_(logger), configXml_(configXml), metadata_(metadata), profile_(profile) {}

AnalyticsManager* createAnalyticsManager(int32_t mode, kivo::Logger* logger, ConfigXml* configXml,
                                         ESDMetaData* metadata, void* profile) {
  return new AnalyticsManager(mode, logger, configXml, metadata, profile);
}

void deleteAnalyticsManager(AnalyticsManager* manager) { delete manager; }
