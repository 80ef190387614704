/*
 * Turns the outcomes of profile, workflow, network and storage operations into ingest events and
 * renders those events as JSON. The Send functions near the end are the way in: they work out the
 * codes, check that the manager is running and hand a shared event to its queue. An event takes
 * its time, ids and runtime configuration when it is made. WriteIngestEvent renders it later, when
 * a batch is posted, and calls the event's own toJson last. The user id and account type come from
 * one mutex-guarded, process-wide object and are read at rendering time, so they can be newer than
 * the event.
 */
#include "signin/services/VekIngestEvent.h"

#include <json/reader.h>
#include <json/value.h>
#include <sys/time.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <set>

#include "platform/DeploymentConfig.h"
#include "signin/foundation/http/HttpUtils.h"
#include "signin/foundation/logging/VekLog.h"
#include "signin/foundation/platform/OSUtils.h"
#include "signin/services/VekIngestManager.h"
#include "signin/services/VekLibFactory.h"
#include "signin/services/WorkflowEntity.h"

namespace zubro::vek::internal {

namespace {

constexpr const char* kConfigTag = "VekIngestConfig";
constexpr const char* kEventTag = "VekIngestEvent";
constexpr const char* kNotDefine = "NotDefine";
constexpr const char* kEmpty = "EMPTY";

// A text member; an empty value is written as "EMPTY".
void Put(Json::Value& object, const char* name, const std::string& value) {
  // The key is written in either case, so the set of keys does not depend on which values were
  // known.
  object[name] = value.empty() ? std::string(kEmpty) : value;
}

// Takes the text by value and edits that copy, so the caller's string stays as it was. "a,b" with
// ',' and '|' gives "a|b".
std::string Replace(std::string text, char from, char to) {
  for (char& c : text) {
    if (c == from) c = to;
  }
  return text;
}

// Built at the first call and only read afterwards, so threads can look things up in it without a
// lock. The numbers have gaps (28 has no entry, for example), and 1 and 12 share a text, so a text
// cannot be mapped back to one number.
const std::map<int, std::string>& Subcategories() {
  static const std::map<int, std::string> table = {
      {1, "GetProfile"},          {2, "IPU"},
      {3, "ChangedDetected"},     {4, "Signout"},
      {5, "Signin"},              {6, "WorkflowError"},
      {7, "RunWFProcessForCEF"},  {8, "GetTyxAccessToken"},
      {9, "GetTyxProfile"},       {10, "GetTyxContinueToken"},
      {11, "RevokeDeviceToken"},  {12, "GetProfile"},
      {13, "Initial"},            {14, "Subsequent"},
      {21, "GetErrorWF"},         {22, "GetManageAccountWF"},
      {23, "GetAltSigninWF"},     {24, "GetAdhocWF"},
      {25, "StorageGenericError"}, {26, "StoragePrincipal"},
      {27, "StorageProxy"},       {29, "StorageProfile"},
      {33, "StorageUnlockFail"},  {34, "StorageCreateAccessFail"},
      {35, "GetPrincipal"},       {36, "GetProxyUsername"},
      {37, "GetProxyPwd"},        {40, "GetUserProfile"},
      {41, "GetUserOsGUID"},      {44, "SavePrincipal"},
      {45, "SaveProxyUsername"},  {46, "SaveProxyPassword"},
      {49, "SaveUserProfile"},    {50, "SaveUserOsGUID"},
      {53, "DeletePrincipal"},    {54, "DeleteProxyUsername"},
      {55, "DeleteProxyPassword"}, {58, "DeleteUserProfile"},
      {59, "DeleteUserOsGuid"},   {62, "ACLCopyContents"},
      {63, "ACLSetContents"},     {64, "CopyACLList"},
      {65, "KeyChainCopyAttributes"}, {66, "KeyChainCopyAccess"},
      {67, "CredGetAllResources"},
  };
  return table;
}

// Without a runtime configuration this gives "", which Put later writes as "EMPTY"; the event is
// still sent.
std::string RuntimeClientId() {
  const VekRuntimeConfig* config = VekLibFactory::GetInstance()->GetRuntimeConfig();
  return config ? config->GetClientId() : std::string();
}
std::string RuntimeScope() {
  const VekRuntimeConfig* config = VekLibFactory::GetInstance()->GetRuntimeConfig();
  return config ? config->GetScope() : std::string();
}

}  // namespace

// ---- Vocabulary ----

std::string IngestWorkflowText(int workflow) {
  switch (workflow) {
    case kIngestWorkflowProfile: return "Profile Notification";
    case kIngestWorkflowNotification: return "Workflow Notification";
    case kIngestWorkflowNetwork: return "Network Access";
    case kIngestWorkflowStorage: return "Storage Access";
    default:
      // An unknown number is logged but still gets a text, so a missing mapping costs the event
      // one readable member and not the whole record.
      VekLog(kLogError, kConfigTag, "", "%s : Error - Ingest Event Workflow: %d Mapping Not Found",
             "ConvertEnumToStr", workflow);
      return kNotDefine;
  }
}

std::string IngestSubcategoryText(int subcategory) {
  const auto& table = Subcategories();
  // Uses find because the table is const and a lookup must not add an entry for an unknown number.
  auto it = table.find(subcategory);
  if (it != table.end()) return it->second;
  VekLog(kLogError, kConfigTag, "", "%s : Error - Ingest Event SubType: %d Mapping Not Found", "ConvertEnumToStr",
         subcategory);
  return kNotDefine;
}

// Takes the numbers that StorageValueCategory returns, 1 to 4, and knows two more. 0 and 5 have no
// case, so they are logged and come out as "NotDefine".
std::string IngestValueText(int value) {
  switch (value) {
    case 1: return "Keychain";
    case 2: return "Proxy";
    case 3: return "Principal";
    case 4: return "OsUserId";
    case 6: return "Inital";
    case 7: return "Subsequent";
    default:
      VekLog(kLogError, kConfigTag, "", "%s : Error - Ingest Event Value: %d Mapping Not Found", "ConvertEnumToStr",
             value);
      return kNotDefine;
  }
}

// Unlike the workflow, subcategory and value lookups, this one does not log an unknown number.
std::string IngestSubtypeText(int subtype) {
  switch (subtype) {
    case 0: return "notifcation";
    case 1: return "response";
    default: return "unknown";
  }
}

// The two modes that have a name here, 1 and 5, are the same two for which StartIngest starts the
// service.
std::string OperatingModeText(int mode) {
  switch (mode) {
    case 1: return "Named User";
    case 5: return "Named User Education Lab";
    default: return "Unknown";
  }
}

std::string ProfileResponseTypeText(int responseType) {
  switch (responseType) {
    case 0: return "RESPONSE_PROVISIONAL";
    case 1: return "RESPONSE_INITIAL";
    case 2: return "RESPONSE_UPDATE";
    case 3: return "RESPONSE_SILENT";
    case 4: return "RESPONSE_SIGNIN";
    // Both values come out as a sign-out, so the record does not tell them apart.
    case 5:
    case 6: return "RESPONSE_SIGNOUT";
    default: return "RESPONSE_UNDEFINED";
  }
}

std::string IngestEnvironmentText(int environment) {
  switch (environment) {
    case 1: return "dev";
    case 2: return "stage";
    case 3: return "qa";
    case 4: return "ppd";
    case 5: return "prod";
    default:
      // Reached with any number outside 1 to 5. The event still goes out, marked "unspecified".
      VekLog(kLogError, kEventTag, "", "%s : Error - Environment: %d Mapping Not Found", "GetEnvironmentStr",
             environment);
      return "unspecified";
  }
}

// Groups the storage subcategories by what was being accessed, as the number IngestValueText
// expects. For example 45, "SaveProxyUsername", gives 2, which becomes "Proxy". A new storage
// subcategory needs a case here as well as a row in Subcategories.
int StorageValueCategory(int subcategory) {
  switch (subcategory) {
    case 25: case 29: case 33: case 34: case 40: case 49: case 58: case 62: case 63: case 64: case 65: case 66:
      return 1;
    case 27: case 36: case 37: case 45: case 46: case 54: case 55:
      return 2;
    case 26: case 35: case 44: case 53:
      return 3;
    case 41: case 50: case 59:
      return 4;
    default:
      // Stands for no group. IngestValueText has no text for 0, so a storage event with
      // subcategory 67, for example, logs an error and carries "NotDefine".
      return 0;
  }
}

// Gives local time with milliseconds and the offset from UTC, in the form date, "T", time, ".",
// three digits, offset.
std::string IngestTimeText() {
  const auto now = std::chrono::system_clock::now();
  // Seconds and milliseconds both come from this one reading of the clock. Two readings could fall
  // on either side of a full second and give a time that is off by almost a second.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const time_t seconds = static_cast<time_t>(ms / 1000);
  struct tm local {};
  // The variant that fills the caller's struct, because events can be made on several threads at
  // once and localtime shares one static buffer.
  localtime_r(&seconds, &local);
  char head[64], zone[16], text[96];
  // %X follows the process locale; in the "C" locale it is hours, minutes and seconds with colons.
  std::strftime(head, sizeof head, "%Y-%m-%dT%X", &local);
  std::strftime(zone, sizeof zone, "%z", &local);
  // The padding to three digits matters: 5042 ms is 5 seconds and 42 ms, which must read ".042"
  // and not ".42". The offset from %z has no colon, as in "+0100".
  std::snprintf(text, sizeof text, "%s.%03d%s", head, static_cast<int>(ms % 1000), zone);
  return text;
}

// ---- Events ----

VekIngestEvent::VekIngestEvent(int subcategory_) : subcategory(subcategory_) {
  // Taken here and not when the JSON is written, because the event can wait in the queue and in a
  // partial batch before it is posted.
  time = IngestTimeText();
  HttpUtils::GenerateRandomId(guid);
  VekLibFactory* context = VekLibFactory::GetInstance();
  const std::string session = context->GetSessionId();
  // Keeps the part before the first dot: "abc.def" gives "abc". Without a dot, find returns npos
  // and substr takes the whole id.
  sessionGuid = session.substr(0, session.find('.'));
  // An event marks one moment, so a duration worked out from start and end is zero.
  dtsStart = dtsEnd = time;
  category = "DESKTOP";
  const VekAppRuntimeConfig* app = context->GetAppRuntimeConfig();
  // Without an application configuration the language falls back to US English rather than to
  // "EMPTY".
  language = app ? app->locale : std::string("en_US");
  sourceDevice = context->GetMachineName();
  OSUtils::GetOSVersion(osVersion);
  componentName = "Vek Library";
  componentVersion = VekRuntimeConfig::kLibraryVersion;
  // These five members are assigned only when there is a runtime configuration. They are copied
  // into the event, so a later change of configuration does not alter an event already queued.
  if (const VekRuntimeConfig* config = context->GetRuntimeConfig()) {
    sourceName = config->GetAppId();
    sourceVersion = config->GetAppVersion();
    scope = config->GetScope();
    clientId = config->GetClientId();
    environment = config->GetEnvironment();
  }
}

// Keeps the caller's client id and scope in members of their own, beside the clientId and scope
// that the base constructor takes from the runtime configuration. toJson writes the caller's pair.
VekIngestNetworkEvent::VekIngestNetworkEvent(int subcategory_, const std::string& clientId_,
                                             const std::string& scope_, int errorCode_, int osErrorCode_,
                                             const std::string& apiName_, const std::string& contextGuid_)
    : VekIngestEvent(subcategory_),
      contextGuid(contextGuid_),
      callerClientId(clientId_),
      callerScope(scope_),
      osErrorCode(osErrorCode_),
      apiName(apiName_),
      errorCode(errorCode_) {
  // The base constructor sets only the subcategory. Each derived constructor has to choose its
  // workflow and subtype, since WriteIngestEvent turns both into text.
  workflow = kIngestWorkflowNetwork;
  subtype = kIngestSubtypeResponse;
}

void VekIngestNetworkEvent::toJson(Json::Value& data) {
  Put(data, "env.api.name", apiName);
  Put(data, "event.context_guid", contextGuid);
  Put(data, "event.error_code", std::to_string(errorCode));
  Put(data, "source.client_id", callerClientId);
  // Commas become bars here and in the workflow and profile events: "a,b" goes out as "a|b".
  // Storage events use an underscore instead.
  Put(data, "user.service_code", Replace(callerScope, ',', '|'));
  // Read when the event is written, not when it was made. A change of operating mode while the
  // event is queued therefore shows up in it; workflow and profile events carry their own copy.
  Put(data, "vek.operating_mode", OperatingModeText(VekIngestUserData::GetInstance()->GetOperatingMode()));
  Put(data, "vek.os_error_code", std::to_string(osErrorCode));
}

// Takes only the codes and the caller. The window sizes, ids and URLs are plain members that
// SendWorkflowIngestEvent fills in before the event is queued.
VekIngestWorkflowEvent::VekIngestWorkflowEvent(int subcategory_, int operatingMode_, int errorCode_,
                                               const std::string& clientId_, const std::string& scope_)
    : VekIngestEvent(subcategory_),
      operatingMode(operatingMode_),
      errorCode(errorCode_),
      callerClientId(clientId_),
      callerScope(scope_) {
  workflow = kIngestWorkflowNotification;
  subtype = kIngestSubtypeNotification;
}

void VekIngestWorkflowEvent::toJson(Json::Value& data) {
  Put(data, "content.action", entryUrl);
  Put(data, "content.category", workflowType);
  Put(data, "content.id", workflowId);
  Put(data, "content.size", windowSizes);
  Put(data, "event.error_code", std::to_string(errorCode));
  // This text and the value below are fixed for workflow events, whatever their subcategory or
  // error code.
  Put(data, "event.error_type", "RESPONSE_PROVISIONAL");
  Put(data, "event.value", "Subsequent");
  Put(data, "source.client_id", callerClientId);
  Put(data, "user.service_code", Replace(callerScope, ',', '|'));
  Put(data, "vek.destination_url", interceptUrl);
  Put(data, "vek.operating_mode", OperatingModeText(operatingMode));
}

// Carries two results: resultStatus is the status of the API call, while errorCode is the status
// inside the profile result.
VekIngestProfileEvent::VekIngestProfileEvent(int subcategory_, int resultStatus_, int errorCode_, int operatingMode_,
                                             const std::string& clientId_, const std::string& scope_,
                                             int responseType_)
    : VekIngestEvent(subcategory_),
      resultStatus(resultStatus_),
      errorCode(errorCode_),
      operatingMode(operatingMode_),
      callerClientId(clientId_),
      callerScope(scope_),
      responseType(responseType_) {
  workflow = kIngestWorkflowProfile;
  subtype = kIngestSubtypeNotification;
}

void VekIngestProfileEvent::toJson(Json::Value& data) {
  Put(data, "content.status", std::to_string(resultStatus));
  Put(data, "event.error_code", std::to_string(errorCode));
  Put(data, "event.error_type", ProfileResponseTypeText(responseType));
  // Derived from the subcategory alone: 2 gives the first text, any other number the second.
  Put(data, "event.value", subcategory == 2 ? "Inital" : "Subsequent");
  Put(data, "source.client_id", callerClientId);
  Put(data, "user.service_code", Replace(callerScope, ',', '|'));
  Put(data, "vek.operating_mode", OperatingModeText(operatingMode));
}

// The system error stays a text, the same form in which VekIngestErrorFilter compares it before
// the event is made.
VekIngestStorageEvent::VekIngestStorageEvent(int subcategory_, int errorCode_, const std::string& osErrorText_)
    : VekIngestEvent(subcategory_), errorCode(errorCode_), osErrorText(osErrorText_) {
  workflow = kIngestWorkflowStorage;
  subtype = kIngestSubtypeResponse;
}

void VekIngestStorageEvent::toJson(Json::Value& data) {
  // Worked out once for the two members that use it, so an unmapped subcategory is logged once per
  // event.
  const std::string value = IngestValueText(StorageValueCategory(subcategory));
  Put(data, "content.category", value);
  Put(data, "event.error_code", std::to_string(errorCode));
  Put(data, "event.value", value);
  // Storage events get no client id or scope from their sender, so they use the pair the base
  // constructor copied from the runtime configuration.
  Put(data, "source.client_id", clientId);
  Put(data, "user.service_code", Replace(scope, ',', '_'));
  Put(data, "vek.operating_mode", OperatingModeText(VekIngestUserData::GetInstance()->GetOperatingMode()));
  Put(data, "vek.os_error_code", osErrorText);
}

// Writes the members common to the event types and then lets the event add its own. It runs on the
// ingest worker while a batch body is built, so the getters it calls must cope with being used
// from that thread.
void WriteIngestEvent(VekIngestEvent& event, Json::Value& out) {
  // Fetched at writing time and stored in the event, which is why the event is not passed as
  // const.
  event.deviceGuid = VekLibFactory::GetInstance()->GetDeviceId();
  Put(out, "time", event.time);
  Put(out, "project", DeploymentConfig::Get(DeploymentConfig::kVekIntakeAPIKey));
  Put(out, "environment", IngestEnvironmentText(event.environment));
  Put(out, "ingesttype", "pellura");
  // A reference into out, so the writes below land in the caller's document and need no copy at
  // the end.
  Json::Value& data = out["data"];
  data = Json::Value(Json::objectValue);
  Put(data, "env.com.name", event.componentName);
  Put(data, "env.com.version", event.componentVersion);
  Put(data, "event.category", event.category);
  Put(data, "event.device_guid", event.deviceGuid);
  Put(data, "event.dts_end", event.dtsEnd);
  Put(data, "event.dts_start", event.dtsStart);
  Put(data, "event.guid", event.guid);
  Put(data, "event.language", event.language);
  Put(data, "event.session_guid", event.sessionGuid);
  Put(data, "event.subcategory", IngestSubcategoryText(event.subcategory));
  Put(data, "event.subtype", IngestSubtypeText(event.subtype));
  // Fixed for the events written here, including those whose error code is 0.
  Put(data, "event.type", "error");
  // The id from the last profile that could be read. If the user changed while the event was
  // queued, the newer id is written.
  Put(data, "event.user_guid", VekIngestUserData::GetInstance()->GetAuthId());
  Put(data, "user.account_type", VekIngestUserData::GetInstance()->GetAccountType());
  Put(data, "event.workflow", IngestWorkflowText(event.workflow));
  Put(data, "source.device", event.sourceDevice);
  Put(data, "source.name", event.sourceName);
  Put(data, "source.os_version", event.osVersion);
  Put(data, "source.platform", "Mac-x86:64");
  Put(data, "source.version", event.sourceVersion);
  // Comes last, so a type that writes a name already used above replaces the common value.
  event.toJson(data);
}

// ---- User data and filter ----

VekIngestUserData* VekIngestUserData::GetInstance() {
  static std::mutex creation;
  static VekIngestUserData* instance = nullptr;
  // Covers the test and the creation together, so two threads that arrive at once get the same
  // object. It is not deleted, and a worker still writing events during process exit can go on
  // using it.
  std::lock_guard<std::mutex> guard(creation);
  if (instance == nullptr) instance = new VekIngestUserData;
  return instance;
}

namespace {

// A member of the profile as text; "" when the profile is no object or lacks it.
std::string Member(const Json::Value& root, const char* name) {
  // A null member converts to "". An array or object does not convert and makes asString throw,
  // which UpdateFromProfile catches.
  return root.isObject() && root.isMember(name) ? root[name].asString() : std::string();
}

}  // namespace

void VekIngestUserData::UpdateFromProfile(
    const zubro::vek::APIStatusResult<zubro::vek::GetVekProfileResult>& result) {
  // No result, or a result with an empty profile, leaves the last known user in place instead of
  // clearing it.
  if (!result.result) return;
  const std::string& text = result.result->GetProfile().GetUserProfile();
  if (text.empty()) return;
  std::lock_guard<std::mutex> guard(mutex_);
  try {
    Json::Value root;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    if (!reader->parse(text.data(), text.data() + text.size(), &root, nullptr)) return;
    // Both values are read into locals before either member changes. If the second conversion
    // throws, the stored id and account type still belong to the same profile.
    std::string authId = Member(root, "authId");
    std::string accountType = Member(root, "accountType");
    // A profile that parses but lacks a member clears the stored value, and events then carry
    // "EMPTY" for it.
    authId_ = std::move(authId);
    accountType_ = std::move(accountType);
  } catch (...) {
    // A profile that cannot be read leaves the user id and account type as they were.
  }
}

// StartIngest calls this at the end of each start. The value feeds network and storage events, and
// workflow events that come without a profile result.
void VekIngestUserData::SetOperatingMode(int mode) {
  std::lock_guard<std::mutex> guard(mutex_);
  operatingMode_ = mode;
}

int VekIngestUserData::GetOperatingMode() {
  std::lock_guard<std::mutex> guard(mutex_);
  return operatingMode_;
}

// Returns a copy made under the lock, so the caller's string is unaffected when another thread
// replaces the profile data.
std::string VekIngestUserData::GetAuthId() {
  std::lock_guard<std::mutex> guard(mutex_);
  return authId_;
}

std::string VekIngestUserData::GetAccountType() {
  std::lock_guard<std::mutex> guard(mutex_);
  return accountType_;
}

// Decides by the exact text alone and ignores the subcategory: "-25300" is held back, while the
// same number with a space or a prefix passes.
bool VekIngestErrorFilter::ShouldReport(int, const std::string& osErrorText) {
  static const std::set<std::string>* filtered = new std::set<std::string>{"-25299", "-25300"};
  return filtered->count(osErrorText) == 0;
}

// ---- Entry points ----

void SendNetworkIngestEvent(int subcategory, const std::string& clientId, const std::string& scope, int errorCode,
                            int, int osErrorCode, const std::string& apiName, const std::string& contextGuid) {
  // Spares building an event that would be dropped. AddEvent tests again, because the state can
  // change between the two calls. The unnamed parameter, the HTTP status, is accepted but not
  // recorded.
  if (!VekIngestManager::IsRunning()) return;
  VekIngestManager::AddEvent(std::make_shared<VekIngestNetworkEvent>(subcategory, clientId, scope, errorCode,
                                                                     osErrorCode, apiName, contextGuid));
}

// For callers that have no client id and scope of their own: the current runtime configuration
// supplies both.
void SendConfiguredNetworkIngestEvent(int subcategory, int errorCode, int httpStatus, int osErrorCode,
                                      const std::string& apiName, const std::string& contextGuid) {
  SendNetworkIngestEvent(subcategory, RuntimeClientId(), RuntimeScope(), errorCode, httpStatus, osErrorCode, apiName,
                         contextGuid);
}

void SendWorkflowIngestEvent(int subcategory, const std::string& workflowJson,
                             const zubro::vek::APIStatusResult<zubro::vek::GetVekProfileResult>& result) {
  if (workflowJson.empty()) return;
  bool ok = false;
  std::unique_ptr<WorkflowEntity> entity = WorkflowEntity::FromJsonString(workflowJson, ok);
  // A workflow that cannot be read gives no event at all, since its id, type and URLs are what the
  // event is about.
  if (!ok || !entity) return;
  int operatingMode = 0, errorCode = 0;
  if (result.result) {
    operatingMode = result.result->GetProfile().GetOperatingMode();
    errorCode = result.result->GetProfileStatus().value();
  } else {
    // Without a profile result the mode last given to StartIngest is used, and the error code
    // stays 0.
    operatingMode = VekIngestUserData::GetInstance()->GetOperatingMode();
  }
  std::string sizes;
  // Adds one block per size that is present. An initial size of 400 by 300 and a maximum of 800 by
  // 600, with no minimum, give "Init:[400x300] Max:[800x600]". With no sizes at all the text stays
  // empty and is written as "EMPTY".
  auto dimension = [&sizes](const char* label, const WorkflowDimensions* d) {
    if (d == nullptr) return;
    sizes += std::string(label) + "[" + std::to_string(d->GetWidth()) + "x" + std::to_string(d->GetHeight()) + "]";
  };
  dimension("Init:", entity->GetInitialDimensions());
  dimension(" Min:", entity->GetMinDimensions());
  dimension(" Max:", entity->GetMaxDimensions());
  if (!VekIngestManager::IsRunning()) return;
  auto event = std::make_shared<VekIngestWorkflowEvent>(subcategory, operatingMode, errorCode, RuntimeClientId(),
                                                        RuntimeScope());
  // These members must be set before AddEvent. From then on the worker shares the event and may be
  // writing it.
  event->windowSizes = sizes;
  event->workflowId = entity->GetId();
  event->workflowType = entity->GetType();
  event->entryUrl = entity->GetEntryUrl();
  event->interceptUrl = entity->GetInterceptUrl();
  VekIngestManager::AddEvent(event);
}

// Reports the call status and, if there is a result, the status inside it. Without a result the
// error code is 0 and the mode is 0, which is written as "Unknown"; the stored mode is not
// consulted here.
void SendProfileIngestEvent(int subcategory,
                            const zubro::vek::APIStatusResult<zubro::vek::GetVekProfileResult>& result,
                            int responseType) {
  int errorCode = 0, operatingMode = 0;
  if (result.result) {
    errorCode = result.result->GetProfileStatus().value();
    operatingMode = result.result->GetProfile().GetOperatingMode();
  }
  if (!VekIngestManager::IsRunning()) return;
  VekIngestManager::AddEvent(std::make_shared<VekIngestProfileEvent>(
      subcategory, result.status.value(), errorCode, operatingMode, RuntimeClientId(), RuntimeScope(), responseType));
}

namespace {

// Operations 2 and 5 share a code. Those without a case, such as 1 and 6, get the general 503.
int StorageErrorCode(int operation) {
  switch (operation) {
    case 2: return 239;
    case 3: return 240;
    case 4: return 241;
    case 5: return 239;
    default: return 503;
  }
}

// The common gate of the three storage entry points: nothing is built when the service is not
// running or the system error is one that is filtered out.
void SendStorageEvent(int subcategory, int errorCode, const std::string& osErrorText) {
  if (!VekIngestManager::IsRunning() || !VekIngestErrorFilter::ShouldReport(subcategory, osErrorText)) return;
  VekIngestManager::AddEvent(std::make_shared<VekIngestStorageEvent>(subcategory, errorCode, osErrorText));
}

}  // namespace

void SendStorageErrorIngestEvent(int operation, const std::string& osErrorText) {
  // Operations 1 and 6 have subcategories of their own and the rest share the generic 25.
  // Operation 3, for example, gives subcategory 25 with error code 240.
  const int subcategory = operation == 1 ? 34 : operation == 6 ? 33 : 25;
  SendStorageEvent(subcategory, StorageErrorCode(operation), osErrorText);
}

// For callers that know the exact subcategory; only the error code is derived from the operation.
void SendKeychainIngestEvent(int operation, const std::string& osErrorText, int subcategory) {
  SendStorageEvent(subcategory, StorageErrorCode(operation), osErrorText);
}

// Picks the subcategory from both the item and the operation. "Password" with operation 3 gives 46
// and error code 240; with operation 7 it gives the row's fallback, 27 and 103.
void SendStorageItemIngestEvent(const std::string& itemAccount, int operation, const std::string& osErrorText) {
  // One row per known account: the subcategories for operations 2, 3 and 4, then the subcategory
  // and error code for any other operation.
  struct Row {
    const char* account;
    int read, write, remove, other, otherCode;
  };
  static const Row rows[] = {
      {"User DT", 35, 44, 53, 26, 219},      {"Username", 36, 45, 54, 27, 103},
      {"Password", 37, 46, 55, 27, 103},     {"User OS Info", 41, 50, 59, 29, 242},
      {"User Profile", 40, 49, 58, 29, 242},
  };
  // Stays in force for an account that is not in the table, whatever the operation.
  int subcategory = 25, errorCode = 503;
  for (const Row& row : rows) {
    if (itemAccount != row.account) continue;
    switch (operation) {
      case 2: subcategory = row.read; errorCode = 239; break;
      case 3: subcategory = row.write; errorCode = 240; break;
      case 4: subcategory = row.remove; errorCode = 241; break;
      default: subcategory = row.other; errorCode = row.otherCode; break;
    }
    // Leaves the loop; the breaks above only leave the switch.
    break;
  }
  SendStorageEvent(subcategory, errorCode, osErrorText);
}

}  // namespace zubro::vek::internal
