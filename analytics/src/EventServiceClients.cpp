/*
 * Two process-wide clients turn caller-supplied facts into events and post them: ETSManager sends
 * each as XML, IngestManager sends a vector as one JSON array. init picks host and path and
 * creates the worker; createEvent registers an event under a new GUID handle, and the worker later
 * passes the records to sendEvents. There the late facts, such as time and workflow id, are filled
 * in before the body is built. Client table and access token have locks of their own, because
 * callers and the worker both reach them. Shutting down stops the worker first, then the instance
 * can be destroyed.
 */
#include "analytics/EventServiceClients.h"

#include <json/value.h>

#include <atomic>
#include <cstring>

#include "AnalyticsLog.h"
#include "KivoUtils/XMLParser1.h"
#include "analytics/AnalyticsFrameworkUtils.h"
#include "platform/DeploymentConfig.h"

namespace AnalyticsFramework {

namespace {

// A new zero-terminated copy of the GUID: the handle of an event or a client application.
char* NewHandle(const std::string& guid) {
  // One byte more than the text for the terminating zero: a 38-character GUID takes 39 bytes.
  const int size = static_cast<int>(guid.size()) + 1;
  // Allocated with new[], so the block has to be released with delete[].
  char* block = new char[static_cast<size_t>(size)];
  copyStr(block, size, guid.c_str());
  return block;
}

// Percent-encodes everything but the unreserved characters of a query value.
std::string EncodeQueryValue(const std::string& value) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: a byte above 127 held in a signed char would be negative, which
  // std::isalnum does not accept and which would index before the hex table.
  for (unsigned char c : value) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // High half first, then low half: '/' is 0x2F, so 2 and 15 give "%2F".
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// The ZAD request body: the event's element inside "<eventList/>".
bool WrapInEventList(const std::string& eventXml, std::string& body) {
  KivoUtils::XMLParser1 event;
  KivoUtils::XMLParser1 list;
  void* eventRoot = nullptr;
  void* listRoot = nullptr;
  // A null root counts as failure even when the call reports success, so that addChildToNode below
  // gets two real nodes.
  if (!event.initWithXMLString(eventXml) || !event.getRootNode(eventRoot) || eventRoot == nullptr) return false;
  if (!list.initWithXMLString("<eventList/>") || !list.getRootNode(listRoot) || listRoot == nullptr) return false;
  if (!list.addChildToNode(eventRoot, listRoot)) return false;
  // The body is written only in this last step; the earlier failures leave the caller's string as
  // it was.
  return list.getXMLString(body);
}

// "/EventListAck/EventAck/@eventGuid" of an acknowledgement; empty when it does not parse.
std::string AcknowledgedGuid(const std::string& response) {
  // The size limit is checked before parsing. An empty result can't match an event, since
  // createEvent refuses an empty GUID, so sendEvents treats it as not acknowledged.
  if (response.empty() || response.size() > kMaxAcknowledgementBytes) return {};
  KivoUtils::XMLParser1 ack;
  std::string guid;
  if (!ack.initWithXMLString(response) || !ack.stringValueForXQuery("/EventListAck/EventAck/@eventGuid", guid))
    return {};
  return guid;
}

// The atomic pointer lets getInstance and hasInstance read without locking; the mutex serialises
// creation and deletion.
std::atomic<ETSManager*> gETS{nullptr};
std::mutex gETSLock;
std::atomic<IngestManager*> gIngest{nullptr};
std::mutex gIngestLock;

}  // namespace

// ---- ETSManager ----

ETSManager::ETSManager() { initializeCOM(); }

ETSManager::~ETSManager() {
  destroyWorker();  // before this object's part goes: the worker calls sendEvents
  // Balances the initializeCOM of the constructor.
  unInitializeCOM();
}

// May be called again: host, path, proxy and logger_ are replaced, while an existing worker is
// kept, so no second thread of sending starts. The worker is created last, when the settings it
// depends on are in place.
int ETSManager::init(void* logger, int environment, const char* proxyUser, const char* proxyPassword) {
  logger_ = logger;
  std::string host;
  // Some environments share a host and differ only in the query, as 2 and 3 do. That query is part
  // of path_, because sendEvents passes an empty query map. An unlisted number, 0 included,
  // selects production.
  switch (environment) {
    case 1: host = DeploymentConfig::Get(DeploymentConfig::kETSHostDevelopment); path_ = "/hsmessaging/rest"; break;
    case 2: host = DeploymentConfig::Get(DeploymentConfig::kETSHostQA); path_ = "/hsmessaging/rest"; break;
    case 3: host = DeploymentConfig::Get(DeploymentConfig::kETSHostQA); path_ = "/hsmessaging/rest?env=qa2"; break;
    case 4: case 6: host = DeploymentConfig::Get(DeploymentConfig::kETSHostStage); path_ = "/hsmessaging/rest"; break;
    case 5: host = DeploymentConfig::Get(DeploymentConfig::kETSHostStage); path_ = "/hsmessaging/rest?env=PR-Prod"; break;
    default: host = DeploymentConfig::Get(DeploymentConfig::kETSHostProduction); path_ = "/hsmessaging/rest"; break;
  }
  serverBase_ = "https://" + host;
  setProxyAuthentication(proxyUser, proxyPassword);
  if (worker_ == nullptr) {
    worker_ = new AsynchEventProcessor(this);
    worker_->setLogger(logger);
  }
  return 0;
}

// The pointers must not be null: strings are built from them unchecked, and etsCreateCAD tests
// them beforehand. Returns -6 when the XML can't be built and -2 without a GUID.
int ETSManager::createCAD(const char** outHandle, const char* name, const char* version, const char* prefix) {
  ClientAppDescriptor descriptor{name, version, prefix};
  std::string xml;
  if (!descriptor.toXMLString(xml)) {
    ANALYTICS_LOG(logger_, error, "", "Error contructing CAD xml");
    return -6;
  }
  // Becomes the eventSource of this client's events: prefix "P", name "App" and version "1.2" give
  // "P.App.1.2".
  const std::string source = std::string(prefix) + "." + name + "." + version;
  std::string guid;
  if (!getGUIDString(guid) || guid.empty()) return -2;
  // The worker looks clients up in sendEvents while callers may still be adding some.
  std::lock_guard<std::mutex> lock(clientsLock_);
  auto [it, inserted] = clients_.emplace(guid, std::make_pair(xml, source));
  (void)inserted;
  *outHandle = it->first.c_str();  // the map's own key text: stable while the client exists
  return 0;
}

// Only the two codes are required; a null among the other texts leaves that field at its default.
// The event is filled in completely before insertEvent makes it known to the other methods.
int ETSManager::createEvent(const char** outHandle, const char* eventCode, const char* eventSubCode,
                            const char* userGuid, const char* eventReqActionCode, const char* userTID,
                            const char* blob) {
  if (outHandle == nullptr || eventCode == nullptr || eventSubCode == nullptr) return -3;
  std::string guid;
  if (!getGUIDString(guid) || guid.empty()) return -2;
  auto* event = new ETSEvent();
  event->eventCode = eventCode;
  event->eventSubCode = eventSubCode;
  if (userGuid != nullptr) event->userGuid = userGuid;
  if (eventReqActionCode != nullptr) event->eventReqActionCode = eventReqActionCode;
  if (userTID != nullptr) event->userTID = userTID;
  if (blob != nullptr) event->blob = blob;
  // sendEvents compares this GUID with the one in the service's acknowledgement.
  event->eventGuid = guid;
  auto* record = new AnalyticsData();
  record->event = event;
  char* handle = NewHandle(guid);
  // One block serves as the caller's handle, the event's key and the key given to insertEvent, so
  // releasing it ends all three.
  event->guidKey = handle;
  *outHandle = handle;
  ANALYTICS_LOG(logger_, info, "Event Guid generated is: '%s'", guid.c_str());
  insertEvent(handle, record);
  return 0;
}

// Takes the first record only. Returns -3 for a record without an ETS event, -8 for an unknown
// client, -6 when the XML fails, otherwise the transport's error or 0.
int ETSManager::sendEvents(std::vector<AnalyticsData*> records) {
  if (records.empty() || records.front() == nullptr || records.front()->event == nullptr) return -3;
  AnalyticsData* record = records.front();
  auto* event = dynamic_cast<ETSEvent*>(record->event);
  if (event == nullptr) return -3;
  std::string source;
  {
    // Held just long enough to copy the source, so that a slow post doesn't block createCAD.
    std::lock_guard<std::mutex> lock(clientsLock_);
    // A null handle goes straight to end(), since a string key can't be built from null.
    auto it = record->clientHandle != nullptr ? clients_.find(record->clientHandle) : clients_.end();
    if (it == clients_.end()) return -8;
    source = it->second.second;
  }
  std::string now;
  getCurrentTimeStr(now);
  // The moment of sending, not of creation; field and attribute get the same text.
  event->eventDts = now;
  event->eventSource = source;
  event->setEventAttribute("TimeStamp", now.c_str());
  // An id set by the caller wins, and an empty stored id adds no parameter at all.
  if (!event->IsEventParamPresent("dezWorkflowID")) {
    const std::string workflowId = fetchWorkflowID(0);
    if (!workflowId.empty()) event->setEventAttribute("dezWorkflowID", workflowId.c_str());
  }
  std::string eventXml, body;
  if (!event->toXMLString(eventXml) || !WrapInEventList(eventXml, body)) {
    ANALYTICS_LOG(logger_, error, "", "Error contructing raw xml to post to ets");
    return -6;
  }
  const std::multimap<std::string, std::string> headers = {{"Content-Type", "text/xml"}};
  // At most two posts. The body is built before the loop, so the repeat carries the same GUID and
  // time stamp.
  for (int attempt = 1;; ++attempt) {
    std::string response;
    const int result = sendRawData(response, body, {}, headers);
    if (result != 0) return result;  // a transport failure is not repeated
    if (AcknowledgedGuid(response) == event->eventGuid) {
      ANALYTICS_LOG(logger_, debug, "ZAD: Events sent successfully. Response Guid Matched");
      return 0;
    }
    // Both posts were delivered, so a missing acknowledgement is logged and still reported as 0.
    if (attempt == 2) {
      ANALYTICS_LOG(logger_, info, "ZAD: Retrial also failed; Ignoring this event...");
      return 0;
    }
    ANALYTICS_LOG(logger_, info, "ZAD: Events sent successfully but response didn't come; trying once again...");
    pauseBeforeRetry();
  }
}

// Stops the worker but keeps the object and its clients. The destructor calls destroyWorker again,
// which therefore has to bear a second call.
int ETSManager::shutDown() {
  destroyWorker();
  return 0;
}

ETSManager* ETSManager::getInstance() {
  if (ETSManager* instance = gETS.load()) return instance;
  std::lock_guard<std::mutex> lock(gETSLock);
  // Tested again under the lock: two threads may both have seen null above, and only the first may
  // create the instance.
  if (gETS.load() == nullptr) gETS.store(new ETSManager());
  return gETS.load();
}

void ETSManager::destroyInstance() {
  std::lock_guard<std::mutex> lock(gETSLock);
  // The pointer is cleared before the destructor runs, so hasInstance is already false meanwhile.
  // Without an instance this deletes null, which does nothing.
  delete gETS.exchange(nullptr);
}

bool ETSManager::hasInstance() { return gETS.load() != nullptr; }

// ---- IngestManager ----

IngestManager::IngestManager() {
  // sendEvents below accepts a whole vector of records, unlike that of ETSManager.
  batchEvents_ = true;
  initializeCOM();
}

IngestManager::~IngestManager() {
  destroyWorker();
  unInitializeCOM();
}

// Has to run before createEvent, which copies environment_ into each event. Only environment 1
// selects the stage host.
int IngestManager::init(void* logger, int environment, const char* proxyUser, const char* proxyPassword) {
  logger_ = logger;
  environment_ = environment;
  serverBase_ = "https://" + DeploymentConfig::Get(environment == 1 ? DeploymentConfig::kIngestHostStage : DeploymentConfig::kIngestHostProduction);
  path_ = "/ingest/";
  setProxyAuthentication(proxyUser, proxyPassword);
  if (worker_ == nullptr) {
    worker_ = new AsynchEventProcessor(this);
    worker_->setLogger(logger);
  }
  return 0;
}

int IngestManager::setAccessToken(const char* token) {
  std::lock_guard<std::mutex> lock(tokenLock_);
  // Null clears the token, and an empty token means no Authorization header.
  accessToken_ = token != nullptr ? token : "";
  return 0;
}

std::string IngestManager::accessToken() {
  std::lock_guard<std::mutex> lock(tokenLock_);
  return accessToken_;
}

int IngestManager::createEvent(const char** outHandle, const char* project, const char* ingestType) {
  if (outHandle == nullptr || project == nullptr || ingestType == nullptr) return -3;
  std::string guid;
  if (!getGUIDString(guid) || guid.empty()) return -2;
  auto* event = new IngestEvent();
  event->project = project;
  event->ingesttype = ingestType;
  event->environment = environment_;
  event->eventGuid = guid;
  auto* record = new AnalyticsData();
  record->event = event;
  char* handle = NewHandle(guid);
  event->guidKey = handle;
  *outHandle = handle;
  ANALYTICS_LOG(logger_, info, "Event Guid generated is: '%s'", guid.c_str());
  insertEvent(handle, record);
  return 0;
}

// Unusable records are skipped with the rest still sent, where ETSManager would return an error.
int IngestManager::sendEvents(std::vector<AnalyticsData*> records) {
  Json::Value events(Json::arrayValue);
  std::string apiKey;
  std::string workflowId;
  bool haveWorkflowId = false;
  for (AnalyticsData* record : records) {
    if (record == nullptr || record->event == nullptr) {
      ANALYTICS_LOG(logger_, warn, "IngestManager", "Data not found in vector");
      continue;
    }
    if (record->clientHandle == nullptr || record->clientHandle[0] == '\0') {
      ANALYTICS_LOG(logger_, warn, "IngestManager", "cadId not found in data");
      continue;
    }
    auto* event = dynamic_cast<IngestEvent*>(record->event);
    if (event == nullptr) continue;
    // One post carries one key: that of the last record accepted.
    apiKey = record->clientHandle;
    getCurrentTimeStr(event->time);
    if (!event->IsEventParamPresent("event.device_guid") || !event->IsEventParamPresent("event.session_guid")) {
      // Read once per batch: every event of the batch gets the same stored id.
      if (!haveWorkflowId) {
        workflowId = fetchWorkflowID(0);
        // The stored id loses its first and last character here, whereas ETSManager sends it as
        // stored.
        workflowId = withoutFirstAndLastCharacter(workflowId);
        haveWorkflowId = true;
      }
      if (!event->IsEventParamPresent("event.device_guid")) event->setEventAttribute("event.device_guid", workflowId.c_str());
      if (!event->IsEventParamPresent("event.session_guid")) event->setEventAttribute("event.session_guid", workflowId.c_str());
    }
    event->addEventToEventsArray(events);
  }
  Json::Value root(Json::objectValue);
  root["events"] = std::move(events);
  const std::string body = WriteCompactJson(root);
  // The key travels twice, percent-encoded in the query and unchanged in the header: "a b" becomes
  // "a%20b" in the query only.
  const std::multimap<std::string, std::string> query = {{"api_key", EncodeQueryValue(apiKey)}};
  std::multimap<std::string, std::string> headers = {{"Content-Type", "application/json"}, {"x-api-key", apiKey}};
  // The token is copied under its lock: the installer sets it before every report.
  if (const std::string token = accessToken(); !token.empty()) headers.emplace("Authorization", "Bearer " + token);
  for (int attempt = 1;; ++attempt) {
    std::string response;
    // Here a failed transport is repeated once, and success needs no acknowledgement in the
    // response.
    const int result = sendRawData(response, body, query, headers);
    if (result == 0) return 0;
    if (result == -9) return -9;  // the proxy wants credentials: no second attempt
    if (attempt == 2) {
      ANALYTICS_LOG(logger_, info, "Ingest: Retrial also failed; Ignoring this event...");
      return result;
    }
    ANALYTICS_LOG(logger_, info, "Ingest: Event response not successful; trying once again...");
    pauseBeforeRetry();
  }
}

int IngestManager::shutDown() {
  destroyWorker();
  return 0;
}

IngestManager* IngestManager::getInstance() {
  if (IngestManager* instance = gIngest.load()) return instance;
  std::lock_guard<std::mutex> lock(gIngestLock);
  if (gIngest.load() == nullptr) gIngest.store(new IngestManager());
  return gIngest.load();
}

void IngestManager::destroyInstance() {
  std::lock_guard<std::mutex> lock(gIngestLock);
  delete gIngest.exchange(nullptr);
}

// Asks without creating, which getInstance can't do.
bool IngestManager::hasInstance() { return gIngest.load() != nullptr; }

}  // namespace AnalyticsFramework
