/*
 * Keeps the waiting segments as runs in a deque, taken from the front. Only a run's first segment
 * can carry bytes done: add(0), add(1), add(2, 500), add(3) give the runs 0-1 and 2-3, the second
 * with 500.
 */
#include "download_engine/segment_layout.h"

void SegmentLayout::clear() {
  runs.clear();
  count = 0;
}

void SegmentLayout::add(uint64_t index, uint64_t bytesDone) {
  ++count;
  if (bytesDone == 0 && !runs.empty()) {
    Run& last = runs.back();
    if (last.first + last.length == index) {
      ++last.length;
      return;
    }
  }
  runs.push_back(Run{index, 1, bytesDone});
}

void SegmentLayout::putBack(const Plan& plan) {
  ++count;
  if (plan.bytesDone == 0 && !runs.empty()) {
    Run& first = runs.front();
    // Merging in front of a run with bytes done would shift them to the wrong segment.
    if (first.firstBytesDone == 0 && first.first == plan.index + 1) {
      first.first = plan.index;
      ++first.length;
      return;
    }
  }
  runs.push_front(Run{plan.index, 1, plan.bytesDone});
}

std::optional<SegmentLayout::Plan> SegmentLayout::next() {
  if (runs.empty()) return std::nullopt;
  Run& run = runs.front();
  Plan plan{run.first, run.firstBytesDone};
  ++run.first;
  --run.length;
  run.firstBytesDone = 0;
  if (run.length == 0) runs.pop_front();
  --count;
  return plan;
}
