/*
 * Turns installer events into analytics reports, each built twice, once for the ETS sender and
 * once for the ingest sender. The constructor starts both senders, fixes the facts of the run
 * (session id, OS, processor) and fills lookup maps from the tables below for one mode. A report
 * then runs through createEvent, any extra setProperty calls and send, all under reportLock_,
 * because the two event handles being built are members and there is only one pair of them. Event
 * ids that have no code in the mode are not reported. After shutDown every report is refused.
 */
#include "analytics/AnalyticsManager.h"

#include <json/value.h>

#include <set>
#include <system_error>
#include <thread>

#include "KivoUtils/OSUtils.h"
#include "KivoUtils/StringUtils.h"
#include "analytics/AnalyticsEvent.h"
#include "analytics/AnalyticsFrameworkUtils.h"
#include "analytics/EventServices.h"
#include "bootstrap/ConfigXml.h"
#include "bootstrap/ESDMetaData.h"
#include "bootstrap/NeighbourFactories.h"
#include "platform/DeploymentConfig.h"
#include "signin_integration/UserProfileSeam.h"

namespace {

// The API key text handed to the ingest sender stays valid for the life of the process: queued
// events point at it, and the ingest sender batches by that pointer.
const char* InternedApiKey(const std::string& key) {
  // The set keeps its strings where they are when others are added, so a returned pointer stays
  // good, and asking again with an equal key gives the same pointer.
  static std::mutex lock;
  static std::set<std::string> keys;
  std::lock_guard<std::mutex> guard(lock);
  return keys.insert(key).first->c_str();
}

// ZAD event codes per id, by mode group: modes 0 and 5, mode 4, mode 1, mode 2, modes 3 and 6.
struct CodeRow {
  // A nullptr in a column means that the event does not exist for those modes.
  int32_t id;
  const char* product;
  const char* suite;
  const char* uninstall;
  const char* update;
  const char* other;
};

// Also decides which events are sent at all: the constructor copies only non-null codes, and
// createEvent refuses an id without one. Event 13, for example, has a code in mode 2 only, so the
// same call in mode 0 returns false.
const CodeRow kCodes[] = {
    {0, "FWESD_INSTALL_START", "FWESD_SUITE_INSTALL_START", "FWESD_UNINSTALL_START", "FWESD_UPDATE_START", nullptr},
    {1, "FWESD_SIGN_IN_START", "FWESD_SIGN_IN_START", "FWESD_SIGN_IN_START", "FWESD_SIGN_IN_START",
     "FWESD_SIGN_IN_START"},
    {2, "FWESD_SIGN_IN_COMPLETE", "FWESD_SIGN_IN_COMPLETE", "FWESD_SIGN_IN_COMPLETE", "FWESD_SIGN_IN_COMPLETE",
     "FWESD_SIGN_IN_COMPLETE"},
    {3, "FWESD_INSTALL_ZNB_INSTALL_START", "FWESD_INSTALL_ZNB_INSTALL_START", nullptr,
     "FWESD_UPDATE_ZNB_UPDATE_START", nullptr},
    {4, "FWESD_INSTALL_ZNB_INSTALL_ERROR", "FWESD_INSTALL_ZNB_INSTALL_ERROR", nullptr,
     "FWESD_UPDATE_ZNB_UPDATE_ERROR", nullptr},
    {5, "FWESD_INSTALL_ZNB_INSTALL_END", "FWESD_INSTALL_ZNB_INSTALL_END", nullptr, "FWESD_UPDATE_ZNB_UPDATE_END",
     nullptr},
    {6, "FWESD_INSTALL_PRODUCT_DOWNLOAD_START", "FWESD_INSTALL_PRODUCT_DOWNLOAD_START", nullptr,
     "FWESD_UPDATE_PRODUCT_DOWNLOAD_START", nullptr},
    {7, "FWESD_INSTALL_PRODUCT_DOWNLOAD_END", "FWESD_INSTALL_PRODUCT_DOWNLOAD_END", nullptr,
     "FWESD_UPDATE_PRODUCT_DOWNLOAD_END", nullptr},
    {8, "FWESD_INSTALL_PRODUCT_INSTALL_START", "FWESD_INSTALL_PRODUCT_INSTALL_START", nullptr,
     "FWESD_UPDATE_PRODUCT_UPDATE_START", nullptr},
    {9, "FWESD_INSTALL_PRODUCT_INSTALL_END", "FWESD_INSTALL_PRODUCT_INSTALL_END", nullptr,
     "FWESD_UPDATE_PRODUCT_UPDATE_END", nullptr},
    {10, "FWESD_INSTALL_END", "FWESD_SUITE_INSTALL_END", "FWESD_UNINSTALL_END", "FWESD_UPDATE_END", nullptr},
    {11, "FWESD_INSTALL_ERROR", "FWESD_INSTALL_ERROR", "FWESD_UNINSTALL_ERROR", "FWESD_UPDATE_ERROR", nullptr},
    {12, "FWESD_INSTALL_CANCEL_CLICKED", "FWESD_INSTALL_CANCEL_CLICKED", "FWESD_UNINSTALL_CANCEL_CLICKED",
     "FWESD_UPDATE_CANCEL_CLICKED", nullptr},
    {13, nullptr, nullptr, nullptr, "FWESD_CHECK_FOR_UPDATE_START", nullptr},
    {14, nullptr, nullptr, nullptr, "FWESD_UPDATE_AVAILABLE", nullptr},
    {15, nullptr, nullptr, nullptr, "FWESD_NO_UPDATE_AVAILABLE", nullptr},
    {16, "FWESD_INSTALL_OPTIONS_CONTINUE_CLICKED", "FWESD_SUITE_INSTALL_OPTIONS_CONTINUE_CLICKED", nullptr, nullptr,
     nullptr},
    {17, "DATA_COLLECTION_CONSENT_ACCEPTED", "DATA_COLLECTION_CONSENT_ACCEPTED", "DATA_COLLECTION_CONSENT_ACCEPTED",
     "DATA_COLLECTION_CONSENT_ACCEPTED", "DATA_COLLECTION_CONSENT_ACCEPTED"},
    {18, "DATA_COLLECTION_CONSENT_ALREADY_ACCEPTED", "DATA_COLLECTION_CONSENT_ALREADY_ACCEPTED",
     "DATA_COLLECTION_CONSENT_ALREADY_ACCEPTED", "DATA_COLLECTION_CONSENT_ALREADY_ACCEPTED",
     "DATA_COLLECTION_CONSENT_ALREADY_ACCEPTED"},
};

// The ingest names of an event, which unlike the ZAD codes do not depend on a mode column.
struct IngestRow {
  int32_t id;
  const char* type;
  const char* subtype;
};

// Needs a row for each id in kCodes, here 0 to 18: an id with a code but no row here would be sent
// with an empty type and subtype. The one difference by mode, "uninstall", is made in the
// constructor.
const IngestRow kIngest[] = {
    {0, "install", "start"},         {1, "signin", "start"},        {2, "signin", "end"},
    {3, "installznb", "start"},      {4, "error", "errorznb"},      {5, "installznb", "end"},
    {6, "download", "start"},        {7, "download", "end"},        {8, "installproduct", "start"},
    {9, "installproduct", "end"},    {10, "install", "end"},        {11, "error", "errorproduct"},
    {12, "error", "cancel"},         {13, "debug", "log"},          {14, "debug", "log"},
    {15, "debug", "log"},            {16, "language", ""},          {17, "consent", "accept"},
    {18, "consent", "already-accepted"},
};

// An unknown mode gives nullptr for every row, so eventCodes_ stays empty and a manager made with
// such a mode sends nothing.
const char* CodeForMode(const CodeRow& row, int32_t mode) {
  switch (mode) {
    case 0: case 5: return row.product;
    case 4: return row.suite;
    case 1: return row.uninstall;
    case 2: return row.update;
    case 3: case 6: return row.other;
    default: return nullptr;
  }
}

// Drops spaces and hyphens and keeps the rest in order, so "Photo-Edit Suite 6" becomes
// "PhotoEditSuite6".
std::string SuiteProductId(const std::string& suiteName) {
  std::string id;
  for (char c : suiteName)
    if (c != ' ' && c != '-') id.push_back(c);
  return id;
}

// The keys are part of the reported text; productStatusText and selectedProductsText share this
// one shape.
Json::Value ProductObject(const ESDProductInfo& product) {
  Json::Value object(Json::objectValue);
  object["SapCode"] = product.sapCode;
  object["Platform"] = product.platform;
  object["CodexVersion"] = product.codexVersion;
  return object;
}

// An empty list is reported as null rather than as [].
Json::Value ListOrNull(const Json::Value& list) { return list.empty() ? Json::Value(Json::nullValue) : list; }

}  // namespace

