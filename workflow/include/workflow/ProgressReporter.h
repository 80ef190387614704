#pragma once
// ProgressReporter: turns the raw progress reports of one run (product install percentages from the
// helper process, desktop-manager install percentages, the package download percentages of mode 6)
// into the one progress line the user interface shows, posted as "updateProgress" to target 0: an
// overall percentage that never goes back, a time-left range in minutes that never grows, the
// product being worked on and its own percentage. In desktop-manager-only mode it also reports the
// start and end of the product download to analytics.
//
// update is called from the pipe listener thread, the workflow thread and the package download
// thread, so it holds a lock for its whole run (the message it posts included).
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>

class AnalyticsManager;
class ESDMetaData;
class MessageGateway;

class ProgressReporter {
 public:
  // Whole seconds since the epoch.
  using Clock = std::function<int64_t()>;

  // A null clock reads the system time.
  ProgressReporter(int32_t mode, MessageGateway* gateway, AnalyticsManager* analytics, ESDMetaData* metaData,
                   Clock clock = nullptr);
  ProgressReporter(const ProgressReporter&) = delete;
  ProgressReporter& operator=(const ProgressReporter&) = delete;

  // Exactly one of the two percentages is meaningful; the other is -1 (both -1: no product progress
  // yet). `messageData` is the data of the message that carried the report, empty when a state
  // calls directly.
  void update(int32_t productPercent, int32_t znbPercent, const std::string& messageData);

 private:
  void reportDownloadEvents(const std::string& messageData);

  int32_t mode;
  AnalyticsManager* analytics;  // not owned
  MessageGateway* gateway;      // not owned
  ESDMetaData* metaData;        // not owned
  int64_t startTime = 0;
  int32_t minutesLeftMin = 10000;
  int32_t minutesLeftMax = 10002;
  float znbWeight = 0.3f;
  bool znbFirstPhase = true;
  int32_t lastDownloadPercent = -1;
  int32_t maxProgress = 0;
  Clock clock;
  std::mutex lock;
};
