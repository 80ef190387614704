/*
 * Keeps the process-wide context of the sign-in library and builds from it the loggers,
 * connectors, storage and workflow objects that callers ask for. GetInstance makes the context on
 * demand; the two configuration setters then fill it for the Create methods and move the library
 * state along. That state lives outside the context and so outlasts it. Shutdown retires the
 * context and readies the process for another, while process exit destroys the current one. The
 * shared locks nest in the order log lock, state lock, context lock. The functions in the library
 * namespace let the foundation reach all this without knowing the class.
 */
#include "signin/services/VekLibFactory.h"

#include <vector>

#include "signin/services/NUWorkflowMgr.h"
#include "signin/services/ROBWebAPIConnector.h"
#include "signin/services/TyxConnector.h"
#include "signin/services/TyxProfileProvider.h"
#include "signin/services/UserPrincipal.h"
#include "signin/services/VekIngestEvent.h"
#include "signin/services/VekIngestManager.h"
#include "signin/services/VekStatusCode.h"
#include "signin/services/VekUCommands.h"

#include "signin/foundation/LibraryServices.h"
#include "signin/foundation/VekConstants.h"
#include "signin/foundation/http/SessionIdManager.h"
#include "signin/foundation/logging/Logger.h"
#include "signin/foundation/logging/VekLog.h"
#include "signin/foundation/platform/FileSystemUtils.h"
#include "signin/foundation/platform/OSUtils.h"
#include "signin/foundation/storage/DeviceIdentifier.h"
#include "signin/foundation/storage/InMemoryStorage.h"
#include "signin/foundation/storage/StorageManager.h"

