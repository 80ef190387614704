#pragma once
// The one entry through which the static utility classes of KivoUtils log.
//
// A line goes to, in this order of preference: the logger object passed to the operation (for that
// call only); else the process-wide log function set by SetLogger; else the process-wide logger
// object set by SetLogger; else nowhere. Until SetLogger has run the utility classes log nothing and
// work as they otherwise do.
#include <cstdarg>
#include <cstdint>

#include "kivo/LogLevel.h"

namespace KivoUtils {

// (level, sub-domain, component, text, text, format, ...) -> ignored 64-bit value.
using LogMessageFn = int64_t (*)(int32_t, const char*, const char*, const char*, const char*,
                                 const char*, ...);

// Stores the process-wide log function and logger object (a kivo::Logger*); both may be null.
// Called once at start, before other threads run. Returns true.
bool SetLogger(void* logFunction, void* loggerObject);

// Logs one line for the utility class `className` by the rule above. `logger` is the optional
// per-call logger object (a kivo::Logger*), or null.
void LogMessage(void* logger, const char* className, int32_t level, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void LogMessageV(void* logger, const char* className, int32_t level, const char* format,
                 va_list args);

}  // namespace KivoUtils
