#pragma once
// kivo::LoggingCore: the process-wide registry that routes each log line to the targets registered
// under the line's identifier. It does not own the targets.
#include <cstdarg>
#include <cstdint>
#include <map>
#include <shared_mutex>
#include <string>
#include <vector>

namespace kivo {

class LogTargetBase;

class LoggingCore {
 public:
  // The one registry of the process, created on first call and never destroyed before exit.
  static LoggingCore* getInstance();

  // Opens the target (its onRegisterTarget) and lists it under its identifier. False for null or
  // when the target refuses; listing an already listed target changes nothing.
  bool registerTarget(LogTargetBase* target);
  // Removes the target from its identifier's list; the last removal closes it (onUnregisterTarget).
  bool unregisterTarget(LogTargetBase* target);

  // Writes one line to every target listed under identifier, in list order, each with the write
  // lock taken. Each target formats from its own copy of args. timestampMs: milliseconds since the
  // epoch, 0 for now.
  void log(const char* identifier, int32_t level, const char* sessionId, const char* domain,
           const char* subDomain, const char* component, const char* extra1, const char* extra2,
           const char* format, va_list args, int64_t timestampMs);

  // The process id as decimal text.
  static std::string generateSessionId();

 private:
  LoggingCore() = default;

  // Registration may happen while other threads log to other identifiers (the download engine
  // registers its own target mid-run), so the map is read under a shared lock.
  std::shared_mutex mutex_;
  std::map<std::string, std::vector<LogTargetBase*>> targets_;
};

}  // namespace kivo
