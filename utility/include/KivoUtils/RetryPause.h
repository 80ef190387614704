#pragma once
// The pause before a retry (a download job that failed again, a server's back-off, the resume of a
// dropped download): its full length, unless the process runs under a test that sets
// KIVO_TEST_RETRY_PAUSE_MS, the longest pause in milliseconds. Such a test goes through the same
// retries, as many of them, and every time-out stays as it is; only the pauses between them are
// shorter. A real run never sets it.
#include <cstdint>

namespace KivoUtils {

inline constexpr const char* kTestRetryPauseVariable = "KIVO_TEST_RETRY_PAUSE_MS";

// `milliseconds`, or the test's longest pause when that is shorter.
uint64_t RetryPauseMilliseconds(uint64_t milliseconds);

}  // namespace KivoUtils
