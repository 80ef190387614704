/*
 * Moves a job's atomic state between running, paused and stopped through compare-and-swap loops; a
 * failed exchange reloads current, so each retry decides again from the newest state.
 */
#include "download_engine/BaseJob.h"

#include "RIRLog.h"

bool BaseJob::pauseJob() {
  int32_t current = state.load();
  for (;;) {
    if (current == STOP_REQUESTED_STATE || current == STOPPED_STATE || current == COMPLETED_STATE) {
      RIR_INFO("BaseJob::pauseJob: job is either stopped or getting stopped");
      return false;
    }
    // Only a running job gets a pause request; one in another live state goes straight to
    // IDLE_STATE.
    const int32_t next = current == RUNNING_STATE ? PAUSE_REQUESTED_STATE : IDLE_STATE;
    if (state.compare_exchange_weak(current, next)) return true;
  }
}

bool BaseJob::resumeJob() {
  int32_t current = state.load();
  for (;;) {
    if (current == STOP_REQUESTED_STATE || current == STOPPED_STATE || current == COMPLETED_STATE) {
      RIR_INFO("BaseJob::resumeJob : job is either stopped or getting stopped");
      return false;
    }
    if (state.compare_exchange_weak(current, RUNNING_STATE)) return true;
  }
}

bool BaseJob::terminateJob() {
  int32_t current = state.load();
  for (;;) {
    // A completed job becomes STOPPED_STATE directly, with no stop request left pending.
    const int32_t next = (current == STOPPED_STATE || current == COMPLETED_STATE) ? STOPPED_STATE : STOP_REQUESTED_STATE;
    if (state.compare_exchange_weak(current, next)) return true;
  }
}
