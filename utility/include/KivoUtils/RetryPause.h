#pragma once
// The pause before a retry (a download job that failed again, a server's back-off, the resume of a
// dropped download, an analytics event sent again): its full length, unless the process runs under
// a test that sets KIVO_TEST_RETRY_PAUSE_MS, the longest pause in milliseconds. Such a test goes
// through the same retries, as many of them, and every time-out stays as it is; only the pauses
// between them are shorter. A real run never sets it.
//
// The same holds for the pause a run makes after it launched the product it installed (the launch's
// time to come up before the installer ends): a test sets KIVO_TEST_LAUNCH_PAUSE_MS, its longest
// length in milliseconds. The launch itself and everything the run waits for are unchanged.
#include <cstdint>

namespace KivoUtils {

inline constexpr const char* kTestRetryPauseVariable = "KIVO_TEST_RETRY_PAUSE_MS";

// `milliseconds`, or the test's longest pause when that is shorter.
uint64_t RetryPauseMilliseconds(uint64_t milliseconds);

inline constexpr const char* kTestLaunchPauseVariable = "KIVO_TEST_LAUNCH_PAUSE_MS";

// `milliseconds`, or the test's longest pause after a launch when that is shorter.
uint64_t LaunchPauseMilliseconds(uint64_t milliseconds);

}  // namespace KivoUtils
