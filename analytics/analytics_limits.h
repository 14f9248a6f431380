// Every delay and limit of the analytics framework in one place, with the production values as defaults. The
// managers copy the current values when they are created, so tests shorten them before the first entry point.
//
// Thread rules: set before the back ends are used; any thread may read. Ownership: plain values.
#pragma once

#include <chrono>
#include <cstddef>

namespace AnalyticsFramework {

struct AnalyticsLimits {
  // One "second" of every wait below, of request time-outs and of the discard wait callers ask for.
  std::chrono::milliseconds second{1000};
  int requestTimeoutSeconds = 30;  // one post
  int retryDelaySeconds = 1;       // between the two attempts of a post
  std::chrono::milliseconds pollInterval{10};  // the discard wait polls the queue this often
  size_t queueBound = 1000;                    // queued events waiting to be sent; beyond it events are refused
};

AnalyticsLimits CurrentAnalyticsLimits();
void SetAnalyticsLimitsForTesting(const AnalyticsLimits& limits);

}  // namespace AnalyticsFramework
