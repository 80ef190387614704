#pragma once
// The installer's own pause before a retry (a download job that failed again, its own back-off, the
// resume of a dropped download, an analytics event sent again): its full length, unless the process
// runs under a test that sets KIVO_TEST_RETRY_PAUSE_MS, the longest pause in milliseconds. Such a test
// goes through the same retries, as many of them, and every time-out stays as it is; only the pauses
// between them are shorter. A real run never sets it.
//
// The same holds for the pause a run makes after it launched the product it installed (the launch's
// time to come up before the installer ends): a test sets KIVO_TEST_LAUNCH_PAUSE_MS, its longest
// length in milliseconds. The launch itself and everything the run waits for are unchanged.
//
// A test setting never changes what a run with lent rights does (a set-id start, or root for another
// user through sudo or pkexec: platform/ProcessRights.h): such a run ignores both variables, whatever
// environment it inherited. And a test never shortens a wait that a server asked for (Retry-After):
// only the installer's own pause is shortened.
#include <cstdint>

namespace KivoUtils {

inline constexpr const char* kTestRetryPauseVariable = "KIVO_TEST_RETRY_PAUSE_MS";

// `milliseconds`, the installer's own pause, or the test's longest pause when that is shorter. Not
// for a wait a server asked for: see the form below.
uint64_t RetryPauseMilliseconds(uint64_t milliseconds);

// The wait before a server is asked again: the installer's own pause `ownMilliseconds` (shortened as
// above), or the wait the server asked for, `serverMilliseconds` (its Retry-After, bounded by the
// caller), whichever is longer. A test's setting never shortens the server's wait.
uint64_t RetryPauseMilliseconds(uint64_t ownMilliseconds, uint64_t serverMilliseconds);

inline constexpr const char* kTestLaunchPauseVariable = "KIVO_TEST_LAUNCH_PAUSE_MS";

// `milliseconds`, or the test's longest pause after a launch when that is shorter.
uint64_t LaunchPauseMilliseconds(uint64_t milliseconds);

// The longest pause a test's variable sets: the whole number in `value`, or no limit (UINT64_MAX)
// when it is unset (null), anything else, or the run has lent rights.
uint64_t TestPauseLimit(const char* value, bool lentRights);

}  // namespace KivoUtils
