/*
 * Checks the order in which segments are handed out: add() appends one with its bytes done, next()
 * takes from the front, and putBack() returns one to the front.
 */
#include "download_engine/segment_layout.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Plan = SegmentLayout::Plan;

// Calls next() until it gives nullopt, so the layout is empty afterwards.
std::vector<std::pair<uint64_t, uint64_t>> Drain(SegmentLayout& layout) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  while (std::optional<Plan> plan = layout.next()) out.emplace_back(plan->index, plan->bytesDone);
  return out;
}

TEST(SegmentLayoutTest, SegmentsComeOutInTheOrderAddedWithTheirBytesDone) {
  struct Row {
    const char* name;
    std::vector<std::pair<uint64_t, uint64_t>> added;
  };
  const Row rows[] = {
      {"a run in order", {{0, 0}, {1, 0}, {2, 0}, {3, 0}}},
      {"the tail first, then the rest", {{8, 0}, {7, 0}, {6, 0}, {0, 0}, {1, 0}, {2, 0}}},
      {"partial segments between missing ones", {{0, 0}, {1, 500}, {2, 0}, {5, 0}, {6, 10}, {7, 0}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SegmentLayout layout;
    for (const auto& [index, done] : row.added) layout.add(index, done);
    EXPECT_EQ(layout.remaining(), row.added.size());
    EXPECT_EQ(Drain(layout), row.added);
    EXPECT_TRUE(layout.empty());
  }
}

TEST(SegmentLayoutTest, ASegmentPutBackComesNextAndAHugeRunStaysOneEntry) {
  SegmentLayout layout;
  for (uint64_t i = 0; i < (1u << 20); ++i) layout.add(i);
  EXPECT_EQ(layout.remaining(), 1u << 20);
  const Plan first = *layout.next();
  const Plan second = *layout.next();
  layout.putBack(second);
  // Put back last, so it comes out first, and with the new 77 bytes done instead of 0. Segment 1
  // follows, then segment 2 from the part not yet taken.
  layout.putBack(Plan{first.index, 77});
  EXPECT_EQ(layout.next()->bytesDone, 77u);
  EXPECT_EQ(layout.next()->index, second.index);
  EXPECT_EQ(layout.next()->index, 2u);
  // Five segments were taken and two put back, which leaves three fewer than were added.
  EXPECT_EQ(layout.remaining(), (1u << 20) - 3);
}

}  // namespace
