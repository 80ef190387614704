/*
 * Queues ingest events and posts them in batches, as JSON over HTTP, from one background worker.
 * StartIngest reads the settings and starts the worker; producers call AddEvent, and the worker
 * moves events from the queue into a batch of its own, filters it and posts it when it is full or
 * when a partial batch has waited long enough. The state, the queue and the condition variable sit
 * in one process-wide object. A change of state has to be followed by a wake-up under the queue
 * mutex, or a sleeping worker does not notice it. Shutdown detaches the manager first and then
 * waits for the worker.
 */
#include "signin/services/VekIngestManager.h"

#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

#include "platform/DeploymentConfig.h"
#include "signin/foundation/http/HttpRequest.h"
#include "signin/foundation/logging/VekLog.h"
#include "signin/foundation/platform/FileSystemUtils.h"
#include "signin/foundation/platform/OSUtils.h"
#include "signin/foundation/platform/ThreadWrapper.h"
#include "signin/foundation/storage/StorageManager.h"
#include "signin/services/TyxConnector.h"
#include "signin/services/UserPrincipal.h"
#include "signin/services/VekIngestEvent.h"
#include "signin/services/VekLibFactory.h"

namespace zubro::vek::internal {

namespace {

const char* const kTag = VekIngestManager::kLogTag;
constexpr size_t kMaxSettingsSize = 1024 * 1024;

using EventList = std::vector<std::shared_ptr<VekIngestEvent>>;

// Process-wide state, made once and never destroyed (the worker may still read it while the process
// exits).
struct IngestGlobals {
  // The queue mutex guards the queue and is the mutex the worker tests the queue and waits with:
  // producers append and notify under it, so no wake-up is lost between the test and the wait.
  std::mutex queueMutex;
  // Oldest event at the front: the worker takes from there and the size limit drops from there.
  std::deque<std::shared_ptr<VekIngestEvent>> queue;
  // Serves each of the worker's waits: the test hold, the partial batch, the idle time and the
  // switched-off state. Each wait therefore tests its own condition again after a wake-up.
  std::condition_variable wake;
  // Held by the worker for its whole life except while it waits.
  std::mutex workerMutex;
  // Guards the instance pointer. It is not recursive, so code that holds it must not call
  // IsRunning, GetInstance or Shutdown.
  std::mutex instanceMutex;
  std::unique_ptr<VekIngestManager> instance;
  // Atomic because it is set and read without a common lock, also inside the wait conditions.
  std::atomic<int> state{kIngestInitialization};
  std::atomic<bool> disabled{false};
  // The length of one "second" for the worker's waits. Tests shorten it to make the waits pass
  // quickly.
  std::atomic<int64_t> secondMs{1000};
  std::atomic<uint64_t> posted{0};
  std::atomic<uint64_t> passes{0};
  bool hold = false;  // under queueMutex
  // Records where the worker is in its loop so that tests can ask; the worker takes no decision
  // from it.
  std::atomic<int> activity{VekIngestManager::kWorkerBusy};
};
IngestGlobals& G() {
  static IngestGlobals* globals = new IngestGlobals;
  return *globals;
}

// With the usual length of 1000 a count of 5 gives 5000 ms; with a test length of 10 it gives 50
// ms.
std::chrono::milliseconds Seconds(int64_t count) { return std::chrono::milliseconds(G().secondMs.load() * count); }

// Wakes every waiter of the worker's condition variable (after a change of state).
void WakeAll() {
  // The state is set without this mutex, so the lock is what closes the gap. The worker either
  // tests its condition after the change and sees it, or is already waiting and gets the
  // notification.
  std::lock_guard<std::mutex> guard(G().queueMutex);
  G().wake.notify_all();
}

void LoadIngestSettings() {
  std::string folder;
  // This return, like the ones for an unreadable or unparsable file, leaves the disabled flag as
  // it was.
  if (OSUtils::GetUserDataFolderPath(folder) != 0) return;
  const std::string path = folder + "/" + "VekClient_Ingest" + ".vekconfig";
  // The file lies in the user's folder: read only as a regular file, up to the size limit.
  std::string text;
  if (!FileSystemUtils::ReadUserSettingsFile(path, kMaxSettingsSize, text)) return;
  try {
    Json::Value root;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    if (!reader->parse(text.data(), text.data() + text.size(), &root, nullptr)) return;
    // A missing member counts as false, so the service stays on unless the file switches it off. A
    // value that has no conversion to bool, such as a text, throws and ends in the handler below.
    G().disabled = root.isObject() && root.isMember("disableIngestService") && root["disableIngestService"].asBool();
  } catch (...) {
    G().disabled = false;
    VekLog(kLogError, kTag, "", " %s : Error - Ingest service config is invalid.", "LoadIngestSettings");
  }
}

// Empties the queue only. Events the worker has already moved into its batch are not touched.
void CleanEventQ() {
  std::lock_guard<std::mutex> guard(G().queueMutex);
  G().queue.clear();
  VekLog(kLogInfo, kTag, "", "%s : Cleared Ingest Event", "CleanEventQ");
}

// Gives an object with one member, "events", holding an array with one entry per event in batch
// order. Null entries are logged and left out.
std::string GetEventRequestBody(const EventList& batch) {
  Json::Value events(Json::arrayValue);
  for (const auto& event : batch) {
    if (!event) {
      VekLog(kLogError, kTag, "", "%s : Error - Event is null", "GetEventRequestBody");
      continue;
    }
    Json::Value one(Json::objectValue);
    WriteIngestEvent(*event, one);
    events.append(one);
  }
  Json::Value root(Json::objectValue);
  root["events"] = events;
  Json::StreamWriterBuilder writer;
  return Json::writeString(writer, root);
}

int GetAccessToken(std::string& token) {
  VekLibFactory* context = VekLibFactory::GetInstance();
  int principalStatus = 0;
  std::unique_ptr<UserPrincipalEntity> principal = context->CreateUserPrincipalManager()->GetUserPrincipal(principalStatus);
  std::unique_ptr<IdentityMgtSystemConnector> connector = context->CreateTyxConnector("", "", "");
  // The status that remains when the principal cannot be read or there is no runtime
  // configuration, in which case no token is asked for.
  int status = 322;
  if (principalStatus == 0 && principal && context->GetRuntimeConfig() != nullptr) {
    status = connector->FetchCachedAccessToken(principal->GetDeviceToken(), token);
  }
  if (status != 0) {
    // The caller goes by whether the token is empty, not by the status, so nothing may be left in
    // it after a failure.
    token.clear();
    VekLog(kLogError, kTag, std::to_string(status).c_str(), "%s : Failed to fetch access token", "GetAccessToken");
  }
  return status;
}

// Returns 0 on success, 2 when no request could be made, 3 when sending failed, 4 for a client
// error answered by the service and 5 without a runtime configuration. The worker uses the number
// to choose its log message.
int PostVekIngestEventToPellura(const std::string& body) {
  const char* op = "PostVekIngestEventToPellura";
  std::string token;
  // A failure here does not stop the post: the request then goes out without an Authorization
  // header.
  const int tokenStatus = GetAccessToken(token);
  const VekRuntimeConfig* config = VekLibFactory::GetInstance()->GetRuntimeConfig();
  if (config == nullptr) {
    VekLog(kLogError, kTag, std::to_string(tokenStatus).c_str(), "%s : Failed to submit Ingest Request", op);
    return 5;
  }
  HttpPairs headers = {{"Content-Type", "application/json"},
                       {"Connection", "close"},
                       {"User-Agent", config->GetUserAgent()},
                       {"X-Api-Key", DeploymentConfig::Get(DeploymentConfig::kVekIntakeAPIKey)}};
  if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
  std::unique_ptr<HttpRequest> request = HttpRestConnectorForPost(config->GetIngestUrl(), headers, {}, body);
  // Must come after the request is built, because the header is made from this string.
  std::fill(token.begin(), token.end(), '\0');
  if (!request) {
    VekLog(kLogError, kTag, "", "%s : Error - Http handle not define:", op);
    return 2;
  }
  std::string user, password;
  // Proxy credentials are set only when they could be read and name a user; otherwise the request
  // goes out without them.
  if (VekLibFactory::GetInstance()->CreateStorageManager(1)->GetProxyCredentials(user, password) == 0 &&
      !user.empty()) {
    request->SetProxyCredentials(user, password);
  }
  std::fill(password.begin(), password.end(), '\0');
  request->GetRequestData().maxResponseBytes = kMaxServiceAnswerBytes;  // a small answer
  HttpRestResponseData response;
  const int32_t timeout = VekIngestManager::kRequestTimeoutSeconds;
  // Blocks the worker until there is an answer or the time is up. Producers are not held up, since
  // the queue mutex is free meanwhile.
  const HttpRequestStatus status = request->SendHttpRequestSync(response, timeout, 0);
  if (status == kHttpSuccess) {
    VekLog(kLogDebug, kTag, "", "%s : Submit ingest event success", op);
    return 0;
  }
  if (status == kHttpClientError) {
    // Only this status has its body searched for a message; the other failures are logged by
    // number.
    const std::string message = VekIngestManager::ParseErrorResponseMessage(response.body);
    VekLog(kLogError, kTag, message.c_str(), "%s : Submit ingest event Failed. Response Error code: %d", op,
           static_cast<int>(response.httpCode));
    return 4;
  }
  VekLog(kLogError, kTag, "", "%s : Error - Submit ingest event Failed with Error code:%s", op,
         std::to_string(status).c_str());
  return 3;
}

bool IsSubcategory(const std::shared_ptr<VekIngestEvent>& event, std::initializer_list<int> subcategories) {
  // Only storage events carry the storage subcategories.
  if (!event || dynamic_cast<VekIngestStorageEvent*>(event.get()) == nullptr) return false;
  for (int s : subcategories) {
    if (event->subcategory == s) return true;
  }
  return false;
}

// Destroys a manager still alive when the process exits, the way Shutdown does.
struct ExitReaper {
  ~ExitReaper() {
    bool alive = false;
    {
      // Held only for the look at the pointer. Shutdown takes the same mutex, so calling it from
      // inside this block would deadlock.
      std::lock_guard<std::mutex> guard(G().instanceMutex);
      alive = G().instance != nullptr;
    }
    if (alive) VekIngestManager::Shutdown();
  }
};

}  // namespace

VekIngestManager::VekIngestManager() {
  VekLog(kLogInfo, kTag, "", "%s : Initializing Ingest Manager", "VekIngestManager");
  // Matters when a manager is made again after a shutdown: the state would otherwise still say
  // shutdown and end a new worker at once.
  G().state = kIngestInitialization;
}

VekIngestManager::~VekIngestManager() {
  // Set before the wake-up, so that the woken worker finds the new state and leaves its loop.
  G().state = kIngestShutdown;
  CleanEventQ();
  WakeAll();
  VekLog(kLogInfo, kTag, "", "%s :  Ingest manager destroyed successfully.", "~VekIngestManager");
  // The worker uses members of this object, so destruction may not go on before it has ended. If
  // it is in the middle of a post, this waits for the post too. Without a started worker there is
  // nothing to wait for.
  if (worker_.valid()) worker_.wait();
}

VekIngestManager* VekIngestManager::GetInstance() {
  // Constructed at the first call, so its destructor runs at process exit. The globals it then
  // uses are never destroyed and are still there.
  static ExitReaper reaper;
  std::lock_guard<std::mutex> guard(G().instanceMutex);
  if (!G().instance) G().instance.reset(new VekIngestManager);
  return G().instance.get();
}

void VekIngestManager::Shutdown() {
  G().state = kIngestShutdown;
  WakeAll();
  // The worker's running test takes the instance mutex: wait for it only after releasing that.
  std::unique_ptr<VekIngestManager> doomed;
  {
    std::lock_guard<std::mutex> guard(G().instanceMutex);
    // Leaves the pointer null, so IsRunning is false from here on and a second Shutdown finds
    // nothing to destroy.
    doomed = std::move(G().instance);
  }
  doomed.reset();
  VekLog(kLogInfo, kTag, "", "%s :  Ingest manager shutdown.", "Shutdown");
}

// Needs a manager, the running state and a service that is not disabled. The answer can be out of
// date as soon as the lock is released, so callers use it to skip work and not as a guarantee.
bool VekIngestManager::IsRunning() {
  std::lock_guard<std::mutex> guard(G().instanceMutex);
  return G().instance && G().state == kIngestRunning && !G().disabled;
}

int VekIngestManager::GetState() { return G().state; }

std::string VekIngestManager::GetStateName(int state) {
  switch (state) {
    case kIngestInitialization: return "Initialization";
    case kIngestRunning: return "Running";
    case kIngestPause: return "Pause";
    case kIngestShutdown: return "Shutdown";
    default: return std::to_string(state);
  }
}

// Takes the text at "error-response", "message": {"error-response":{"message":"bad key"}} gives
// "bad key". An empty body, broken JSON or another shape gives an empty text.
std::string VekIngestManager::ParseErrorResponseMessage(const std::string& body) {
  if (body.empty()) return {};
  try {
    Json::Value root;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    // The object test has to come first, because looking up a name in an array or a number throws.
    if (!reader->parse(body.data(), body.data() + body.size(), &root, nullptr) || !root.isObject()) return {};
    const Json::Value& error = root["error-response"];
    if (!error.isObject() || !error["message"].isString()) return {};
    return error["message"].asString();
  } catch (...) {
    return {};
  }
}

void VekIngestManager::AddEvent(std::shared_ptr<VekIngestEvent> event) {
  if (!event || !IsRunning()) return;
  GetInstance();
  // At the size limit the oldest events are dropped to make room for the new one, so producers do
  // not wait for the worker.
  std::lock_guard<std::mutex> guard(G().queueMutex);
  while (G().queue.size() >= kQueueLimit) G().queue.pop_front();
  G().queue.push_back(std::move(event));
  G().wake.notify_one();
}

// Filters principal and proxy read events while their flags are set, and returns whether anything
// is left. Only the worker calls it, so the two flags need no lock once the worker runs.
bool VekIngestManager::PrepareBatch(std::vector<std::shared_ptr<VekIngestEvent>>& batch) {
  bool principal = false, proxy = false;
  for (const auto& event : batch) {
    principal = principal || IsSubcategory(event, {kIngestGetPrincipal});
    proxy = proxy || IsSubcategory(event, {kIngestGetProxyUsername, kIngestGetProxyPwd});
  }
  // Skips the copying when nothing can be removed: the batch has to hold such an event and a flag
  // must already be set.
  if ((principal || proxy) && (principalReported_ || proxyReported_)) {
    EventList kept;
    for (auto& event : batch) {
      if (principalReported_ && IsSubcategory(event, {kIngestGetPrincipal})) continue;
      // User name and password share one flag, so either of them sets the filter for both.
      if (proxyReported_ && IsSubcategory(event, {kIngestGetProxyUsername, kIngestGetProxyPwd})) continue;
      kept.push_back(std::move(event));
    }
    batch = std::move(kept);
  }
  // Set after the filtering, so the call that first sees such an event keeps it. With two
  // principal reads in one batch both pass, and a later call removes further ones until the idle
  // wait clears the flag.
  principalReported_ = principalReported_ || principal;
  proxyReported_ = proxyReported_ || proxy;
  return !batch.empty();
}

void VekIngestManager::StartIngestService() {
  // A valid future means a worker was already started, so a repeated start does not make a second
  // one.
  if (worker_.valid() || G().disabled) return;
  // Running before the worker starts: a shutdown that comes before the worker's first pass must not be
  // overwritten by it (the worker would never end).
  G().state = kIngestRunning;
  // Reset before the worker starts: the worker's batches read and set it.
  proxyReported_ = false;
  // Capturing this is sound only because the destructor waits for the worker before the object
  // goes away.
  worker_ = ThreadWrapper::RunAsync([this] { ProcessVekIngestEvents(); }, "ProcessVekIngestEvents");
  VekLog(kLogInfo, kTag, "", "%s :  Ingest manager started.", "StartIngestService");
}

// The worker's loop. Each pass tops up the batch from the queue, filters it, posts it if it is due
// and then chooses a wait that fits the batch, the queue and the state.
void VekIngestManager::ProcessVekIngestEvents() {
  const char* op = "ProcessVekIngestEvents";
  VekLog(kLogInfo, kTag, "", "%s : Ingest Process - Started", op);
  std::unique_lock<std::mutex> workerLock(G().workerMutex);
  VekLog(kLogInfo, kTag, "", "%s :  Ingest manager State: %s ", op, GetStateName(G().state).c_str());
  // Lives across passes: a partial batch stays here while the worker waits for more. What it still
  // holds at shutdown is not posted.
  EventList batch;
  bool timerExpired = false;
  while (G().state != kIngestShutdown) {
    ++G().passes;
    {
      std::unique_lock<std::mutex> queue(G().queueMutex);
      G().activity = kWorkerHeld;
      G().wake.wait(queue, [] { return !G().hold || G().state == kIngestShutdown; });
      G().activity = kWorkerBusy;
    }
    // The wait above also ends on shutdown, and then no further batch may be taken or posted.
    if (G().state == kIngestShutdown) break;
    while (batch.size() < kBatchSize) {
      // Locked anew for each event, so producers can get in between two of them.
      std::lock_guard<std::mutex> queue(G().queueMutex);
      if (G().queue.empty()) break;
      auto event = std::move(G().queue.front());
      G().queue.pop_front();
      if (event) batch.push_back(std::move(event));
    }
    const bool any = PrepareBatch(batch);
    // A full batch goes out at once; a smaller one only after a quiet wait has run out.
    if (any && (timerExpired || batch.size() == kBatchSize)) {
      G().activity = kWorkerSending;
      // The queue mutex is not held here, so events can be added during the whole request.
      const int result = PostVekIngestEventToPellura(GetEventRequestBody(batch));
      // Counts attempts, whatever their result.
      ++G().posted;
      G().activity = kWorkerBusy;
      if (result == 2 || result == 3) {
        VekLog(kLogInfo, kTag, "", "%s :  Ingest manager encountered HTTP request error. Retrying...", op);
      } else if (result == 4) {
        VekLog(kLogError, kTag, "", "%s : Error - Ingest manager  ecounter server error.", op);
      } else if (result != 0) {
        VekLog(kLogError, kTag, "", "%s : Error - Ingest manager  ecounter unknown error.", op);
      }
      batch.clear();
      timerExpired = false;
    }
    // Asked before the queue mutex is taken, because it locks the instance mutex and the two are
    // kept from nesting.
    const bool running = IsRunning();
    workerLock.unlock();
    {
      std::unique_lock<std::mutex> queue(G().queueMutex);
      // Woken by a new event or a change of state; the test and the wait happen under the mutex
      // that producers append under.
      auto woken = [] { return !G().queue.empty() || G().state != kIngestRunning; };
      if (!batch.empty() && running) {
        const auto wait = Seconds(kPartialBatchWaitSeconds);
        const auto start = std::chrono::steady_clock::now();
        G().activity = kWorkerFillsBatch;
        // The wait returns false when neither an event nor a change of state came in time. A new
        // event ends it early and the next pass starts a full wait again, so this measures the
        // quiet time since the last event and not the age of the batch.
        if (!G().wake.wait_for(queue, wait, woken) && std::chrono::steady_clock::now() - start >= wait) {
          timerExpired = true;
        }
      } else if (G().queue.empty() && running) {
        G().activity = kWorkerIdle;
        G().wake.wait_for(queue, Seconds(kIdleWaitSeconds), woken);
        // Cleared after an idle wait, whether it ran out or an event ended it, so that principal
        // and proxy events can pass the filter again.
        principalReported_ = false;
        proxyReported_ = false;
      } else if (!running && G().state != kIngestShutdown) {
        // The service was switched off while this worker runs: wait for a change of state instead
        // of passing again at once.
        const int seen = G().state;
        G().activity = kWorkerSwitchedOff;
        // Waits for a state other than the one seen, not for a particular one: both a shutdown and
        // a return to running end it.
        G().wake.wait(queue, [seen] { return G().state != seen; });
      }
      G().activity = kWorkerBusy;
    }
    workerLock.lock();
  }
  VekLog(kLogInfo, kTag, "", "%s : Ingest Process - Finished", op);
}

// Turns the service on for operating modes 1 and 5 and off for any other mode. Calling it again
// while the worker exists does not start another.
void StartIngest(int operatingMode) {
  if (operatingMode == 1 || operatingMode == 5) {
    // Must come before the test below, which reads the flag that this call sets.
    LoadIngestSettings();
    if (G().disabled) {
      G().state = kIngestOff;
      VekLog(kLogInfo, kTag, "", "%s :  Ingest service is disabled", "StartIngest");
    } else {
      VekIngestManager::GetInstance()->StartIngestService();
    }
  } else {
    // A worker that is already running does not end: the wake-up takes it out of its wait, and it
    // then parks until the state changes again.
    G().state = kIngestOff;
    WakeAll();
  }
  VekIngestUserData::GetInstance()->SetOperatingMode(operatingMode);
}

// ---- For tests ----

void VekIngestManager::SetSecondLengthForTesting(std::chrono::milliseconds length) {
  // Zero or a negative length restores the usual 1000 ms, since the waits would otherwise not wait
  // at all.
  G().secondMs = length.count() > 0 ? length.count() : 1000;
}

// Counts only what is still queued, without the events in the worker's batch.
size_t VekIngestManager::QueueSize() {
  std::lock_guard<std::mutex> guard(G().queueMutex);
  return G().queue.size();
}

// Copies the pointers under the lock, so the list is a snapshot while the events themselves are
// shared with the worker.
std::vector<std::shared_ptr<VekIngestEvent>> VekIngestManager::QueuedEvents() {
  std::lock_guard<std::mutex> guard(G().queueMutex);
  return {G().queue.begin(), G().queue.end()};
}

uint64_t VekIngestManager::PostedBatches() { return G().posted; }
uint64_t VekIngestManager::WorkerPasses() { return G().passes; }
VekIngestManager::WorkerActivity VekIngestManager::WorkerActivityForTesting() {
  return static_cast<WorkerActivity>(G().activity.load());
}

// The worker stops at the start of its next pass, before it takes events from the queue. The flag
// is changed under the mutex its wait condition is tested with, and a shutdown ends the hold too.
void VekIngestManager::HoldWorkerForTesting(bool hold) {
  std::lock_guard<std::mutex> guard(G().queueMutex);
  G().hold = hold;
  G().wake.notify_all();
}

}  // namespace zubro::vek::internal
