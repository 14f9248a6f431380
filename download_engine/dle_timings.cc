/*
 * Keeps one process-wide set of timings behind one mutex, both built on first use; readers get a
 * copy taken under the lock, and a reset stores a default-built set.
 */
#include "download_engine/dle_timings.h"

#include <mutex>

namespace {

std::mutex& TimingsMutex() {
  static std::mutex mutex;
  return mutex;
}

DleTimings& Timings() {
  static DleTimings timings;
  return timings;
}

}  // namespace

DleTimings CurrentDleTimings() {
  std::lock_guard<std::mutex> guard(TimingsMutex());
  return Timings();
}

void SetDleTimingsForTesting(const DleTimings& timings) {
  std::lock_guard<std::mutex> guard(TimingsMutex());
  Timings() = timings;
}

void ResetDleTimingsForTesting() { SetDleTimingsForTesting(DleTimings{}); }