// The profile arrives as void* and is cast without any check, so the caller must pass exactly an
// IUserProfileWrapper* or null. The ConfigXml, metadata, profile and logger are kept as plain
// pointers and read again for later reports, so they have to outlive their use here.
AnalyticsManager::AnalyticsManager(int32_t mode, kivo::Logger* logger, ConfigXml* configXml, ESDMetaData* metadata,
                                   void* profile)
    : configXml_(configXml),
      metadata_(metadata),
      profile_(static_cast<IUserProfileWrapper*>(profile)),
      mode_(mode),
      logger_(logger),
      apiKey_(InternedApiKey(DeploymentConfig::Get(DeploymentConfig::kInstallerIngestAPIKey))) {
  etsInit(logger_, kETSEnvironment, nullptr, nullptr);
  etsCreateCAD(&clientHandle_, kClientAppName, kClientAppVersion, kETSPrefix);
  ingestInit(logger_, kIngestEnvironment, nullptr, nullptr);

  // One id for all reports of this manager, which ties them together as a session. The GUID is
  // wrapped in braces; a failed or empty GUID gives the fixed fallback id instead.
  std::string guid;
  if (KivoUtils::StringUtils::GUIDString(guid) && !guid.empty()) {
    sessionGuid_ = "{" + guid + "}";
  } else {
    sessionGuid_ = kFallbackSessionId;
  }
  KivoUtils::OSUtils::OSVersion version;
  KivoUtils::OSUtils::GetCurrentOSVersion(version);
  KivoUtils::OSUtils::GetOSVersionStringFromOSVersion(version, osVersion_);
  // Only a successful query that answers 32 bits changes bitness_; a failed query leaves it as it
  // was.
  KivoUtils::OSUtils::OSBitness bitness = KivoUtils::OSUtils::OS_BITNESS_64;
  if (KivoUtils::OSUtils::GetCurrentOSBitness(bitness) && bitness == KivoUtils::OSUtils::OS_BITNESS_32) {
    bitness_ = "32";
  }

  // The processor's name does not change during a run: read once, not for every report.
  std::map<std::string, std::string> cpu;
  // When the query fails or has no "name" entry, cpuName_ stays empty and createEvent leaves
  // "source.device" out.
  if (KivoUtils::HardwareUtils::CPUUtils::GetCPUDetails(cpu)) {
    if (auto name = cpu.find("name"); name != cpu.end()) cpuName_ = name->second;
  }

  // Rows without a code for this mode get no map entry, and that absence is what createEvent
  // tests.
  for (const CodeRow& row : kCodes)
    if (const char* code = CodeForMode(row, mode_)) eventCodes_[row.id] = code;
  // The comparison is with the whole word: in mode 1, events 0 and 10 change from "install" to
  // "uninstall", while "installznb" and "installproduct" stay as they are.
  for (const IngestRow& row : kIngest) {
    const std::string type = row.type;
    eventTypes_[row.id] = (mode_ == 1 && type == "install") ? "uninstall" : type;
  }
  for (const IngestRow& row : kIngest) eventSubtypes_[row.id] = row.subtype;
}

