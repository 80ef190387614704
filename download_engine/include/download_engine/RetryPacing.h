#pragma once
// RetryPacing: when a DownloadJob asks again after a failed run. A job whose runs fail without
// getting beyond where any earlier run of it got (bytes received or handed to the writer) runs again
// at once after the first such failure; after each further one it first waits a pause that starts
// at kRetryPauseMilliseconds and doubles up to kMaxRetryPauseMilliseconds. A server that fails every
// request is thus not asked again and again at once; a run that gets further ends the pauses. A
// part answered with the whole file (a refusal) is no failing server: it adds no pause. A failed
// answer that asks for a wait (a busy server's 503 with Retry-After) is asked for again only once
// that wait is over (RIRErrorHandler::retryAfterWaitSeconds). It owns only these counts and marks;
// the job says how far its runs got.
#include <cstdint>
#include <functional>

class RetryPacing {
 public:
  static constexpr uint64_t kRetryPauseMilliseconds = 100;
  static constexpr uint64_t kMaxRetryPauseMilliseconds = 2000;
  // A pause is waited in slices of this length, so that a pause or stop of the job is not held up.
  static constexpr uint64_t kRetryPauseSliceMilliseconds = 50;

  // A run starts; the job's runs have got to `reached` so far.
  void runStarts(uint64_t reached);
  // A run failed, having got to `reached`; `refused`: its part was answered with the whole file.
  void runFailed(uint64_t reached, bool refused);
  // The job goes on with another segment, from `position`: the pauses start again.
  void startOver(uint64_t position);
  // The failed answer asked for a wait of `seconds` (its Retry-After, bounded) before the next ask.
  void serverAskedToWait(uint64_t seconds);
  // Waits the pause that the failures in a row without progress (and a server's wait) call for.
  // False when `stopped` says to stop meanwhile (asked between slices); the server's wait is then
  // kept for the next run.
  bool pauseBeforeRetry(uint32_t jobId, const std::function<bool()>& stopped);

 private:
  // The farthest any run received or handed bytes over to, and how many runs in a row failed
  // without getting beyond it.
  uint64_t furthestReached_ = 0;
  uint32_t failuresWithoutProgress_ = 0;
  // The next run asks no sooner than this (engine clock, milliseconds; 0: no wait).
  uint64_t retryNotBefore_ = 0;
};
