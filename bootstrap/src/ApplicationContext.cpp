#include "bootstrap/ApplicationContext.h"

#include "kivo/Logger.h"

namespace {
// Guards the process-wide pointer and every line written through the context's logger.
std::mutex gLoggerMutex;
ApplicationContext* gContext = nullptr;
}  // namespace

std::mutex& ApplicationContext::loggerMutex() { return gLoggerMutex; }

ApplicationContext* ApplicationContext::current() {
  std::lock_guard<std::mutex> lock(gLoggerMutex);
  return gContext;
}

void ApplicationContext::setCurrent(ApplicationContext* context) {
  std::lock_guard<std::mutex> lock(gLoggerMutex);
  gContext = context;
}

void ApplicationContext::logLine(int32_t level, const char* subDomain, const char* component,
                                 const char* tag, const char* format, va_list args) {
  std::lock_guard<std::mutex> lock(gLoggerMutex);
  if (gContext == nullptr || gContext->logger == nullptr) return;
  // One step under the logger's own lock: other threads write through the same logger without this
  // one (analytics, and the connections it hands the logger to).
  gContext->logger->logitWithContext(level, subDomain, component, tag, subDomain, format, args);
}
