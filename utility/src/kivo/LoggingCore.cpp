/*
 * Keeps log targets in lists by identifier and hands each line to the targets listed under its
 * identifier, in the order they were registered. Registering and unregistering hold the mutex
 * exclusively and logging holds it shared, so threads can write at once while the lists stand
 * still.
 */
#include "kivo/LoggingCore.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "kivo/LogTarget.h"

namespace kivo {

LoggingCore* LoggingCore::getInstance() {
  // Never destroyed: lines logged from static destructors still find the registry.
  static LoggingCore* instance = new LoggingCore();
  return instance;
}

bool LoggingCore::registerTarget(LogTargetBase* target) {
  if (target == nullptr) return false;
  std::unique_lock lock(mutex_);
  // Opening runs on every call, also for a listed target (it reopens its file).
  if (!target->onRegisterTarget()) return false;
  auto& list = targets_[target->getIdentifier()];
  // A target already listed gains neither a second entry nor a second reference.
  if (std::find(list.begin(), list.end(), target) == list.end()) {
    target->incrementRefCount();
    list.push_back(target);
  }
  return true;
}

bool LoggingCore::unregisterTarget(LogTargetBase* target) {
  if (target == nullptr) return false;
  std::unique_lock lock(mutex_);
  auto it = targets_.find(target->getIdentifier());
  // An identifier nobody registered counts as done, but a missing target under a known one is a
  // failure.
  if (it == targets_.end()) return true;
  auto& list = it->second;
  auto pos = std::find(list.begin(), list.end(), target);
  if (pos == list.end()) return false;
  target->decrementRefCount();
  bool result = true;
  // The target is taken off the list even when its closing fails.
  if (target->getRefCount() == 0) result = target->onUnregisterTarget();
  list.erase(pos);
  if (list.empty()) targets_.erase(it);
  return result;
}

void LoggingCore::log(const char* identifier, int32_t level, const char* sessionId, const char* domain,
                      const char* subDomain, const char* component, const char* extra1,
                      const char* extra2, const char* format, va_list args, int64_t timestampMs) {
  if (identifier == nullptr) return;
  // Held during writeLog, so a target must not register or unregister from there.
  std::shared_lock lock(mutex_);
  auto it = targets_.find(identifier);
  if (it == targets_.end()) return;
  for (LogTargetBase* target : it->second) {
    va_list copy;
    // Reading a va_list uses it up, so each target gets its own copy.
    va_copy(copy, args);
    target->writeLog(level, sessionId, domain, subDomain, component, extra1, extra2, format, &copy,
                     timestampMs, true);
    va_end(copy);
  }
}

std::string LoggingCore::generateSessionId() {
  char buffer[16];
  snprintf(buffer, sizeof buffer, "%d", static_cast<int>(getpid()));
  return buffer;
}

}  // namespace kivo
