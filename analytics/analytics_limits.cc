/*
 * Holds one process-wide set of limits behind a lock and hands out copies, so a copy taken earlier
 * is unaffected by a later change.
 */
#include "analytics/analytics_limits.h"

#include <mutex>

namespace AnalyticsFramework {
namespace {

std::mutex& LimitsLock() {
  static std::mutex lock;
  return lock;
}

AnalyticsLimits& Limits() {
  static AnalyticsLimits limits;
  return limits;
}

}  // namespace

AnalyticsLimits CurrentAnalyticsLimits() {
  std::lock_guard<std::mutex> hold(LimitsLock());
  return Limits();
}

void SetAnalyticsLimitsForTesting(const AnalyticsLimits& limits) {
  std::lock_guard<std::mutex> hold(LimitsLock());
  Limits() = limits;
}

}  // namespace AnalyticsFramework