// An empty string means that the event is not reported in this mode. The maps are filled in the
// constructor and only looked up here, so these three lookups take no lock.
std::string AnalyticsManager::eventCode(int32_t eventId) const {
  auto it = eventCodes_.find(eventId);
  return it == eventCodes_.end() ? std::string() : it->second;
}
// Filled for every id of the table whatever the mode, so a type does not show that the event can
// be sent; eventCode does.
std::string AnalyticsManager::eventType(int32_t eventId) const {
  auto it = eventTypes_.find(eventId);
  return it == eventTypes_.end() ? std::string() : it->second;
}
std::string AnalyticsManager::eventSubtype(int32_t eventId) const {
  auto it = eventSubtypes_.find(eventId);
  return it == eventSubtypes_.end() ? std::string() : it->second;
}

// Waits for a report in progress, so one report never mixes two profiles. The pointer is not
// owned; null makes later reports go without the user's fields.
void AnalyticsManager::setUserProfile(IUserProfileWrapper* profile) {
  std::lock_guard<std::mutex> lock(reportLock_);
  profile_ = profile;
}

// Takes effect from the next createEvent on; events already handed to the senders are not called
// back.
void AnalyticsManager::setEnabled(bool enabled) {
  std::lock_guard<std::mutex> lock(reportLock_);
  enabled_ = enabled;
}

