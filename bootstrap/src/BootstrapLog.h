#pragma once
// Log lines of the bootstrapper core's own classes: one line with a level and a component through
// the installer's log sink (empty sub-domain and tags). Nothing is written while there is no
// application context with a logger.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>

#include "bootstrap/LogSink.h"
#include "kivo/LogLevel.h"

inline void BSLog(int32_t level, const char* component, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

inline void BSLog(int32_t level, const char* component, const char* format, ...) {
  va_list args;
  va_start(args, format);
  char stackBuf[1024];
  va_list copy;
  va_copy(copy, args);
  const int n = vsnprintf(stackBuf, sizeof stackBuf, format, copy);
  va_end(copy);
  if (n >= 0 && static_cast<size_t>(n) < sizeof stackBuf) {
    gLogSinkFnPtr(level, gLogSubDomain, component, "", "", "%s", stackBuf);
  } else if (n >= 0) {
    std::string text(static_cast<size_t>(n) + 1, '\0');
    vsnprintf(text.data(), text.size(), format, args);
    text.resize(static_cast<size_t>(n));
    gLogSinkFnPtr(level, gLogSubDomain, component, "", "", "%s", text.c_str());
  }
  va_end(args);
}
