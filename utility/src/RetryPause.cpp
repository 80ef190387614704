/*
 * Computes pause lengths in milliseconds, without sleeping itself. An environment variable can
 * shorten them; each is read once, at first use, so later changes have no effect.
 */
#include "KivoUtils/RetryPause.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>

#include "platform/ProcessRights.h"

namespace KivoUtils {
namespace {

// A test's longest pause for this process, read once.
uint64_t LongestPause(const char* variable) {
  return TestPauseLimit(std::getenv(variable), kivo::platform::RunsWithLentRights());
}

}  // namespace

uint64_t TestPauseLimit(const char* value, bool lentRights) {
  constexpr uint64_t kNoLimit = std::numeric_limits<uint64_t>::max();
  // strtoull would accept leading blanks and signs, hence the digit check. "250" limits to 250,
  // while "250ms" and "-1" set no limit.
  if (lentRights || value == nullptr || *value < '0' || *value > '9') return kNoLimit;
  char* end = nullptr;
  errno = 0;
  const unsigned long long parsed = std::strtoull(value, &end, 10);
  if (errno != 0 || *end != '\0') return kNoLimit;
  return static_cast<uint64_t>(parsed);
}

uint64_t RetryPauseMilliseconds(uint64_t milliseconds) {
  static const uint64_t longest = LongestPause(kTestRetryPauseVariable);
  return std::min(milliseconds, longest);
}

uint64_t RetryPauseMilliseconds(uint64_t ownMilliseconds, uint64_t serverMilliseconds) {
  // The server's value is not shortened: own 5000, limit 10 and server 200 give 200.
  return std::max(RetryPauseMilliseconds(ownMilliseconds), serverMilliseconds);
}

uint64_t LaunchPauseMilliseconds(uint64_t milliseconds) {
  static const uint64_t longest = LongestPause(kTestLaunchPauseVariable);
  return std::min(milliseconds, longest);
}

}  // namespace KivoUtils
