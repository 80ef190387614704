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

}  // namespace library
}  // namespace zubro::vek::internal
