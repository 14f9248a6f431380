/*
 * Changes a job's state without a lock: a transition picks the next state from the one it read and
 * swaps it in only if no other thread has changed it since.
 */
#include "download_engine/base_job.h"

#include "download_engine/dle_logger.h"

namespace {

bool StoppedOrStopping(int32_t state) {
  return state == BaseJob::GETTING_STOPPED || state == BaseJob::STOPPED || state == BaseJob::COMPLETED;
}

}  // namespace

bool BaseJob::pauseJob() {
  int32_t current = state.load();
  for (;;) {
    if (StoppedOrStopping(current)) {
      dleLogger::getCurrentLogger()->info("BaseJob::pauseJob: job is either stopped or getting stopped");
      return false;
    }
    const int32_t next = current == RUNNING ? PAUSE_REQUESTED : NEW_OR_PAUSED;
    // A failed exchange, which the weak form may report even without a change, reloads current, so
    // the stop check and the choice of next are made again.
    if (state.compare_exchange_weak(current, next)) return true;
  }
}

bool BaseJob::resumeJob() {
  int32_t current = state.load();
  for (;;) {
    if (StoppedOrStopping(current)) {
      dleLogger::getCurrentLogger()->info("BaseJob::resumeJob : job is either stopped or getting stopped");
      return false;
    }
    if (state.compare_exchange_weak(current, RUNNING)) return true;
  }
}

bool BaseJob::terminateJob() {
  int32_t current = state.load();
  for (;;) {
    // COMPLETED (5) has nothing left to wind down and goes straight to STOPPED (3), while RUNNING
    // (4) becomes GETTING_STOPPED (2).
    const int32_t next = (current == STOPPED || current == COMPLETED) ? STOPPED : GETTING_STOPPED;
    if (state.compare_exchange_weak(current, next)) return true;
  }
}

bool BaseJob::markRunning(int32_t runningOn) {
  threadIndex.store(runningOn);
  int32_t current = state.load();
  for (;;) {
    if (current == PAUSE_REQUESTED || current == GETTING_STOPPED) return false;
    if (current == RUNNING) return true;
    if (state.compare_exchange_weak(current, RUNNING)) return true;
  }
}
