/*
 * Holds events until they are sent, and sends them either on the calling thread or on a worker
 * thread. AnalyticsFramework::AnalyticsManager owns the records in events_, keyed by handle;
 * AsynchEventProcessor queues only pointers to them, and its thread passes them back to the
 * manager for sending and removal. Stopping the worker gives the queue a limited time to empty,
 * then drops the rest and cancels the request in flight. queueLock_ guards the queue, the deadline
 * and the changes of state, while sendingLock_ guards the connector in use.
 */
#include "analytics/EventDispatch.h"

#include <algorithm>
#include <system_error>

#include "AnalyticsLog.h"
#include "KivoUtils/HTTPConnector.h"
#include "analytics/AnalyticsFrameworkUtils.h"

namespace AnalyticsFramework {

// ---- AsynchEventProcessor ----

namespace {

std::mutex gHookMutex;
std::function<void()> gBeforeQueueHook;
// Lets addEvent skip the mutex when no hook is set, which is the normal case.
std::atomic<bool> gHaveBeforeQueueHook{false};
std::atomic<int64_t> gStopDrainLimitMs{0};  // 0: kStopDrainLimit
// Set only inside run(), so sendRawData can tell a send by a worker from one on a caller's thread.
thread_local AsynchEventProcessor* tCurrentWorker = nullptr;

std::chrono::milliseconds StopDrainLimit() {
  const int64_t ms = gStopDrainLimitMs.load();
  if (ms > 0) return std::chrono::milliseconds(ms);
  return std::chrono::duration_cast<std::chrono::milliseconds>(AsynchEventProcessor::kStopDrainLimit);
}

// The hook is copied under the lock and called after it is released, so a hook may itself set or
// clear the hook without a deadlock.
void RunBeforeQueueHook() {
  if (!gHaveBeforeQueueHook.load()) return;
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> lock(gHookMutex);
    hook = gBeforeQueueHook;
  }
  if (hook) hook();
}

}  // namespace

void AsynchEventProcessor::SetBeforeQueueHookForTesting(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(gHookMutex);
  gHaveBeforeQueueHook.store(static_cast<bool>(hook));
  gBeforeQueueHook = std::move(hook);
}

// Zero or a negative limit restores the default.
void AsynchEventProcessor::SetStopDrainLimitForTesting(std::chrono::milliseconds limit) {
  gStopDrainLimitMs.store(limit.count() > 0 ? limit.count() : 0);
}

AsynchEventProcessor* AsynchEventProcessor::CurrentWorker() { return tCurrentWorker; }

// False while the worker is running normally: there is no limit then, and left is not touched.
// Once stopping, left may be zero or negative, which the caller must take as no time left.
bool AsynchEventProcessor::drainTimeLeft(std::chrono::milliseconds& left) {
  std::lock_guard<std::mutex> lock(queueLock_);
  if (state_.load() == kRunning) return false;
  left = drainTimedOut_ ? std::chrono::milliseconds(0)
                        : std::chrono::duration_cast<std::chrono::milliseconds>(drainDeadline_ -
                                                                                std::chrono::steady_clock::now());
  return true;
}

// Matters only during a stop, where one timed out request ends the draining. In normal running a
// timeout does not affect the events queued behind it.
void AsynchEventProcessor::noteSendTimedOut() {
  std::lock_guard<std::mutex> lock(queueLock_);
  if (state_.load() != kRunning) drainTimedOut_ = true;
}

// stop() uses the pointer under the same lock, so it must be set back to null before the connector
// is destroyed.
void AsynchEventProcessor::setSending(KivoUtils::HTTPConnector* connector) {
  std::lock_guard<std::mutex> lock(sendingLock_);
  sending_ = connector;
}

// A thread that cannot be started leaves a usable object that accepts nothing: addEvent then
// returns false.
AsynchEventProcessor::AsynchEventProcessor(AnalyticsManager* manager) : manager_(manager) {
  try {
    thread_ = std::thread([this] { run(); });
    threadStarted_ = true;
  } catch (const std::system_error&) {
    threadStarted_ = false;
  }
}

AsynchEventProcessor::~AsynchEventProcessor() { stop(); }

