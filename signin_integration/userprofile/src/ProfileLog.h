#pragma once
// One line to the installer's log sink with a class name as component and empty context fields. The
// line passes the sign-in log redaction first: it may carry addresses and answers of the sign-in
// services.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>

#include "bootstrap/LogSink.h"
#include "signin/foundation/logging/LogRedaction.h"

namespace signin_integration_detail {

inline void ProfileLog(int32_t level, const char* component, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
inline void ProfileLog(int32_t level, const char* component, const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  const int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string line;
  if (length > 0) {
    line.resize(static_cast<size_t>(length) + 1);
    std::vsnprintf(line.data(), line.size(), format, args);
    line.resize(static_cast<size_t>(length));
  }
  va_end(args);
  logSink(level, gLogSubDomain, component, "", "", "%s", zubro::vek::internal::RedactLogText(line).c_str());
}

}  // namespace signin_integration_detail
