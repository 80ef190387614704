#pragma once
// One line to the installer's log sink with a class name as component and empty context fields.
#include <cstdarg>
#include <cstdint>

#include "bootstrap/LogSink.h"

namespace signin_integration_detail {

inline void ProfileLog(int32_t level, const char* component, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
inline void ProfileLog(int32_t level, const char* component, const char* format, ...) {
  va_list args;
  va_start(args, format);
  logSinkV(level, gLogSubDomain, component, "", format, args);
  va_end(args);
}

}  // namespace signin_integration_detail