namespace zubro::vek::internal {

namespace {

// Process-wide values; allocated once and never destroyed, so that log statements made while the
// process exits find them intact.
struct Globals {
  std::mutex stateLock;    // the library state and the creation of the logger
  std::mutex contextLock;  // creation and destruction of the context
  // Empty until a configuration setter or a shutdown writes it. At kShutdownState GetLogger hands
  // out no logger and unforced changes are ignored.
  std::string state;
  // Set by the first EnterShutdownState and cleared by Shutdown; entries in between do nothing.
  bool shutdownEntered = false;
  std::unique_ptr<VekLibFactory>* context = new std::unique_ptr<VekLibFactory>;
  // Contexts replaced by Shutdown. Library threads hold the context pointer from GetInstance across
  // their calls (GetDeviceId, GetRuntimeConfig, ...), so a replaced context stays allocated until the
  // process ends; re-initialisation happens a few times per run at most.
  std::vector<std::unique_ptr<VekLibFactory>>* retired = new std::vector<std::unique_ptr<VekLibFactory>>;
};
// The function-local static makes creation thread-safe and independent of static initialisation
// order, and holding a pointer means no destructor runs at exit.
Globals& G() {
  static Globals* globals = new Globals;
  return *globals;
}

// Destroys the context at process exit (entering the shutdown state first).
struct ContextReaper {
  ~ContextReaper() {
    std::unique_ptr<VekLibFactory> doomed;
    {
      // The context is only moved out under the lock; it is destroyed when doomed leaves the outer
      // scope, after the release. Its destructor takes the state lock, which must come before the
      // context lock, so destroying it in here would invert the order.
      std::lock_guard<std::mutex> guard(G().contextLock);
      doomed = std::move(*G().context);
    }
  }
};

}  // namespace

// Reads the sync-auth preference early so that later calls find it cached. GetInstance runs this
// under the context lock, a non-recursive mutex, so nothing reached from here may call GetInstance
// or GetLogger.
VekLibFactory::VekLibFactory() { GetSyncAuth(); }

// Shutdown clears shutdownOnDestroy_ before it retires a context, so an old context can neither
// put the library of its successor into the shutdown state nor close the descriptor slot, which is
// static and shared by all contexts. The caller must hold neither global lock, because
// EnterShutdownState takes the state lock.
VekLibFactory::~VekLibFactory() {
  if (shutdownOnDestroy_) {
    EnterShutdownState();
    if (auto& slot = FileDescriptorSlot()) {
      slot->Close();
      slot.reset();
    }
  }
}

std::unique_ptr<FileDescriptorHolder>& VekLibFactory::FileDescriptorSlot() {
  static auto* slot = new std::unique_ptr<FileDescriptorHolder>;
  return *slot;
}

VekLibFactory* VekLibFactory::GetInstance() {
  // Constructed on the first call, before any context exists, so its destructor is already
  // registered for process exit. If Shutdown left no context, it has nothing to destroy.
  static ContextReaper reaper;
  std::lock_guard<std::mutex> guard(G().contextLock);
  // Also true after Shutdown has moved the context out: the next caller gets a new one, whose
  // configurations must be set again.
  if (!*G().context) G().context->reset(new VekLibFactory);
  return G().context->get();
}

// Returns the one logger of the context, made on first use, or nullptr in the shutdown state and
// after any exception, so callers must test the result. The logger is shared and setComponent
// changes it for everybody; hold VekLogMutex from this call until the record is written, as
// GetIdentifierForTyxInteraction does. The names matter only when the logger is made: a later call
// with another logName still gets the first file.
Logger* VekLibFactory::GetLogger(const std::string& component, const std::string& logName,
                                 const std::string& logSuffix) {
  // Lock order: the state lock, then the context lock.
  std::lock_guard<std::mutex> guard(G().stateLock);
  if (G().state == kShutdownState) return nullptr;
  try {
    VekLibFactory* context = GetInstance();
    if (!context->logger_) {
      auto* target = new LogTargetDefault(kVekName);
      target->setLogLevel(30, logName);
      const std::string names = logName + logSuffix;
      // For example, logName "signin" with suffix "_ui" gives VekClient_signin_ui.log, and two
      // empty names give VekClient_default.log.
      const std::string file = "VekClient_" + (names.empty() ? std::string("default") : names) + ".log";
      target->setLogFile(file.c_str(), "");
      // Only a registered target is remembered, for Shutdown to unregister; a refused one is still
      // owned here and deleted. The logger is made in both cases.
      if (LoggingCore::getInstance()->registerTarget(target)) {
        context->logTarget_ = target;
      } else {
        delete target;
      }
      auto logger = std::make_unique<Logger>(kVekName);
      logger->setSessionId(context->GetSessionId().c_str());
      logger->setDomain(kVekName);
      logger->setSubDomain("vek-lib");
      // Stored last, so an exception during the setup leaves logger_ empty and the next call tries
      // again.
      context->logger_ = std::move(logger);
    }
    context->logger_->setComponent(component.c_str());
    return context->logger_.get();
  } catch (...) {
    return nullptr;
  }
}

std::string VekLibFactory::GetLibraryState() {
  std::lock_guard<std::mutex> guard(G().stateLock);
  return G().state;
}

// Without force, kShutdownState sticks, so a configuration that arrives late cannot bring the
// library back to life.
void VekLibFactory::SetLibraryState(const std::string& state, bool force) {
  std::lock_guard<std::mutex> guard(G().stateLock);
  if (force || G().state != kShutdownState) G().state = state;
}

void VekLibFactory::EnterShutdownState() {
  std::lock_guard<std::mutex> guard(G().stateLock);
  if (G().shutdownEntered) return;
  G().shutdownEntered = true;
  if (G().state != kShutdownState) G().state = kShutdownState;
}

// Returns true if this call retired the context and false if there was none to retire; of two
// racing calls only one gets true. The shared caches are emptied first, then the context is
// swapped out, then its log target is dropped, and the state is reopened last.
bool VekLibFactory::Shutdown() {
  {
    std::lock_guard<std::mutex> guard(G().contextLock);
    if (!*G().context) return false;
  }
  // Steps that may log run while the context still stands and the context lock is free (a log
  // statement takes the context lock through GetInstance).
  ClearRefreshTokenMap();
  ClearAccessTokenMap();
  ClearTyxProfileMap();
  ClearThrottledRequestStates();
  VekUCommands::ReleaseInstance();
  InMemoryStorage::GetInstance()->Reset();
  LogTargetBase* retiredTarget = nullptr;
  {
    // The state lock too (taken first, as GetLogger does): GetLogger makes the context's logger and
    // log target under it, and the target is read here.
    std::lock_guard<std::mutex> state(G().stateLock);
    std::lock_guard<std::mutex> guard(G().contextLock);
    if (!*G().context) return false;  // another shutdown took it meanwhile
    (*G().context)->shutdownOnDestroy_ = false;
    retiredTarget = (*G().context)->logTarget_;
    G().retired->push_back(std::move(*G().context));
  }
  // The target was read under the two locks but is unregistered after their release. A log writer
  // holds VekLogMutex while GetLogger takes the state lock, so taking VekLogMutex inside the state
  // lock could deadlock.
  if (retiredTarget != nullptr) {
    // The next context writes its own log file: the old file gets no more records. Writers hold the
    // log lock while they go through the logging core's targets.
    std::lock_guard<std::mutex> guard(VekLogMutex());
    LoggingCore::getInstance()->unregisterTarget(retiredTarget);
  }
  SessionIdManager::Reset();
  StorageManager::ClearProxyCredentials();
  DeviceIdentifierCache::GetInstance()->Clear();
  // After the context lock is released: GetLogger takes the state lock before the context lock.
  {
    std::lock_guard<std::mutex> guard(G().stateLock);
    // Written directly, since an unforced SetLibraryState would not leave kShutdownState. Clearing
    // the flag lets EnterShutdownState work again for the next context.
    G().state = kWorkflowState;
    G().shutdownEntered = false;
  }
  return true;
}

// Takes ownership and deletes the previous configuration, so a pointer from GetRuntimeConfig must
// not be kept across this call.
void VekLibFactory::SetRuntimeConfig(std::unique_ptr<VekRuntimeConfig> config) {
  runtimeConfig_ = std::move(config);
  SetLibraryState(kInitState, false);
}

// Belongs after SetRuntimeConfig: in the reverse order the state would end at kInitState instead
// of kWorkflowState.
void VekLibFactory::SetAppRuntimeConfig(std::unique_ptr<VekAppRuntimeConfig> config) {
  appRuntimeConfig_ = std::move(config);
  SetLibraryState(kWorkflowState, false);
}

std::string VekLibFactory::GetSessionId() { return SessionIdManager::GetSessionId(SessionIdManager::GetInstance()); }

// Caches only a successful answer. If the query fails, vdiUnread_ stays set, the present value is
// returned and the next call asks again.
bool VekLibFactory::IsVDI() {
  std::lock_guard<std::mutex> guard(vdiLock_);
  if (vdiUnread_) {
    bool answer = false;
    if (OSUtils::IsVDI(answer) == 0) {
      vdi_ = answer;
      vdiUnread_ = false;
    }
  }
  return vdi_;
}

bool VekLibFactory::GetSyncAuth() {
  std::lock_guard<std::mutex> guard(syncAuthLock_);
  if (syncAuthUnread_) {
    bool answer = false;
    if (OSUtils::GetSyncAuthPreference(answer) == 0) syncAuth_ = answer;
    // Marked as read even when the query failed, so unlike IsVDI there is one attempt per context
    // and a failure leaves the initial value in place.
    syncAuthUnread_ = false;
  }
  return syncAuth_;
}

std::string VekLibFactory::GetMachineName() {
  std::lock_guard<std::mutex> guard(machineNameLock_);
  // An empty name means not yet known. An exception stores kUnknownMachine, which then stands in
  // for the name in later calls as well.
  if (machineName_.empty()) {
    try {
      OSUtils::GetMachineName(machineName_);
    } catch (...) {
      machineName_ = OSUtils::kUnknownMachine;
    }
  }
  return machineName_;
}

// Asks the shared cache on each call, outside deviceIdLock_, which guards just the member. On
// failure the last id read successfully is returned, so a passing error does not change the id a
// caller sees.
std::string VekLibFactory::GetDeviceId() {
  std::string id;
  const int status = DeviceIdentifierCache::GetInstance()->GetDeviceIdentifier(kDeviceIdentifierDevice, id);
  std::lock_guard<std::mutex> guard(deviceIdLock_);
  if (status == 0) deviceId_ = id;
  return deviceId_;
}

// A failed lookup returns an empty string and is repeated on the next call; the first non-empty id
// is kept for the life of the context.
std::string VekLibFactory::GetOSUserGuid() {
  std::lock_guard<std::mutex> guard(osUserLock_);
  if (osUserId_.empty()) {
    std::string id;
    if (OSUtils::GetOSUserGuid(id) == 0) osUserId_ = id;
  }
  return osUserId_;
}

// Picks the identifier in this order: the stored principal's, the one cached here, a new UUID.
// With skipStoredPrincipal a cached value is still returned, even one that came from the
// principal, unless ForgetIdentifierForTyxInteraction ran before. The lock is held throughout, so
// two threads cannot generate different ids. Callers must not hold VekLogMutex, which is taken
// inside.
std::string VekLibFactory::GetIdentifierForTyxInteraction(bool skipStoredPrincipal) {
  std::lock_guard<std::mutex> guard(identifierLock_);
  if (!skipStoredPrincipal) {
    int status = 0;
    auto principal = CreateUserPrincipalManager()->GetUserPrincipal(status);
    const std::string stored = status == 0 && principal ? principal->GetIdentifierForTyxInteraction() : "";
    if (!stored.empty()) {
      identifierForTyx_ = stored;
      std::lock_guard<std::mutex> log(VekLogMutex());
      if (Logger* logger = GetLogger("VekLibFactory", "", "")) {
        // The identifier is no secret: the identity service receives it as the device id.
        logger->debug("%s: Device token identifier is %s", "GetIdentifierForTyxInteraction", stored.c_str());
      }
    }
  }
  // Reached with an empty value only if neither the principal nor an earlier call supplied one.
  // The new id is kept in memory and not written to storage here; if generation fails, the result
  // is an empty string.
  if (identifierForTyx_.empty()) {
    std::string generated;
    const bool made = OSUtils::GenerateUuid(generated) == 0 && !generated.empty();
    if (made) identifierForTyx_ = generated;
    std::lock_guard<std::mutex> log(VekLogMutex());
    if (Logger* logger = GetLogger("VekLibFactory", "", "")) {
      if (made) {
        logger->debug("%s: Genereated device token identifier is %s", "GetIdentifierForTyxInteraction",
                      generated.c_str());
      } else {
        logger->fatal("", "Failed to generate the uuid");
      }
    }
  }
  return identifierForTyx_;
}

void VekLibFactory::ForgetIdentifierForTyxInteraction() {
  std::lock_guard<std::mutex> guard(identifierLock_);
  identifierForTyx_.clear();
}

VekCommonLib* VekLibFactory::GetCommonLib() { return VekCommonLib::GetInstance(); }

std::unique_ptr<VekProfileProvider> VekLibFactory::CreateProfileProvider() {
  return std::make_unique<TyxProfileProvider>();
}

InMemoryStorage* VekLibFactory::GetInMemoryStorage() { return InMemoryStorage::GetInstance(); }


// The int argument is ignored; the manager depends on the VDI answer alone.
std::unique_ptr<StorageManager> VekLibFactory::CreateStorageManager(int) {
  return std::make_unique<StorageManager>(IsVDI());
}

// Each empty argument falls back to the runtime configuration separately. With scope "openid" and
// empty client values, the result has that scope with the configured client id and secret. Returns
// nullptr before SetRuntimeConfig.
std::unique_ptr<TyxConnectorConfig> VekLibFactory::CreateTyxConnectorConfig(const std::string& scope,
                                                                           const std::string& clientId,
                                                                           const std::string& clientSecret) {
  if (!runtimeConfig_) return nullptr;
  auto config = std::make_unique<TyxConnectorConfig>();
  config->clientId = clientId.empty() ? runtimeConfig_->GetClientId() : clientId;
  config->clientSecret = clientSecret.empty() ? runtimeConfig_->GetClientSecret() : clientSecret;
  config->scope = scope.empty() ? runtimeConfig_->GetScope() : scope;
  config->host = runtimeConfig_->GetTyxHost();
  return config;
}

namespace {
std::mutex& ConnectorMakerLock() {
  static auto* lock = new std::mutex;
  return *lock;
}
VekLibFactory::TyxConnectorMaker& ConnectorMaker() {
  static auto* maker = new VekLibFactory::TyxConnectorMaker;
  return *maker;
}
}  // namespace

// Passing an empty function brings back the normal TyxConnector.
void VekLibFactory::SetTyxConnectorMakerForTesting(TyxConnectorMaker maker) {
  std::lock_guard<std::mutex> guard(ConnectorMakerLock());
  ConnectorMaker() = std::move(maker);
}

std::unique_ptr<IdentityMgtSystemConnector> VekLibFactory::CreateTyxConnector(const std::string& scope,
                                                                              const std::string& clientId,
                                                                              const std::string& clientSecret) {
  TyxConnectorMaker maker;
  {
    std::lock_guard<std::mutex> guard(ConnectorMakerLock());
    // Copied so that the maker runs with the lock released; it may then call CreateTyxConnector or
    // the setter itself without deadlocking. Either path receives a null configuration if no
    // runtime configuration is set.
    maker = ConnectorMaker();
  }
  if (maker) return maker(CreateTyxConnectorConfig(scope, clientId, clientSecret));
  return std::make_unique<TyxConnector>(CreateTyxConnectorConfig(scope, clientId, clientSecret));
}

std::unique_ptr<ROBWebAPIConnector> VekLibFactory::CreateROBWebAPIConnector() {
  // A null pointer tells the connector that no runtime configuration exists, which an empty host
  // string could not express.
  std::unique_ptr<std::string> host;
  if (runtimeConfig_) host = std::make_unique<std::string>(runtimeConfig_->GetWorkflowServiceHost());
  return std::make_unique<ROBWebAPIConnector>(std::move(host));
}

// Gathers a snapshot of facts at the time of the call, so later configuration or state changes
// need a new manager. The runtime configuration is required, with nullptr as the result without
// it; the app configuration is optional, and its three fields then keep their defaults.
std::unique_ptr<NUWorkflowMgr> VekLibFactory::CreateNUWorkflowMgr() {
  if (!runtimeConfig_) return nullptr;
  NUWorkflowFacts facts;
  facts.appId = runtimeConfig_->GetAppId();
  facts.appVersion = runtimeConfig_->GetAppVersion();
  facts.libVersion = runtimeConfig_->GetLibVersion();
  if (appRuntimeConfig_) {
    facts.locale = appRuntimeConfig_->locale;
    facts.appNameForLocale = appRuntimeConfig_->appNameForLocale;
    facts.appVersionForLocale = appRuntimeConfig_->appVersionForLocale;
  }
  facts.osName = runtimeConfig_->GetOSName();
  facts.osVersion = runtimeConfig_->GetOSVersion();
  facts.deviceId = GetDeviceId();
  facts.osUserId = GetOSUserGuid();
  facts.deviceName = GetMachineName();
  facts.clientId = runtimeConfig_->GetClientId();
  {
    std::unique_ptr<IZubroEndpointConfig> endpoints = CreateEndpointConfig();
    // Plain concatenation: the slash between host and path has to come from one of the two parts.
    facts.signInPageUrl = endpoints->GetTyxHost() + endpoints->GetTyxAuthorizePath();
  }
  facts.scope = runtimeConfig_->GetScope();
  facts.redirectOrigin = runtimeConfig_->GetRedirectOrigin();
  facts.libraryState = GetLibraryState();
  facts.appExtraText = runtimeConfig_->GetAppExtraText();
  return std::make_unique<NUWorkflowMgr>(std::make_unique<NUWorkflowMgrImpl>(facts));
}

// Never returns null: production endpoints serve until a runtime configuration names another
// environment.
std::unique_ptr<IZubroEndpointConfig> VekLibFactory::CreateEndpointConfig() {
  if (runtimeConfig_) return std::make_unique<ZubroEndpointConfig>(runtimeConfig_->GetEnvironment());
  return std::make_unique<ZubroEndpointConfig>(kEnvProduction);
}

std::unique_ptr<IUserPrincipalMgr> VekLibFactory::CreateUserPrincipalManager() {
  return std::make_unique<UserPrincipalManager>();
}

// The caller string is app id and version joined without a separator, or empty before
// configuration. The instance is shared and released by Shutdown, so callers must not delete it.
VekUCommands* VekLibFactory::GetVekUCommands() {
  std::string caller;
  if (runtimeConfig_) caller = runtimeConfig_->GetAppId() + runtimeConfig_->GetAppVersion();
  return VekUCommands::GetInstance(caller);
}

// The qualified name is needed: a bare StartIngest would find this member and recurse without end.
void VekLibFactory::StartIngest(int operatingMode) { zubro::vek::internal::StartIngest(operatingMode); }
void VekLibFactory::ShutdownIngest() { VekIngestManager::Shutdown(); }
void VekLibFactory::SetIngestUserData(const APIStatusResult<GetVekProfileResult>& result) {
  VekIngestUserData::GetInstance()->UpdateFromProfile(result);
}

// ---- What the foundation asks of the context ----

namespace library {

Logger* GetLogger(const std::string& component, const std::string& logName, const std::string& logSuffix) {
  return VekLibFactory::GetLogger(component, logName, logSuffix);
}

void EnterShutdownState() { VekLibFactory::EnterShutdownState(); }

// Returns false and leaves out untouched while no runtime configuration is set. Like the other
// calls through GetInstance, it creates the context if there is none.
bool GetUserAgent(std::string& out) {
  const VekRuntimeConfig* config = VekLibFactory::GetInstance()->GetRuntimeConfig();
  if (config == nullptr) return false;
  out = config->GetUserAgent();
  return true;
}

bool IsVDI() { return VekLibFactory::GetInstance()->IsVDI(); }

bool GetConfiguredEnvironment(int& environment) {
  VekRuntimeConfig* config = VekLibFactory::GetInstance()->GetRuntimeConfig();
  if (config == nullptr) return false;
  environment = config->GetEnvironment();
  return true;
}

// Qualified for the same reason as in StartIngest: the unqualified name would resolve to this
// function.
bool DiscoverEnvironment(int& environment) { return zubro::vek::internal::DiscoverEnvironment(environment); }

void SendStorageErrorIngestEvent(int operation, const std::string& osErrorText) {
  internal::SendStorageErrorIngestEvent(operation, osErrorText);
}
void SendKeychainIngestEvent(int operation, const std::string& osErrorText, int subcategory) {
  internal::SendKeychainIngestEvent(operation, osErrorText, subcategory);
}
void SendStorageItemIngestEvent(const std::string& itemAccount, int operation, const std::string& osErrorText) {
  internal::SendStorageItemIngestEvent(itemAccount, operation, osErrorText);
}

// The three storage calls fetch the command object anew each time instead of keeping it, because
// Shutdown releases it. The status is passed back unchanged.
int VekUSaveToStorage(const std::string& resourceName, const std::string& key, const std::string& data) {
  return VekLibFactory::GetInstance()->GetVekUCommands()->VekUSaveToStorage(resourceName, key, data);
}
int VekUGetItemFromStorage(const std::string& resourceName, const std::string& key, std::string& data) {
  return VekLibFactory::GetInstance()->GetVekUCommands()->VekUGetItemFromStorage(resourceName, key, data);
}
int VekUDeleteItemFromStorage(const std::string& resourceName, const std::string& key) {
  return VekLibFactory::GetInstance()->GetVekUCommands()->VekUDeleteItemFromStorage(resourceName, key);
}

}  // namespace library

}  // namespace zubro::vek::internal