// Ignored once shutDown has begun, since the senders are then stopped. Both senders get the same
// credentials.
void AnalyticsManager::setProxyAuthentication(const std::string& user, const std::string& password) {
  std::lock_guard<std::mutex> lock(reportLock_);
  if (shutDown_) return;
  etsSetProxyAuthentication(user.c_str(), password.c_str());
  ingestSetProxyAuthentication(user.c_str(), password.c_str());
}

// Registering the same state and position again replaces the earlier event id.
void AnalyticsManager::registerStateEvent(int32_t stateId, int32_t position, int32_t eventId) {
  std::lock_guard<std::mutex> lock(reportLock_);
  stateEvents_[{stateId, position}] = eventId;
}

// Stores one value under the name each sender uses; a later value for the same name replaces it.
// The values go into events created afterwards, and an empty name is passed over there, which
// allows a property for one sender only.
void AnalyticsManager::addCommonProperty(const std::string& eventServiceName, const std::string& ingestName,
                                         const std::string& value) {
  std::lock_guard<std::mutex> lock(reportLock_);
  commonEtsProperties_[eventServiceName] = value;
  commonIngestProperties_[ingestName] = value;
}

// Holds reportLock_ to the end, so a report under way is finished first, and one that was waiting
// finds shutDown_ set and is refused. A second call returns without touching the senders again.
void AnalyticsManager::shutDown() {
  std::lock_guard<std::mutex> lock(reportLock_);
  if (shutDown_) return;
  shutDown_ = true;
  // The two senders stop side by side: each one's sending at stop has its limit, and the quit
  // waits for that limit once, not once per sender.
  std::thread ingest;
  // Starting a thread can throw when the system has no resources left. The exception is swallowed
  // because the joinable test below then stops the ingest sender on this thread, after the other
  // one.
  try {
    ingest = std::thread([] { ingestShutDown(); });
  } catch (const std::system_error&) {
  }
  // Runs on the calling thread while the ingest sender stops on its own. With limits of 5 seconds
  // each, for example, the quit waits about 5 seconds and not 10.
  etsShutDown();
  if (ingest.joinable()) {
    ingest.join();
  } else {
    ingestShutDown();
  }
}

// Sets one value on both events under their own names; an empty name skips that sender. ("OS", "",
// value) reaches only the ETS event, ("", "event.workflow", value) only the ingest event. Call it
// between a successful createEvent and send, when both handles are set.
void AnalyticsManager::setProperty(const std::string& etsName, const std::string& ingestName,
                                   const std::string& value) {
  if (!ingestName.empty()) ingestSetEventProperty(ingestEvent_, ingestName.c_str(), value.c_str());
  if (!etsName.empty()) etsSetEventProperty(etsEvent_, etsName.c_str(), value.c_str());
}

