#pragma once
// Log lines of the bootstrapper core's own classes: one line with a level and a component through
// the process-wide log entry of the utility library, which start-up points at the installer's log
// sink. Nothing is written before that.
#include <cstdarg>
#include <cstdint>

#include "KivoUtils/LogEntry.h"
#include "kivo/LogLevel.h"

inline void BSLog(int32_t level, const char* component, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

inline void BSLog(int32_t level, const char* component, const char* format, ...) {
  va_list args;
  va_start(args, format);
  KivoUtils::LogMessageV(nullptr, component, level, format, args);
  va_end(args);
}
