#include "KivoUtils/RetryPause.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>

namespace KivoUtils {
namespace {

// The test's longest pause, read once: the whole number in the variable, or no limit when it is
// unset or anything else.
uint64_t LongestPause() {
  static const uint64_t longest = [] {
    const char* value = std::getenv(kTestRetryPauseVariable);
    if (value == nullptr || *value < '0' || *value > '9') return std::numeric_limits<uint64_t>::max();
    char* end = nullptr;
    errno = 0;
    const unsigned long long parsed = std::strtoull(value, &end, 10);
    if (errno != 0 || *end != '\0') return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(parsed);
  }();
  return longest;
}

}  // namespace

uint64_t RetryPauseMilliseconds(uint64_t milliseconds) { return std::min(milliseconds, LongestPause()); }

}  // namespace KivoUtils
