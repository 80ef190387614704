#pragma once
// What the sign-in library foundation asks of the library context (VekLibFactory). The functions are
// defined by the library services (target `signin_services`), which own the context; the foundation
// only declares them, so that it never depends on the services.
#include <string>

namespace zubro::vek::internal {

class Logger;

namespace library {

// VekLibFactory::GetLogger: the library's one logger with its component set, or null while the
// library shuts down. Callers hold VekLogMutex() until their log call returns.
Logger* GetLogger(const std::string& component, const std::string& logName, const std::string& logSuffix);
// VekLibFactory::EnterShutdownState.
void EnterShutdownState();
// VekRuntimeConfig::GetUserAgent of the configured library; false (and `out` untouched) while the
// library is not configured.
bool GetUserAgent(std::string& out);

// VekLibFactory::IsVDI.
bool IsVDI();
// The environment of the runtime configuration; false when the library is not configured.
bool GetConfiguredEnvironment(int& environment);
// DiscoverEnvironment: false, with the argument unchanged, when no source names one.
bool DiscoverEnvironment(int& environment);

// The library's storage usage events (operation codes of the keychain layer; the status as signed
// decimal text).
void SendStorageErrorIngestEvent(int operation, const std::string& osErrorText);
void SendKeychainIngestEvent(int operation, const std::string& osErrorText, int subcategory);
void SendStorageItemIngestEvent(const std::string& itemAccount, int operation, const std::string& osErrorText);

// The storage commands of the helper executable (VekLibFactory::GetVekUCommands), used while the
// keychain is routed to it; their statuses are secure-storage statuses.
int VekUSaveToStorage(const std::string& resourceName, const std::string& key, const std::string& data);
int VekUGetItemFromStorage(const std::string& resourceName, const std::string& key, std::string& data);
int VekUDeleteItemFromStorage(const std::string& resourceName, const std::string& key);

}  // namespace library
}  // namespace zubro::vek::internal
