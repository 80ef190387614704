/*
 * Provides the process-wide facade of the sign-in library: its single instance, its one-time
 * configuration and its log lines. GetInstance creates the facade on first use and ReInit swaps it
 * for a new one, both under one lock. SetConfig opens the logs, settles the environment, hands a
 * runtime configuration to VekLibFactory and raises the configured flag last.
 */
#include "signin/services/VekAppLib.h"

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>

#include "signin/foundation/logging/Logger.h"
#include "signin/foundation/logging/VekLog.h"
#include "signin/foundation/platform/FileSystemUtils.h"
#include "signin/foundation/platform/OSUtils.h"
#include "signin/services/VekLibFactory.h"
#include "signin/services/VekStatusCode.h"

namespace zubro::vek {

using internal::Logger;
using internal::VekLibFactory;

namespace {

std::mutex& FacadeMutex() {
  // Allocated once and not freed, so the lock is still usable by calls made while static objects
  // are destroyed at exit.
  static auto* lock = new std::mutex;
  return *lock;
}

// The slot for the one facade. Hold FacadeMutex around each use, because the pointer has no
// protection of its own.
std::unique_ptr<VekAppLib>& Current() {
  static auto* current = new std::unique_ptr<VekAppLib>;
  return *current;
}

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  char buffer[1024];
  va_list arguments;
  va_start(arguments, format);
  const int n = std::vsnprintf(buffer, sizeof buffer, format, arguments);
  va_end(arguments);
  if (n < 0) return std::string();
  // vsnprintf returns the length the full text would have had, not what was written. A
  // 1500-character line gives min(1500, 1023) = 1023, the part that is in the buffer.
  return std::string(buffer, std::min<size_t>(static_cast<size_t>(n), sizeof buffer - 1));
}

// One facade log line under the library log lock; skipped when no logger answers.
void Log(int level, const std::string& text, const std::string& logName = "", const std::string& logSuffix = "") {
  std::lock_guard<std::mutex> guard(internal::VekLogMutex());
  Logger* logger = VekLibFactory::GetLogger(VekAppLib::kName, logName, logSuffix);
  if (logger == nullptr) return;
  // The text goes in as an argument, so a percent sign in it is not read as a format.
  logger->log(level, "", "", "%s", text.c_str());
}

}  // namespace

VekAppLib* VekAppLib::GetInstance() {
  std::lock_guard<std::mutex> guard(FacadeMutex());
  if (!Current()) Current().reset(new VekAppLib);
  return Current().get();
}

// Destroys the previous facade, so pointers obtained earlier from GetInstance must not be used
// afterwards. The result is that of the factory shutdown.
bool VekAppLib::ReInit() {
  std::lock_guard<std::mutex> guard(FacadeMutex());
  Current().reset(new VekAppLib);
  return VekLibFactory::Shutdown();
}

void VekAppLib::InitializeSessionLogs(const std::string& appId, const std::string& appVersion) {
  Log(internal::kLogInfo, "-------- Initializing session logs --------", appId, appVersion);
}

APIStatusResult<internal::SetConfigResultInternal> VekAppLib::SetConfig(const VekAppLibConfig& config) {
  APIStatusResult<internal::SetConfigResultInternal> result{make_error_code(VekStatusCode::Success),
                                                            std::make_shared<internal::SetConfigResultInternal>(0)};
  // Configuration happens once per facade: a later call changes nothing and returns
  // AlreadyConfigured with the payload built from 0.
  if (configured_.load()) {
    result.status = make_error_code(VekStatusCode::AlreadyConfigured);
    Log(internal::kLogDebug, result.status.message());
    return result;
  }
  InitializeSessionLogs(config.appId, config.appVersion);
  internal::FileSystemUtils::PlatformInitialize();

  int environment = internal::kEnvProduction;
  if (config.environment == internal::kEnvDiscover) {
    Log(internal::kLogInfo, Format("%s: Discovering environment", "SetConfig"));
    // Failed discovery falls back to production, even if environment was altered by the attempt.
    // An explicitly given value is normalized instead.
    if (!internal::DiscoverEnvironment(environment)) environment = internal::kEnvProduction;
  } else {
    environment = internal::NormalizeEnvironment(config.environment);
  }

  std::string osName, osVersion;
  internal::OSUtils::GetOSName(osName);
  internal::OSUtils::GetOSVersion(osVersion);
  Log(internal::kLogInfo, Format("%s: OS Name=%s, OS Version=%s", "SetConfig", osName.c_str(), osVersion.c_str()));

  VekLibFactory::GetInstance()->SetRuntimeConfig(std::make_unique<internal::VekRuntimeConfig>(
      config.clientId, config.clientSecret, config.scope, config.appId, config.appVersion, config.appExtraText,
      internal::VekRuntimeConfig::kLibraryVersion, osName, osVersion, environment));
  result.result = std::make_shared<internal::SetConfigResultInternal>(1);

  // Raised after the runtime configuration is in place, because the identity operations go ahead
  // as soon as the flag is set.
  configured_.exchange(true);
  Log(internal::kLogInfo, Format("%s: Sign-in library %s configured for environment %d", "SetConfig",
                                 internal::VekRuntimeConfig::kLibraryVersion, environment));
  Log(internal::kLogInfo,
      Format("SetConfig succeeded - %s: ClientID=%s, AppID=%s, AppVersion=%s, VekRunMode=%ld", "SetConfig",
             config.clientId.c_str(), config.appId.c_str(), config.appVersion.c_str(),
             static_cast<long>(result.result->runMode)));
  return result;
}

std::error_code VekAppLib::SetAppRuntimeConfig(const VekAppRuntimeConfig& config) {
  // Works on a copy, so the caller keeps its own object. There is no configured check: this may be
  // called before SetConfig.
  VekLibFactory::GetInstance()->SetAppRuntimeConfig(std::make_unique<VekAppRuntimeConfig>(config));
  Log(internal::kLogInfo, Format("%s: AppLocale=%s", "SetAppRuntimeConfig", config.locale.c_str()));
  return make_error_code(VekStatusCode::Success);
}

}  // namespace zubro::vek
