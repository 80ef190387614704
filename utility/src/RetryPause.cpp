#include "KivoUtils/RetryPause.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>

namespace KivoUtils {
namespace {

// A test's longest pause: the whole number in the variable, or no limit when it is unset or
// anything else.
uint64_t LongestPause(const char* variable) {
  const char* value = std::getenv(variable);
  if (value == nullptr || *value < '0' || *value > '9') return std::numeric_limits<uint64_t>::max();
  char* end = nullptr;
  errno = 0;
  const unsigned long long parsed = std::strtoull(value, &end, 10);
  if (errno != 0 || *end != '\0') return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(parsed);
}

}  // namespace

// Each read once.
uint64_t RetryPauseMilliseconds(uint64_t milliseconds) {
  static const uint64_t longest = LongestPause(kTestRetryPauseVariable);
  return std::min(milliseconds, longest);
}

uint64_t LaunchPauseMilliseconds(uint64_t milliseconds) {
  static const uint64_t longest = LongestPause(kTestLaunchPauseVariable);
  return std::min(milliseconds, longest);
}

}  // namespace KivoUtils