// Builds the pair of events with everything the reports have in common. The caller must hold
// reportLock_ until send, as another report would overwrite the handles. False means that there is
// nothing to add to or send: reporting is off or shut down, the id has no code in this mode, or a
// sender could not create its event.
bool AnalyticsManager::createEvent(int32_t eventId) {
  if (!enabled_ || shutDown_) return false;
  auto code = eventCodes_.find(eventId);
  if (code == eventCodes_.end()) return false;

  etsEvent_ = nullptr;
  ingestEvent_ = nullptr;
  const int etsResult = etsCreateEvent(&etsEvent_, code->second.c_str(), kEventSubCode, "", nullptr, nullptr, nullptr);
  const int ingestResult = ingestCreateEvent(&ingestEvent_, kIngestProject, kIngestType);
  // Both events are needed, because the setProperty calls that follow write to the two together.
  if (etsResult != 0 || ingestResult != 0) return false;

  // The profile is read once for each report, so the access token and the user fields further down
  // come from the same answer. Without a profile the fields are those of a default
  // UserProfileFields.
  UserProfileFields user;
  if (profile_ != nullptr) user = profile_->getSelectedUserProfile();
  ingestSetAccessToken(user.accessToken.c_str());

  // Classification, ingest only.
  setProperty("", "env.fw.name", mode_ == 2 ? "update" : "fresh");
  // Modes 3 and 6 have no entry, and their events carry no subcategory.
  static const std::map<int32_t, const char*> subcategories = {
      {0, "ESDInstall"}, {1, "Uninstall"}, {2, "Update"}, {4, "SuiteInstall"}, {5, "DEZInstall"}};
  if (auto sub = subcategories.find(mode_); sub != subcategories.end()) setProperty("", "event.subcategory", sub->second);
  // Mode 5 reports "Bootstrap" for every event. In mode 2 only the update check events 13 to 15
  // are "Debug": event 14 gives "Debug", event 10 gives "Apps".
  std::string workflow = "Apps";
  if (mode_ == 5) workflow = "Bootstrap";
  if (mode_ == 2 && eventId >= 13 && eventId <= 15) workflow = "Debug";
  setProperty("", "event.workflow", workflow);
  setProperty("", "event.type", eventType(eventId));
  setProperty("", "event.subtype", eventSubtype(eventId));
  static const std::map<int32_t, const char*> values = {
      {13, "check_for_update_start"}, {14, "update_available"}, {15, "no_update_available"}};
  if (auto value = values.find(eventId); value != values.end()) setProperty("", "event.value", value->second);

  // Without a ConfigXml none of this block is sent, and that includes the properties from
  // addCommonProperty.
  if (configXml_ != nullptr) {
    // In mode 4 an event describes either the suite or the product being handled. Events 6 to 9
    // (download and install of a product) and 11 (product error) are about a product: event 0
    // reports the suite's id and version, event 7 those of currentProduct.
    const bool suiteFacts = mode_ == 4 && !(eventId >= 6 && eventId <= 9) && eventId != 11;
    const std::string language = configXml_->getProductInstallLanguage();
    if (suiteFacts && metadata_ != nullptr) {
      setProperty("ProductID", "content.id", SuiteProductId(metadata_->name));
      setProperty("ProductVersion", "content.version", metadata_->codexVersion);
      setProperty("ProductLanguage", "fwbs.product_install_language", language);
      setProperty("", "content.name", metadata_->name);
      setProperty("", "content.category", "DESKTOP");
    } else if (metadata_ != nullptr && metadata_->currentProduct != nullptr) {
      const ESDProductInfo& product = *metadata_->currentProduct;
      setProperty("ProductID", "content.id", product.sapCode);
      setProperty("ProductVersion", "content.version", product.codexVersion);
      setProperty("ProductLanguage", "fwbs.product_install_language", language);
      setProperty("", "content.name", product.productName);
      setProperty("", "content.category", "DESKTOP");
    }
    // Each sender has its own map, so the names are used directly and do not go through
    // setProperty.
    for (const auto& [name, value] : commonEtsProperties_)
      if (!name.empty()) etsSetEventProperty(etsEvent_, name.c_str(), value.c_str());
    for (const auto& [name, value] : commonIngestProperties_)
      if (!name.empty()) ingestSetEventProperty(ingestEvent_, name.c_str(), value.c_str());
    setProperty("Locale", "event.language", configXml_->getAppLocale());
    setProperty("IsSuite", "fwbs.is_suite", mode_ == 4 ? "true" : "false");
    if (mode_ == 4 && metadata_ != nullptr) {
      setProperty("SuiteName", "content.name", metadata_->name);
      setProperty("SuiteVersion", "content.version", metadata_->codexVersion);
    }
    setProperty("IsDEZ", "fwbs.is_dez", mode_ == 5 ? "true" : "false");
    setProperty("IsNonNB", "fwbs.is_non_NB", metadata_ != nullptr && metadata_->isNonNBProduct() ? "true" : "false");
    // Only the exact text "true" counts as silent; a missing or differently written value is
    // reported as "ui".
    setProperty("", "ui.view_type", configXml_->getProperty(ConfigXml::kIsSilent) == "true" ? "silent" : "ui");
  }

  // Tests the profile pointer and not the fields: with a profile, fields that are empty are still
  // set, as empty text.
  if (profile_ != nullptr) {
    setProperty("ZubroID", "event.user_guid", user.userId);
    setProperty("DeviceID", "event.device_guid", user.deviceId);
    setProperty("", "fwbs.country_code", user.countryCode);
    setProperty("", "fwbs.account_type", user.accountType);
    setProperty("", "user.service_code", user.serviceCode);
    setProperty("", "user.service_level", user.serviceLevel);
    setProperty("", "user.service_status", user.serviceStatus);
    setProperty("", "source.client_id", user.clientId);
  }

  if (!cpuName_.empty()) setProperty("", "source.device", cpuName_);

  setProperty("FWESD_FAYWIND_VERSION", "source.version", kClientAppVersion);
  setProperty("OS", "", platform_);
  setProperty("OSBitness", "", bitness_);
  setProperty("", "source.platform", KivoUtils::AnalyticsUtils::GetSourcePlatform());
  setProperty("OSVersion", "source.os_version", osVersion_);
  setProperty("SessionID", "event.session_guid", sessionGuid_);
  setProperty("", "source.name", "FW Bootstrapper");
  setProperty("", "event.user_agent", std::string("FWBS/") + kClientAppVersion + "/" + platform_);
  setProperty("", "event.category", "DESKTOP");
  setProperty("", "event.context_sequence", "Unknown");
  return true;
}

