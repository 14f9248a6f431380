// SegmentLayout: the segments of a download that still wait for a download job, in the order they are to be
// fetched. Consecutive segments are kept as one run, so the layout of a file of any announced size takes a few
// entries (a resume over a scattered state file: one entry per gap), and download jobs are made from it a few at a
// time as the downloaders take them.
//
// Thread rules: none of its own; the segment plan guards it (segment_plan.h). Ownership: plain values.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>

class SegmentLayout {
 public:
  struct Plan {
    uint64_t index = 0;
    uint64_t bytesDone = 0;  // bytes of the segment already on disk (a resumed segment)
  };

  void clear();
  // Appends a segment; one with nothing done that follows the last run continues it.
  void add(uint64_t index, uint64_t bytesDone = 0);
  // Puts a segment back in front (a job that could not be made now).
  void putBack(const Plan& plan);
  // The next segment to fetch, taken off the layout.
  std::optional<Plan> next();
  uint64_t remaining() const { return count; }
  bool empty() const { return count == 0; }

 private:
  struct Run {
    uint64_t first = 0;
    uint64_t length = 0;
    uint64_t firstBytesDone = 0;
  };
  std::deque<Run> runs;
  uint64_t count = 0;
};
