/*
 * Formats a printf-style message, redacts it, and hands it to the test sink if one is set,
 * otherwise to VekLog.
 */
#include "signin/browser/BrowserLog.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "signin/foundation/logging/LogRedaction.h"
#include "signin/foundation/logging/VekLog.h"

namespace kivo::signin_browser {

namespace {
std::mutex& SinkLock() {
  static std::mutex lock;
  return lock;
}
BrowserLogSink& Sink() {
  static BrowserLogSink sink;
  return sink;
}
}  // namespace

void BrowserLog(int level, const char* component, const char* errorId, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  // Longer messages are cut to 4095 characters, before redaction.
  char buffer[4096];
  const int n = std::vsnprintf(buffer, sizeof buffer, format, arguments);
  va_end(arguments);
  if (n < 0) return;
  const std::string line = zubro::vek::internal::RedactLogText(buffer);
  {
    // The sink runs under this lock, so it must not call BrowserLog or replace itself: the mutex
    // is not recursive.
    std::lock_guard<std::mutex> guard(SinkLock());
    if (Sink()) {
      Sink()(level, component, line);
      return;
    }
  }
  // The text goes in as an argument, since a percent sign in it would otherwise be read as a
  // format.
  zubro::vek::internal::VekLog(level, component, errorId, "%s", line.c_str());
}

void SetBrowserLogSinkForTesting(BrowserLogSink sink) {
  std::lock_guard<std::mutex> guard(SinkLock());
  Sink() = std::move(sink);
}

}  // namespace kivo::signin_browser
