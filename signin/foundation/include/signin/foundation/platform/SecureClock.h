#pragma once
// The library's clock functions: milliseconds since the epoch with a lower bound, the local time as
// an ISO-8601 text with milliseconds and zone offset, and a time point written as milliseconds.
#include <chrono>
#include <cstdint>
#include <string>

namespace zubro::vek::internal {

class SecureClock {
 public:
  static constexpr const char* kLogTag = "SecureClock";

  // The wall clock in whole milliseconds since the epoch (truncated), or `floor` when that is later.
  static uint64_t GetCurrentTimestamp(uint64_t floor);
  // The current local time as "2020-11-05T14:03:07.250+0100".
  static void GetCurrentTimeISO8601(std::string& out);
  // Milliseconds since the epoch of the time point (truncated toward zero), in decimal.
  static std::string FormatMilliseconds(std::chrono::system_clock::time_point time);

  // The text of GetCurrentTimeISO8601 for a given time point (local time of the process's zone).
  static std::string FormatISO8601(std::chrono::system_clock::time_point time);
};

}  // namespace zubro::vek::internal
