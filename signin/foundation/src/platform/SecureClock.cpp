/*
 * Reads the system clock as a millisecond count with a lower bound, and formats time points as
 * local ISO 8601 text with milliseconds and zone offset, or as a plain millisecond count. It keeps
 * no state of its own.
 */
#include "signin/foundation/platform/SecureClock.h"

#include <cstdio>
#include <ctime>

namespace zubro::vek::internal {

// The result is never below floor, so a caller that passes its last value gets no step back when
// the system clock is set back.
uint64_t SecureClock::GetCurrentTimestamp(uint64_t floor) {
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // A clock before 1970 gives 0 here; converted directly, a negative count would wrap to a huge
  // unsigned value.
  const uint64_t ms = now < 0 ? 0 : static_cast<uint64_t>(now);
  return ms > floor ? ms : floor;
}

void SecureClock::GetCurrentTimeISO8601(std::string& out) { out = FormatISO8601(std::chrono::system_clock::now()); }

std::string SecureClock::FormatISO8601(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  // Whole seconds rounded down (also before the epoch), and the milliseconds within that second.
  const auto since = duration_cast<milliseconds>(time.time_since_epoch()).count();
  long long seconds = since / 1000;
  long long millis = since % 1000;
  // For -1500 ms the division gives -1 and the remainder -500; the adjustment turns them into
  // second -2 and 500 ms.
  if (millis < 0) {
    millis += 1000;
    seconds -= 1;
  }
  const time_t t = static_cast<time_t>(seconds);
  struct tm local {};
  if (::localtime_r(&t, &local) == nullptr) return "";
  char zone[16] = {0};
  if (std::strftime(zone, sizeof zone, "%z", &local) == 0) zone[0] = '\0';
  char text[96];
  std::snprintf(text, sizeof text, "%d-%02d-%02dT%02d:%02d:%02d.%03d%s", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(millis), zone);
  return text;
}

std::string SecureClock::FormatMilliseconds(std::chrono::system_clock::time_point time) {
  // duration_cast truncates toward zero: -1500 microseconds give -1.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  return std::to_string(static_cast<long long>(ms));
}

}  // namespace zubro::vek::internal
