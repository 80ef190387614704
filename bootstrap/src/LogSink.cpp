/*
 * Passes printf-style log lines to ApplicationContext::logLine, from variable arguments or a ready
 * va_list, with empty strings in place of null labels.
 */
#include "bootstrap/LogSink.h"

#include <cstdarg>

#include "bootstrap/ApplicationContext.h"

LogSinkFn const gLogSinkFnPtr = &logSink;
const char* const gLogSubDomain = "";

int64_t logSink(int32_t level, const char* subDomain, const char* component, const char* /*ignored*/,
                const char* tag, const char* format, ...) {
  // Leaving before va_start means no va_end is owed; callers get 0 whether or not a line was
  // passed on.
  if (format == nullptr) return 0;
  va_list args;
  va_start(args, format);
  ApplicationContext::logLine(level, subDomain ? subDomain : "", component ? component : "",
                              tag ? tag : "", format, args);
  va_end(args);
  return 0;
}

// The caller still owns args and must call va_end itself, as LogTo does.
int64_t logSinkV(int32_t level, const char* subDomain, const char* component, const char* tag,
                 const char* format, va_list args) {
  if (format == nullptr) return 0;
  ApplicationContext::logLine(level, subDomain ? subDomain : "", component ? component : "",
                              tag ? tag : "", format, args);
  return 0;
}