// Hands both events over and forgets their handles, so the next report has to begin with
// createEvent. Both senders are tried even if the first refuses. With results 0 and -1 the report
// counts as sent; with -1 and -1 it does not. True means accepted by a sender, not delivered,
// since the mode is asynchronous.
bool AnalyticsManager::send() {
  // A sender refuses an event it cannot queue (its worker is not running): the report counts as
  // sent only when at least one of the two took its event.
  const int etsResult = etsSendEvent(clientHandle_ != nullptr ? clientHandle_ : "", etsEvent_, kSendModeAsync);
  const int ingestResult = ingestSendEvent(apiKey_, ingestEvent_, kSendModeAsync);
  etsEvent_ = nullptr;
  ingestEvent_ = nullptr;
  return etsResult == 0 || ingestResult == 0;
}

// The caller must already hold reportLock_. It exists apart from sendEvent so that
// sendStateTransitionEvent can look up and send under one lock without taking it twice.
bool AnalyticsManager::sendEventLocked(int32_t eventId) { return createEvent(eventId) && send(); }

// False covers both a state and position with no registered event and an event that could not be
// sent.
bool AnalyticsManager::sendStateTransitionEvent(int32_t stateId, int32_t position) {
  std::lock_guard<std::mutex> lock(reportLock_);
  const auto event = stateEvents_.find({stateId, position});
  if (event == stateEvents_.end()) return false;
  return sendEventLocked(event->second);
}

bool AnalyticsManager::sendEvent(int32_t eventId) {
  std::lock_guard<std::mutex> lock(reportLock_);
  return sendEventLocked(eventId);
}

// The error details are added after the common properties and before send, while the lock keeps
// the event in place. The progress goes to ingest as "event.value", the same name that createEvent
// uses for events 13 to 15.
bool AnalyticsManager::sendErrorEvent(int32_t eventId, const std::string& progress, const std::string& errorType,
                                      const std::string& errorCode, const std::string& errorDescription,
                                      bool retryable) {
  std::lock_guard<std::mutex> lock(reportLock_);
  if (!createEvent(eventId)) return false;
  setProperty("ErrorType", "event.error_type", errorType);
  setProperty("ErrorCode", "event.error_code", errorCode);
  setProperty("ErrorSubcode", "event.error_desc", errorDescription);
  setProperty("IsErrorRetryable", "fwbs.is_error_retryable", retryable ? "true" : "false");
  setProperty("CurrentProgress", "event.value", progress);
  return send();
}

// Progress is passed on as text, with no check of its form or range.
bool AnalyticsManager::sendEventWithProgress(int32_t eventId, const std::string& progress) {
  std::lock_guard<std::mutex> lock(reportLock_);
  if (!createEvent(eventId)) return false;
  setProperty("CurrentProgress", "event.value", progress);
  return send();
}

// Adds the label of the button; the kind of consent itself comes from the event id, 17 or 18 in
// the tables.
bool AnalyticsManager::sendConsentEvent(int32_t eventId, const std::string& consentButtonLabel) {
  std::lock_guard<std::mutex> lock(reportLock_);
  if (!createEvent(eventId)) return false;
  setProperty("ConsentButtonLabel", "fwbs.consent_button_label", consentButtonLabel);
  return send();
}

