#pragma once
// The sign-in library's own usage events: the vocabulary, the four event kinds (network, workflow,
// profile, storage), the user data every event carries, the filter of storage errors, the event
// writer and the entry points through which the library reports. Events are queued by the ingest
// manager (VekIngestManager.h) and written only when their batch is sent.
#include <memory>
#include <mutex>
#include <string>

#include "signin/services/APIStatusResult.h"

namespace Json {
class Value;
}

namespace zubro::vek::internal {

enum VekIngestWorkflow : int {
  kIngestWorkflowProfile = 1,
  kIngestWorkflowNotification = 2,
  kIngestWorkflowNetwork = 3,
  kIngestWorkflowStorage = 4,
};

enum VekIngestSubtype : int { kIngestSubtypeNotification = 0, kIngestSubtypeResponse = 1 };

// Subcategories whose numbers other parts of the library name.
enum VekIngestSubcategory : int {
  kIngestGetPrincipal = 35,
  kIngestGetProxyUsername = 36,
  kIngestGetProxyPwd = 37,
};

// Texts of the enumerations; an unmapped workflow, subcategory or value writes an error line and
// gives "NotDefine".
std::string IngestWorkflowText(int workflow);
std::string IngestSubcategoryText(int subcategory);
std::string IngestValueText(int value);
std::string IngestSubtypeText(int subtype);
std::string OperatingModeText(int mode);
std::string ProfileResponseTypeText(int responseType);
std::string IngestEnvironmentText(int environment);
// Value category of a storage subcategory (0 when it has none).
int StorageValueCategory(int subcategory);
// Local time "YYYY-MM-DDTHH:MM:SS.mmm+zzzz".
std::string IngestTimeText();

class VekIngestEvent {
 public:
  explicit VekIngestEvent(int subcategory);
  virtual ~VekIngestEvent() = default;
  // Writes the members of the event's kind into the "data" object.
  virtual void toJson(Json::Value& data) = 0;

  std::string time, guid, sessionGuid;
  int workflow = 0;
  std::string dtsStart, dtsEnd, category;
  int subtype = 0;
  int subcategory;
  std::string language, deviceGuid, sourceDevice, sourceName, sourceVersion, osVersion, componentName,
      componentVersion, scope, clientId;
  int environment = 6;
};

class VekIngestNetworkEvent : public VekIngestEvent {
 public:
  VekIngestNetworkEvent(int subcategory, const std::string& clientId, const std::string& scope, int errorCode,
                        int osErrorCode, const std::string& apiName, const std::string& contextGuid);
  void toJson(Json::Value& data) override;

  std::string contextGuid, callerClientId, callerScope;
  int osErrorCode;
  std::string apiName;
  int errorCode;
};

class VekIngestWorkflowEvent : public VekIngestEvent {
 public:
  VekIngestWorkflowEvent(int subcategory, int operatingMode, int errorCode, const std::string& clientId,
                         const std::string& scope);
  void toJson(Json::Value& data) override;

  int operatingMode, errorCode;
  std::string callerClientId, callerScope, workflowId, workflowType, entryUrl, interceptUrl, windowSizes;
};

class VekIngestProfileEvent : public VekIngestEvent {
 public:
  VekIngestProfileEvent(int subcategory, int resultStatus, int errorCode, int operatingMode,
                        const std::string& clientId, const std::string& scope, int responseType);
  void toJson(Json::Value& data) override;

  int resultStatus, errorCode, operatingMode;
  std::string callerClientId, callerScope;
  int responseType;
};

class VekIngestStorageEvent : public VekIngestEvent {
 public:
  VekIngestStorageEvent(int subcategory, int errorCode, const std::string& osErrorText);
  void toJson(Json::Value& data) override;

  int errorCode;
  std::string osErrorText;
};

// The process-wide user data of every event (the user's "authId" and "accountType" from the last
// readable profile); every read and write takes its mutex.
class VekIngestUserData {
 public:
  static VekIngestUserData* GetInstance();
  void UpdateFromProfile(const zubro::vek::APIStatusResult<zubro::vek::GetVekProfileResult>& result);
  void SetOperatingMode(int mode);
  int GetOperatingMode();
  std::string GetAuthId();
  std::string GetAccountType();

 private:
  VekIngestUserData() = default;
  std::mutex mutex_;
  std::string authId_;
  std::string accountType_;
  int operatingMode_ = 0;
};

class VekIngestErrorFilter {
 public:
  // False exactly for the OS statuses "-25299" (duplicate item) and "-25300" (item not found).
  static bool ShouldReport(int subcategory, const std::string& osErrorText);
};

// The event writer: the top-level members into `out`, then the event's data members into "data".
void WriteIngestEvent(VekIngestEvent& event, Json::Value& out);

// ---- Entry points (each does nothing while the ingest manager is not running) ----
void SendNetworkIngestEvent(int subcategory, const std::string& clientId, const std::string& scope, int errorCode,
                            int httpStatus, int osErrorCode, const std::string& apiName,
                            const std::string& contextGuid);
void SendConfiguredNetworkIngestEvent(int subcategory, int errorCode, int httpStatus, int osErrorCode,
                                      const std::string& apiName, const std::string& contextGuid);
void SendWorkflowIngestEvent(int subcategory, const std::string& workflowJson,
                             const zubro::vek::APIStatusResult<zubro::vek::GetVekProfileResult>& result);
void SendProfileIngestEvent(int subcategory,
                            const zubro::vek::APIStatusResult<zubro::vek::GetVekProfileResult>& result,
                            int responseType);
void SendStorageErrorIngestEvent(int operation, const std::string& osErrorText);
void SendKeychainIngestEvent(int operation, const std::string& osErrorText, int subcategory);
void SendStorageItemIngestEvent(const std::string& itemAccount, int operation, const std::string& osErrorText);

}  // namespace zubro::vek::internal
