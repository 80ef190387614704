#pragma once
// The library log lock and the one helper through which the library writes a record: it holds the
// lock from the logger lookup until the record is written, and writes nothing once the library is
// shutting down. Formats are constant texts of the library; outside text goes in through "%s".
#include <mutex>

namespace zubro::vek::internal {

enum VekLogLevel {
  kLogAll = 0,
  kLogTrace = 10,
  kLogDebug = 20,
  kLogInfo = 30,
  kLogWarn = 40,
  kLogError = 50,
  kLogFatal = 60,
  kLogNone = 70,
};

// Process-wide, not re-entrant; never destroyed. Code running under it must not log again.
std::mutex& VekLogMutex();

// Whether the record was written, or left out for its level (false: no log to write it to, or the
// write failed, or the library is shutting down).
bool VekLog(int level, const char* component, const char* errorId, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

}  // namespace zubro::vek::internal
