#pragma once
// ProgressReporter: turns the raw progress reports of one run (product install percentages from the
// helper process, desktop-manager install percentages, the package download percentages of mode 6)
// into the one progress line the user interface shows, posted as "updateProgress" to target 0: an
// overall percentage that never goes back, a time-left range in minutes that never grows, the
// product being worked on and its own percentage. In desktop-manager-only mode it also reports the
// start and end of the product download to analytics.
//
// update is called from the pipe listener thread, the workflow thread, the package download thread
// and the UI loop (the page's skip). It works out the line under its lock, but posts it only after
// releasing the lock: posting to the user interface waits for the UI loop, and the UI loop itself
// may be waiting to report. Lines are posted in the order they were worked out: while one caller
// posts, the lines of others queue behind its own and that caller posts them too, so a caller never
// waits for another's post (a queue of more than kMaxPendingLines drops its oldest line: each line
// carries the whole progress, so a later one stands for it).
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

class AnalyticsManager;
class ESDMetaData;
class MessageGateway;

class ProgressReporter {
 public:
  static constexpr size_t kMaxPendingLines = 256;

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

  // A product's own percentage as its install engine reports it ("fwInstallProgress"): update
  // (productPercent, -1, messageData), except that the engine's 100 % does not complete the product.
  // Its install can still fail after it (in its last steps, at its record), and a failed install never
  // shows 100 %: such a report posts no line (its download events are still taken). The product's
  // completion reports its 100 % (update (100, -1)), so a run that succeeds still ends on 100 %.
  void reportEngineProgress(int32_t productPercent, const std::string& messageData);

 private:
  // The download events due for this report (mode 5); updates lastDownloadPercent.
  void downloadEvents(const std::string& messageData, bool& started, bool& ended);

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
  std::deque<std::string> pendingLines;  // worked out, not yet posted
  bool posting = false;                  // a caller is posting the pending lines
};