// Can be called again, as the destructor does: the deadline is set only on the change from
// running, and a joined thread is not waited for a second time.
void AsynchEventProcessor::stop() {
  ANALYTICS_LOG(logger_, info, "Waiting for the async thread to get the task completed");
  {
    std::lock_guard<std::mutex> lock(queueLock_);
    if (state_.load() == kRunning) {
      state_.store(kStopRequested);
      drainDeadline_ = std::chrono::steady_clock::now() + StopDrainLimit();
    }
    // Set even with an empty queue, because the worker's wait looks only at this flag and would
    // otherwise sleep through the stop.
    signalled_ = true;
  }
  wake_.notify_all();
  // A thread that never started would never set the finished state: no wait then.
  if (threadStarted_ && thread_.joinable()) {
    bool finished = false;
    {
      std::unique_lock<std::mutex> lock(queueLock_);
      finished = finished_.wait_until(lock, drainDeadline_, [this] { return state_.load() == kFinished; });
      // Past the limit: what is still queued is dropped, and a later send is not made.
      if (!finished) drainTimedOut_ = true;
    }
    if (!finished) {
      ANALYTICS_LOG(logger_, info, "The time for sending at stop has run out; the request in flight is cancelled");
      // The request in flight was begun before the limit; its cancel port can change between the
      // attempts of one exchange, so cancelling is repeated for a bounded time.
      for (int attempt = 0; attempt < 300; ++attempt) {
        {
          std::lock_guard<std::mutex> lock(queueLock_);
          if (state_.load() == kFinished) break;
        }
        {
          std::lock_guard<std::mutex> lock(sendingLock_);
          if (sending_ != nullptr) KivoUtils::HTTPConnector::CancelRequest(sending_->getCancelPortGUID());
        }
        // 300 rounds of 10 ms make about 3 seconds of cancelling, ended early once the worker has
        // finished.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    // Has no time limit of its own, so it returns only after run() has ended.
    thread_.join();
  }
  ANALYTICS_LOG(logger_, debug, "Cleaning up the event queue");
  // Clears pointers only; the records belong to the manager's events_ and are freed there.
  std::lock_guard<std::mutex> lock(queueLock_);
  queue_.clear();
}

bool AsynchEventProcessor::setLogger(void* logger) {
  logger_ = logger;
  return true;
}

size_t AsynchEventProcessor::queued() {
  std::lock_guard<std::mutex> lock(queueLock_);
  return queue_.size();
}

// On true the worker will send or drop the record and have it removed, so the caller must not
// touch it again. On false the record is still the caller's to remove.
bool AsynchEventProcessor::addEvent(AnalyticsData* record) {
  if (record == nullptr || record->event == nullptr) return false;
  RunBeforeQueueHook();
  {
    // The state is read under the queue lock that stop() takes to change it: a record queued here
    // is one the worker still finds in its queue before it ends.
    std::lock_guard<std::mutex> lock(queueLock_);
    if (threadStarted_ && state_.load() == kRunning) {
      queue_.push_back(record);
      signalled_ = true;
      record = nullptr;
    }
  }
  // Still set means not queued: the block above clears it after a push.
  if (record != nullptr) {
    ANALYTICS_LOG(logger_, info, "Thread is not live or event is not created. So event will NOT not be sent");
    return false;
  }
  wake_.notify_one();
  return true;
}

// Looks for work before it looks for a stop, so a stop ends the loop only when the queue is empty,
// with each record either sent or dropped.
void AsynchEventProcessor::run() {
  initializeCOM();
  tCurrentWorker = this;
  for (;;) {
    std::vector<AnalyticsData*> batch;
    bool drop = false;
    {
      std::unique_lock<std::mutex> lock(queueLock_);
      if (queue_.empty()) {
        if (state_.load() == kStopRequested) break;
        // The flag outlasts the notification. An event added while a batch is being sent leaves it
        // set, so the next wait returns at once, finds the queue empty, clears the flag and then
        // really sleeps.
        wake_.wait(lock, [this] { return signalled_; });
        signalled_ = false;
        continue;
      }
      // The oldest record decides the batch. With A1, B1, A2 queued for clients A and B, the batch
      // is A1 and A2, and B1 stays for the next round.
      AnalyticsData* first = queue_.front();
      queue_.pop_front();
      batch.push_back(first);
      if (manager_->batchEvents()) {
        // Every other record of the same client handle, in queue order; the rest stay in theirs.
        std::deque<AnalyticsData*> rest;
        for (AnalyticsData* record : queue_) {
          if (record->clientHandle == first->clientHandle) {
            batch.push_back(record);
          } else {
            rest.push_back(record);
          }
        }
        queue_.swap(rest);
      }
      drop = state_.load() == kStopRequested &&
             (drainTimedOut_ || std::chrono::steady_clock::now() >= drainDeadline_);
    }
    if (drop) {
      for (AnalyticsData* record : batch) {
        ANALYTICS_LOG(logger_, info, "Event with guid '%s' is dropped: the time for sending at stop has run out",
                      record->event->eventGuid.c_str());
        manager_->removeEvent(record->event->guidKey);
      }
      continue;
    }
    if (batch.size() == 1) {
      ANALYTICS_LOG(logger_, info, "Event with guid '%s' is being sent", batch.front()->event->eventGuid.c_str());
    }
    // Removal frees the records, so their handles are collected while the batch is whole. Events
    // are removed whether or not the send succeeded; there is no second try.
    std::vector<const char*> handles;
    for (AnalyticsData* record : batch) handles.push_back(record->event->guidKey);
    manager_->sendEvents(batch);
    for (const char* handle : handles) manager_->removeEvent(handle);
  }
  {
    // Changed under the lock that stop() waits with, so the change cannot slip in between its test
    // and its sleep.
    std::lock_guard<std::mutex> lock(queueLock_);
    state_.store(kFinished);
  }
  finished_.notify_all();
  tCurrentWorker = nullptr;
  ANALYTICS_LOG(logger_, info, "Async thread is completed. Now exiting from function.");
  unInitializeCOM();
}

// ---- AnalyticsManager ----

AnalyticsManager::~AnalyticsManager() {
  // The worker goes first, because its thread uses the records that deleteMapData frees.
  destroyWorker();
  deleteMapData();
}

void AnalyticsManager::destroyWorker() {
  delete worker_;
  worker_ = nullptr;
}

// Frees the handles as well as the records, so no handle may be used afterwards.
void AnalyticsManager::deleteMapData() {
  std::lock_guard<std::mutex> lock(eventsLock_);
  for (auto& [handle, record] : events_) {
    delete record;
    delete[] handle;
  }
  events_.clear();
  std::lock_guard<std::mutex> clients(clientsLock_);
  clients_.clear();
}

// The map takes over both pointers: the handle must come from new[] and the record from new, as
// that is how they are freed.
void AnalyticsManager::insertEvent(const char* handle, AnalyticsData* record) {
  std::lock_guard<std::mutex> lock(eventsLock_);
  events_[handle] = record;
}

size_t AnalyticsManager::eventCount() {
  std::lock_guard<std::mutex> lock(eventsLock_);
  return events_.size();
}

// Null leaves the stored value as it is. An empty user turns the credentials off, since
// sendRawData then does not set them.
int AnalyticsManager::setProxyAuthentication(const char* user, const char* password) {
  std::lock_guard<std::mutex> lock(proxyLock_);
  if (user != nullptr) proxyUser_ = user;
  if (password != nullptr) proxyPassword_ = password;
  return 0;
}

int AnalyticsManager::addPropertyToEvent(const char* handle, const char* name, const char* value) {
  AnalyticsData* record = nullptr;
  {
    std::lock_guard<std::mutex> lock(eventsLock_);
    auto it = events_.find(handle);
    if (it != events_.end()) record = it->second;
  }
  if (record == nullptr || record->event == nullptr) {
    ANALYTICS_LOG(logger_, info, "There is no event with eventguid '%s'", handle != nullptr ? handle : "");
    return -7;
  }
  if (!record->event->setEventAttribute(name, value)) {
    ANALYTICS_LOG(logger_, error, "", "Adding Property '%s' with value '%s' for eventguid '%s' failed",
                  name != nullptr ? name : "", value != nullptr ? value : "", handle);
    return -2;
  }
  return 0;
}

// Mode 2 queues the event for the worker; other modes send it before returning. Either way the
// handle is used up once the event was found. A result of 0 in mode 2 means queued, not delivered.
int AnalyticsManager::sendEvent(const char* clientHandle, const char* handle, int mode) {
  if (handle == nullptr) return -3;
  AnalyticsData* record = nullptr;
  {
    std::lock_guard<std::mutex> lock(eventsLock_);
    auto it = events_.find(handle);
    if (it != events_.end()) record = it->second;
  }
  if (record == nullptr) {
    ANALYTICS_LOG(logger_, error, "", "Invalid Event to be send. There is no event with GUID: '%s'", handle);
    return -7;
  }
  record->clientHandle = clientHandle;
  if (mode == 2) {
    if (worker_ != nullptr && worker_->addEvent(record)) return 0;
    removeEvent(handle);
    return -1;
  }
  const int result = sendEvents({record});
  removeEvent(handle);
  return result;
}

// Takes the entry out under the lock and frees it afterwards. An unknown handle is not an error.
// The key stored in the map is freed, so the handle is unusable after this call.
int AnalyticsManager::removeEvent(const char* handle) {
  AnalyticsData* record = nullptr;
  const char* key = nullptr;
  {
    std::lock_guard<std::mutex> lock(eventsLock_);
    auto it = events_.find(handle);
    if (it == events_.end()) return 0;
    key = it->first;
    record = it->second;
    events_.erase(it);
  }
  delete record;
  delete[] key;
  return 0;
}

int AnalyticsManager::sendRawData(std::string& response, const std::string& body,
                                  const std::multimap<std::string, std::string>& queryParams,
                                  const std::multimap<std::string, std::string>& headers) {
  KivoUtils::HTTPRequest request;
  request.url = serverBase_;
  request.path = queryParams.empty() ? path_ : KivoUtils::HTTPConnector::AddQueryParamsToUrl(path_, queryParams);
  request.method = "POST";
  for (const auto& [name, value] : headers) request.headers[name] = value;
  request.body = body;
  request.timeout = requestTimeoutSeconds();
  // The worker's sends once it is stopping share the time left of its limit.
  AsynchEventProcessor* worker = AsynchEventProcessor::CurrentWorker();
  std::chrono::milliseconds left{0};
  // Only a worker that is stopping gets here with a limit; sends on other threads keep the full
  // request timeout.
  if (worker != nullptr && worker->drainTimeLeft(left)) {
    if (left.count() <= 0) {
      ANALYTICS_LOG(logger_, info, "Event not sent: the time for sending at stop has run out");
      return -5;
    }
    // Rounds up to whole seconds, so that time left never turns into a timeout of 0: 1 ms gives 1
    // second, 1500 ms give 2. A shorter normal timeout still wins.
    const auto leftSeconds = static_cast<int32_t>((left.count() + 999) / 1000);
    request.timeout = std::min(request.timeout, leftSeconds);
  }
  request.maxResponseBytes = KivoUtils::kMaxSmallAnswerBytes;  // a small answer

  KivoUtils::HTTPConnector connector;
  {
    std::lock_guard<std::mutex> lock(proxyLock_);
    if (!proxyUser_.empty()) connector.setProxyCredentials(proxyUser_, proxyPassword_);
  }
  connector.setLogger(logger_);
  ANALYTICS_LOG(logger_, trace, "Sending event: %s", body.c_str());
  std::map<std::string, std::string> responseHeaders;
  // Makes the request open to cancelling by stop() for exactly as long as it runs.
  if (worker != nullptr) worker->setSending(&connector);
  int result = connector.sendHTTPRequest(request, &responseHeaders, response);
  if (worker != nullptr) {
    worker->setSending(nullptr);
    if (result == 2) worker->noteSendTimedOut();
  }
  const long status = connector.getHTTPResponseCode();
  if (result != 0 && connector.responseTooLarge() && status >= 200 && status <= 299) {
    // The service took the events and answered with more than any answer of it holds: an unusable
    // answer, not a failed exchange.
    ANALYTICS_LOG(logger_, error, "", "SendEvent got an answer past %llu bytes; it is not read",
                  static_cast<unsigned long long>(KivoUtils::kMaxSmallAnswerBytes));
    response.clear();
    result = 0;
  }
  if (result == 0) {
    ANALYTICS_LOG(logger_, debug, "Events sent successfully");
    return 0;
  }
  ANALYTICS_LOG(logger_, error, "", "SendEvent failed. HTTPConnectorResponse is : %d", result);
  // Result 2 is the timeout, reported as -5 like a send refused for lack of time.
  if (result == 2) return -5;
  // The connector answers a proxy's demand for credentials with its own attempts; when the proxy
  // still wants them it reports 191 rather than 190. Both mean: the proxy requires authentication.
  if (result == 190 || result == 191) return -9;
  return -1;
}

}  // namespace AnalyticsFramework