// The product list is added only in mode 4. Location and language are set in every mode and are
// empty text without a ConfigXml.
bool AnalyticsManager::sendInstallOptionsEvent(int32_t eventId) {
  std::lock_guard<std::mutex> lock(reportLock_);
  if (!createEvent(eventId)) return false;
  if (mode_ == 4) setProperty("ProductsSelected", "fwbs.suite_mode_products_selected", selectedProductsText());
  setProperty("LocationSelected", "fwbs.product_install_location",
              configXml_ != nullptr ? configXml_->getProductInstallLocation() : std::string());
  setProperty("LanguageSelected", "fwbs.product_install_language",
              configXml_ != nullptr ? configXml_->getProductInstallLanguage() : std::string());
  return send();
}

// productStatusText fills the counts while it builds the text, so it has to run before they are
// read. Text and numbers come from the same pass and agree with each other.
bool AnalyticsManager::sendSuiteInstallStatusEvent(int32_t eventId) {
  std::lock_guard<std::mutex> lock(reportLock_);
  if (!createEvent(eventId)) return false;
  uint32_t counts[4] = {0, 0, 0, 0};
  const std::string status = productStatusText(counts);
  setProperty("ProductsStatus", "fwbs.suite_product_status", status);
  setProperty("SelectedInstallCount", "fwbs.suite_selected_install_count", std::to_string(counts[0]));
  setProperty("SuccessInstallCount", "fwbs.suite_success_install_count", std::to_string(counts[1]));
  setProperty("FailedInstallCount", "fwbs.suite_failed_install_count", std::to_string(counts[2]));
  setProperty("UnattemptedInstallCount", "fwbs.suite_unattempted_install_count", std::to_string(counts[3]));
  return send();
}

// With no metadata or nothing selected, the list is reported as null. Only the exact text "true"
// in isSelected counts as selected.
std::string AnalyticsManager::selectedProductsText() const {
  Json::Value selected(Json::arrayValue);
  if (metadata_ != nullptr) {
    for (const ESDProductInfo* product : metadata_->products)
      if (product != nullptr && product->isSelected == "true") selected.append(ProductObject(*product));
  }
  Json::Value root(Json::objectValue);
  root["SelectedProducts"] = ListOrNull(selected);
  return AnalyticsFramework::WriteCompactJson(root);
}

// Each product lands in exactly one of failed, unattempted and success, and a selected one in the
// selected list as well. For A selected, B selected with an error and C not selected, the counts
// are 2 selected, 1 success, 1 failed and 1 unattempted.
std::string AnalyticsManager::productStatusText(uint32_t counts[4]) const {
  Json::Value selected(Json::arrayValue), failed(Json::arrayValue), unattempted(Json::arrayValue),
      success(Json::arrayValue);
  if (metadata_ != nullptr) {
    for (const ESDProductInfo* product : metadata_->products) {
      if (product == nullptr) continue;
      const bool isSelected = product->isSelected == "true";
      const bool hasError = product->errorState.active;
      if (isSelected) selected.append(ProductObject(*product));
      // The error is tested first, so a product with an active error counts as failed even when it
      // is not selected.
      if (hasError) {
        failed.append(ProductObject(*product));
      } else if (!isSelected) {
        unattempted.append(ProductObject(*product));
      } else {
        success.append(ProductObject(*product));
      }
    }
  }
  // The order is fixed by sendSuiteInstallStatusEvent, which reads selected, success, failed and
  // unattempted by index.
  counts[0] = selected.size();
  counts[1] = success.size();
  counts[2] = failed.size();
  counts[3] = unattempted.size();
  Json::Value root(Json::objectValue);
  root["SelectedProducts"] = ListOrNull(selected);
  root["FailedInstalls"] = ListOrNull(failed);
  root["UnattemptedInstalls"] = ListOrNull(unattempted);
  root["SuccessInstalls"] = ListOrNull(success);
  return AnalyticsFramework::WriteCompactJson(root);
}

// The caller owns the result and gives it back through deleteAnalyticsManager.
AnalyticsManager* createAnalyticsManager(int32_t mode, kivo::Logger* logger, ConfigXml* configXml,
                                         ESDMetaData* metadata, void* profile) {
  return new AnalyticsManager(mode, logger, configXml, metadata, profile);
}

// Null is allowed, as delete does nothing with it. No other call may still be using the manager.
void deleteAnalyticsManager(AnalyticsManager* manager) { delete manager; }
