#pragma once
// The sign-in library's process-wide context: the runtime configuration, the library logger (the
// logger registry), cached machine and user facts, and the library state that switches logging off
// at shutdown.
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "signin/services/APIStatusResult.h"
#include "signin/services/VekRuntimeConfig.h"

namespace zubro::vek {
class VekCommonLib;
class VekProfileProvider;
}  // namespace zubro::vek

namespace zubro::vek::internal {

class Logger;
class LogTargetBase;
class FileDescriptorHolder;
class StorageManager;
class InMemoryStorage;
class IdentityMgtSystemConnector;
struct TyxConnectorConfig;
class IUserPrincipalMgr;
class VekUCommands;
class ROBWebAPIConnector;
class NUWorkflowMgr;

class VekLibFactory {
 public:
  static VekLibFactory* GetInstance();
  // The library logger with its component set, or null in "SHUTDOWN_STATE" or when it cannot be
  // built. Callers hold VekLogMutex() until their log call returns.
  static Logger* GetLogger(const std::string& component, const std::string& logName, const std::string& logSuffix);
  static std::string GetLibraryState();
  static void SetLibraryState(const std::string& state, bool force);
  static void EnterShutdownState();
  // Re-initialisation and library shutdown: drops the context, the session id, the in-memory
  // sign-in state, the identifier cache and the in-memory proxy credentials; logging works again
  // afterwards. False when there was no context.
  static bool Shutdown();

  ~VekLibFactory();

  // The process-wide slot of an optional descriptor holder, closed and dropped when the context is
  // destroyed at process exit.
  static std::unique_ptr<FileDescriptorHolder>& FileDescriptorSlot();

  void SetRuntimeConfig(std::unique_ptr<VekRuntimeConfig> config);
  VekRuntimeConfig* GetRuntimeConfig() const { return runtimeConfig_.get(); }
  void SetAppRuntimeConfig(std::unique_ptr<VekAppRuntimeConfig> config);
  VekAppRuntimeConfig* GetAppRuntimeConfig() const { return appRuntimeConfig_.get(); }
  std::string GetSessionId();
  bool IsVDI();
  bool GetSyncAuth();
  std::string GetMachineName();
  std::string GetDeviceId();
  std::string GetOSUserGuid();
  std::unique_ptr<IZubroEndpointConfig> CreateEndpointConfig();
  // The identity connector's configuration: empty arguments take the runtime configuration's values;
  // null when the library is not configured.
  std::unique_ptr<TyxConnectorConfig> CreateTyxConnectorConfig(const std::string& scope, const std::string& clientId,
                                                               const std::string& clientSecret);
  // For tests: CreateTyxConnector hands its configuration to this maker (empty: the real connector).
  using TyxConnectorMaker =
      std::function<std::unique_ptr<IdentityMgtSystemConnector>(std::unique_ptr<TyxConnectorConfig>)>;
  static void SetTyxConnectorMakerForTesting(TyxConnectorMaker maker);
  // Always a connector; its configuration is empty when the library is not configured.
  std::unique_ptr<IdentityMgtSystemConnector> CreateTyxConnector(const std::string& scope, const std::string& clientId,
                                                                 const std::string& clientSecret);
  // The workflow service connector, with a copy of the runtime configuration's workflow service host
  // (no host without a runtime configuration).
  std::unique_ptr<ROBWebAPIConnector> CreateROBWebAPIConnector();
  // The named-user workflow manager filled with the application's and the device's facts; null
  // without a runtime configuration.
  std::unique_ptr<NUWorkflowMgr> CreateNUWorkflowMgr();
  // The library's identity operations (one process-wide object).
  static VekCommonLib* GetCommonLib();
  // A new profile provider for one profile call.
  std::unique_ptr<VekProfileProvider> CreateProfileProvider();
  // A new item store made with the current IsVDI (callers pass 1 as the run mode).
  std::unique_ptr<StorageManager> CreateStorageManager(int defaultRunMode);
  InMemoryStorage* GetInMemoryStorage();
  // Called on local sign-out; nothing to do here.
  void NotifyLocalSignout() {}

  // ---- Principal store, helper commands and usage events ----
  // A new principal manager with its own DAOs.
  std::unique_ptr<IUserPrincipalMgr> CreateUserPrincipalManager();
  // The process-wide helper commands, named after the configured application id and version.
  VekUCommands* GetVekUCommands();
  // The stored principal's identifier (unless skipped), else the one cached here, else a new UUID.
  std::string GetIdentifierForTyxInteraction(bool skipStoredPrincipal);
  // Forgets the identifier cached here (local sign-out): the next one asked for without a stored
  // principal is a new UUID.
  void ForgetIdentifierForTyxInteraction();
  static void StartIngest(int operatingMode);
  static void ShutdownIngest();
  static void SetIngestUserData(const APIStatusResult<GetVekProfileResult>& result);

 private:
  VekLibFactory();

  std::unique_ptr<VekRuntimeConfig> runtimeConfig_;
  std::unique_ptr<VekAppRuntimeConfig> appRuntimeConfig_;
  std::string deviceId_;
  std::string machineName_;
  std::unique_ptr<Logger> logger_;
  LogTargetBase* logTarget_ = nullptr;  // owned by the logging core while registered
  std::string osUserId_;
  bool vdi_ = false, vdiUnread_ = true;
  bool syncAuth_ = false, syncAuthUnread_ = true;
  bool shutdownOnDestroy_ = true;
  std::mutex vdiLock_, syncAuthLock_, deviceIdLock_, machineNameLock_, osUserLock_;
  std::mutex identifierLock_;
  std::string identifierForTyx_;
};

}  // namespace zubro::vek::internal
