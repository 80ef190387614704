#include "download_engine/RetryPacing.h"

#include <algorithm>

#include "KivoUtils/RetryPause.h"
#include "RIRLog.h"
#include "download_engine/RIRClock.h"
#include "download_engine/RIRErrorHandler.h"

void RetryPacing::runStarts(uint64_t reached) { furthestReached_ = std::max(furthestReached_, reached); }

void RetryPacing::runFailed(uint64_t reached, bool refused) {
  // A failed run that got beyond any earlier one is progress: the next one starts at once.
  // Otherwise the pauses before the next runs grow; a refused part is not a failing server, and
  // is asked for again at once.
  if (reached > furthestReached_) {
    furthestReached_ = reached;
    failuresWithoutProgress_ = 0;
  } else if (failuresWithoutProgress_ < UINT32_MAX && !refused) {
    ++failuresWithoutProgress_;
  }
}

void RetryPacing::startOver(uint64_t position) {
  furthestReached_ = position;
  failuresWithoutProgress_ = 0;
}

void RetryPacing::serverAskedToWait(uint64_t seconds) {
  const uint64_t wait = RIRErrorHandler::retryAfterWaitSeconds(seconds);
  retryNotBefore_ = RIRClock::current().nowMilliseconds() + wait * 1000;
}

bool RetryPacing::pauseBeforeRetry(uint32_t jobId, const std::function<bool()>& stopped) {
  RIRClock& clock = RIRClock::current();
  uint64_t pause = 0;
  if (failuresWithoutProgress_ >= 2) {
    const uint32_t doublings = std::min<uint32_t>(failuresWithoutProgress_ - 2, 16);
    pause = std::min<uint64_t>(kRetryPauseMilliseconds << doublings, kMaxRetryPauseMilliseconds);
    RIR_INFO("download job (%u) failed %u times in a row without progress: waiting %llu ms before it asks again", jobId,
             failuresWithoutProgress_, static_cast<unsigned long long>(pause));
  }
  const uint64_t now = clock.nowMilliseconds();
  uint64_t serverWait = 0;
  if (retryNotBefore_ > now && retryNotBefore_ - now > pause) {
    serverWait = retryNotBefore_ - now;
    RIR_INFO("download job (%u): the server asked for a wait before it is asked again: %llu ms", jobId,
             static_cast<unsigned long long>(serverWait));
  }
  // A test may shorten the job's own pause, never the wait the server asked for.
  pause = KivoUtils::RetryPauseMilliseconds(pause, serverWait);
  for (uint64_t waited = 0; waited < pause; waited += kRetryPauseSliceMilliseconds) {
    // A job paused or stopped meanwhile waits the rest of the server's wait when it runs again.
    if (stopped()) return false;
    clock.sleepMilliseconds(std::min<uint64_t>(kRetryPauseSliceMilliseconds, pause - waited));
  }
  retryNotBefore_ = 0;
  return !stopped();
}
