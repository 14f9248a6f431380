/*
 * Counts changes under a mutex and wakes all waiters to compare counts.
 */
#include "workflow/step_signal.h"

uint64_t StepSignal::changes() const {
  std::lock_guard<std::mutex> guard(lock_);
  return changes_;
}

void StepSignal::notify() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    ++changes_;
  }
  changed_.notify_all();
}

bool StepSignal::waitForChangeAfter(uint64_t seen, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> guard(lock_);
  // The predicate is tested before sleeping, so a change signalled earlier isn't lost.
  return changed_.wait_for(guard, limit, [&] { return changes_ != seen; });
}
