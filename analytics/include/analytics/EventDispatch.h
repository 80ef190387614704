#pragma once
// The dispatch core shared by the two event service clients: AnalyticsFramework::AnalyticsManager
// keeps the events created and not yet sent (keyed by the address of their handle), adds
// parameters, sends now or queues for its worker, and makes the HTTPS POST of both services.
// AsynchEventProcessor is the worker: one thread per client, one event per send, or with
// batchEvents every queued event of one client handle in one send.
//
// Result codes: 0 success, -1 send or queue failure, -2 parameter not added or no GUID, -3 null
// argument, -5 time-out, -6 XML not built, -7 unknown event handle, -8 unknown client handle,
// -9 proxy authentication required.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "analytics/AnalyticsEvent.h"

namespace KivoUtils {
class HTTPConnector;
}

namespace AnalyticsFramework {

class AnalyticsManager;

class AsynchEventProcessor {
 public:
  enum : int { kStopRequested = 3, kRunning = 4, kFinished = 5 };

  explicit AsynchEventProcessor(AnalyticsManager* manager);
  // Stops the worker (stop()).
  ~AsynchEventProcessor();
  AsynchEventProcessor(const AsynchEventProcessor&) = delete;
  AsynchEventProcessor& operator=(const AsynchEventProcessor&) = delete;

  bool setLogger(void* logger);
  // Queues the record (not owned). False for a null record or one without event, or when the
  // thread is not running.
  bool addEvent(AnalyticsData* record);
  // Sends what is still queued, then ends the thread; records added afterwards are refused. The
  // sending at stop has one overall limit (kStopDrainLimit from the call): each send then waits at
  // most the time left, and once the limit has passed or one send has timed out, the records still
  // queued are dropped unsent and a send still in flight is cancelled. A thread that never started
  // is not waited for. Later calls do nothing.
  void stop();

  // The overall time stop() gives the sends of the records still queued.
  static constexpr std::chrono::seconds kStopDrainLimit{10};

  // For tests: runs in addEvent after the record's checks and before the record is queued.
  static void SetBeforeQueueHookForTesting(std::function<void()> hook);
  // For tests: another limit of the sending at stop; zero restores kStopDrainLimit.
  static void SetStopDrainLimitForTesting(std::chrono::milliseconds limit);

  // The processor whose worker thread calls this, or null on any other thread.
  static AsynchEventProcessor* CurrentWorker();
  // False while running. Once stop() was called: true, with the time left for the sending at stop
  // in `left` (zero or less when the limit has passed or a send has timed out).
  bool drainTimeLeft(std::chrono::milliseconds& left);
  // A send of the worker timed out: once stopping, nothing more is sent.
  void noteSendTimedOut();
  // The connector of the worker's request in flight (null when none), cancelled by stop() at its limit.
  void setSending(KivoUtils::HTTPConnector* connector);

  int state() const { return state_.load(); }
  size_t queued();

 private:
  void run();

  std::atomic<int> state_{kRunning};
  void* logger_ = nullptr;
  std::mutex queueLock_;
  std::deque<AnalyticsData*> queue_;
  std::condition_variable wake_;
  bool signalled_ = false;  // auto-reset: one wait consumes it
  std::thread thread_;
  bool threadStarted_ = false;
  AnalyticsManager* manager_;
  // The sending at stop (under queueLock_): its end, and whether a send has timed out since.
  std::chrono::steady_clock::time_point drainDeadline_{};
  bool drainTimedOut_ = false;
  std::condition_variable finished_;  // the state became kFinished (under queueLock_)
  std::mutex sendingLock_;
  KivoUtils::HTTPConnector* sending_ = nullptr;
};

class AnalyticsManager {
 public:
  // A text pointer compared by address.
  using Handle = const char*;

  AnalyticsManager() = default;
  // Frees every event still held.
  virtual ~AnalyticsManager();
  AnalyticsManager(const AnalyticsManager&) = delete;
  AnalyticsManager& operator=(const AnalyticsManager&) = delete;

  virtual int sendEvents(std::vector<AnalyticsData*> records) = 0;

  // Each non-null argument is stored. 0.
  int setProxyAuthentication(const char* user, const char* password);
  int addPropertyToEvent(const char* handle, const char* name, const char* value);
  // Mode 2 queues to the worker; any other mode sends now. The handle is not valid afterwards.
  int sendEvent(const char* clientHandle, const char* handle, int mode);
  // Frees the event of the handle, if any. 0.
  int removeEvent(const char* handle);
  // One POST of `body` to serverBase + path (+ the query). The response body in `response`.
  int sendRawData(std::string& response, const std::string& body,
                  const std::multimap<std::string, std::string>& queryParams,
                  const std::multimap<std::string, std::string>& headers);

  // Number of events held (created and not yet sent or freed).
  size_t eventCount();
  void* logger() const { return logger_; }
  bool batchEvents() const { return batchEvents_; }

 protected:
  // Registers a new event; the handle block is owned by the map from then on.
  void insertEvent(const char* handle, AnalyticsData* record);
  void deleteMapData();
  // Ends and frees the worker (which first sends what is queued).
  void destroyWorker();

  std::string serverBase_;
  std::string path_;
  std::mutex proxyLock_;
  std::string proxyUser_;
  std::string proxyPassword_;
  bool batchEvents_ = false;
  void* logger_ = nullptr;
  AsynchEventProcessor* worker_ = nullptr;
  std::mutex clientsLock_;
  std::map<std::string, std::pair<std::string, std::string>> clients_;  // GUID -> (descriptor XML, source)
  std::mutex eventsLock_;
  std::map<const char*, AnalyticsData*> events_;  // by handle address
};

}  // namespace AnalyticsFramework
