// SegmentPlan: the segments of a download still waiting for a download job (a SegmentLayout) and the window of
// jobs made ahead of the downloaders: a few per downloader thread, made as the downloaders take them, so the jobs
// (each with its HTTP client) and their segments do not follow the file's announced size.
//
// Thread rules: any thread; the layout is guarded by the plan's mutex, held while feed makes jobs (the queue's
// refill and the manager may feed at once). Ownership: plain values.
#pragma once

#include <algorithm>
#include <cstdint>
#include <mutex>

#include "download_engine/segment_layout.h"

class SegmentPlan {
 public:
  // Download jobs made ahead of the downloaders: this many per downloader thread, at least kMinJobWindow.
  static constexpr uint64_t kJobWindowPerThread = 2;
  static constexpr uint64_t kMinJobWindow = 4;

  static uint64_t jobWindow(uint64_t threadCount) {
    return std::max<uint64_t>(kMinJobWindow, kJobWindowPerThread * threadCount);
  }

  // The segments still to fetch, replacing any.
  void set(SegmentLayout given) {
    std::lock_guard<std::mutex> guard(mutex);
    layout = std::move(given);
  }
  uint64_t notQueued() {
    std::lock_guard<std::mutex> guard(mutex);
    return layout.remaining();
  }
  // Takes segments off the layout while `jobsQueued()` is below the window of `threadCount` downloaders, each
  // made into a job by `makeJob(plan)`; a segment it cannot make is put back in front, and feed returns false.
  template <typename JobsQueued, typename MakeJob>
  bool feed(uint64_t threadCount, JobsQueued jobsQueued, MakeJob makeJob) {
    std::lock_guard<std::mutex> guard(mutex);
    while (!layout.empty() && jobsQueued() < jobWindow(threadCount)) {
      const SegmentLayout::Plan next = *layout.next();
      if (!makeJob(next)) {
        layout.putBack(next);
        return false;
      }
    }
    return true;
  }

 private:
  std::mutex mutex;
  SegmentLayout layout;
};
