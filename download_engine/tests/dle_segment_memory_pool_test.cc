#include "download_engine/dle_segment_memory_pool.h"

#include <gtest/gtest.h>

#include "download_engine/tests/engine_sandbox.h"

namespace {

class SegmentPoolTest : public ::testing::Test {
 protected:
  enginetest::Sandbox sandbox;
  DLESegmentMemoryPool pool;
  DataSegment* segment = nullptr;
};

TEST_F(SegmentPoolTest, AnIndexAtTheCapacityFailsAndLeavesThePoolUsable) {
  ASSERT_TRUE(pool.reserveSize(3));
  EXPECT_FALSE(pool.createAndGetSegmentFromPool(3, &segment));
  EXPECT_FALSE(pool.createAndGetSegmentFromPool(0, nullptr));
  ASSERT_TRUE(pool.createAndGetSegmentFromPool(2, &segment));
  EXPECT_EQ(pool.getSegment(2), segment);
}

TEST_F(SegmentPoolTest, TheNextSegmentDoublesTheCapacityKeepingTheSegmentsInPlace) {
  struct Row {
    const char* name;
    uint64_t capacity;
    uint64_t index;
    bool ok;
    uint64_t capacityAfter;
  };
  const Row rows[] = {
      {"inside", 4, 3, true, 4},
      {"at the end doubles", 4, 4, true, 8},
      {"past the doubled end", 2, 4, false, 4},
      {"an empty pool cannot grow", 0, 0, false, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DLESegmentMemoryPool grown;
    ASSERT_TRUE(grown.reserveSize(row.capacity));
    DataSegment* first = nullptr;
    if (row.capacity > 0) {
      ASSERT_TRUE(grown.createAndGetSegmentFromPool(0, &first));
    }
    DataSegment* next = nullptr;
    EXPECT_EQ(grown.createNextSegmentInPool(row.index, &next), row.ok);
    EXPECT_EQ(grown.getCapacity(), row.capacityAfter);
    if (row.ok) {
      EXPECT_EQ(grown.getSegment(row.index), next);
    }
    if (first != nullptr) {
      EXPECT_EQ(grown.getSegment(0), first);
    }
  }
}

TEST_F(SegmentPoolTest, ReservingAgainReplacesEverySegment) {
  ASSERT_TRUE(pool.reserveSize(2));
  ASSERT_TRUE(pool.createAndGetSegmentFromPool(1, &segment));
  segment->init(100, 50, 1);
  ASSERT_TRUE(segment->allocateSegmentBuffer());
  ASSERT_TRUE(pool.reserveSize(5));
  EXPECT_EQ(pool.getCapacity(), 5u);
  EXPECT_EQ(pool.getSegment(1), nullptr);
  EXPECT_TRUE(pool.freeSegmentInPool(1));  // an empty slot
  EXPECT_FALSE(pool.freeSegmentInPool(5));
}

TEST(DataSegmentTest, EndAndBufferFollowTheSegmentsSize) {
  DataSegment segment(1000, 30, 4);
  EXPECT_EQ(segment.getEnd(), 1029u);
  EXPECT_EQ(segment.getBuffer(), nullptr);
  ASSERT_TRUE(segment.allocateSegmentBuffer());
  EXPECT_EQ(segment.getBufferSize(), 30u);
  unsigned char* buffer = segment.getBuffer();
  EXPECT_TRUE(segment.allocateSegmentBuffer(16));  // already present and large enough: kept
  EXPECT_EQ(segment.getBuffer(), buffer);
  EXPECT_TRUE(segment.allocateSegmentBuffer(64));  // too small for what is asked: a larger one
  EXPECT_GE(segment.getBufferSize(), 64u);
  segment.received = 12;
  segment.resetSegment();
  EXPECT_EQ(segment.received, 0u);
  EXPECT_EQ(segment.getBuffer(), nullptr);
  DataSegment empty(5, 0, 0);
  EXPECT_EQ(empty.getEnd(), 0u);
}

TEST(DLESegmentMemoryPoolTest, ABufferGivenBackServesTheNextSegment) {
  DLESegmentMemoryPool pool;
  ASSERT_TRUE(pool.reserveSize(4));
  DataSegment* first = nullptr;
  ASSERT_TRUE(pool.createAndGetSegmentFromPool(0, &first));
  first->init(0, 4096, 0);
  ASSERT_TRUE(first->allocateSegmentBuffer());
  unsigned char* bytes = first->getBuffer();
  ASSERT_TRUE(pool.freeSegmentInPool(0));
  DataSegment* next = nullptr;
  ASSERT_TRUE(pool.createAndGetSegmentFromPool(1, &next));
  next->init(4096, 4096, 1);
  EXPECT_EQ(next->getBuffer(), nullptr);  // a queued segment holds no buffer
  ASSERT_TRUE(pool.allocateBuffer(*next, 4096));
  EXPECT_EQ(next->getBuffer(), bytes);
  EXPECT_EQ(next->received, 0u);
  DataSegment* larger = nullptr;
  ASSERT_TRUE(pool.createAndGetSegmentFromPool(2, &larger));
  ASSERT_TRUE(pool.freeSegmentInPool(1));
  ASSERT_TRUE(pool.allocateBuffer(*larger, 8192));  // the kept one is too small: a new one
  EXPECT_NE(larger->getBuffer(), bytes);
  pool.freeAllAvailableSegment();  // drops the kept buffers too
  DataSegment* after = nullptr;
  ASSERT_TRUE(pool.reserveSize(1));
  ASSERT_TRUE(pool.createAndGetSegmentFromPool(0, &after));
  EXPECT_EQ(after->getBuffer(), nullptr);
}

// A handle is the one owner of its segment's use: moving it moves that, dropping it frees the slot, and a slot
// taken over since is not touched.
TEST(SegmentHandleTest, MovingAndDroppingAHandleFreesItsSlotOnce) {
  DLESegmentMemoryPool pool;
  ASSERT_TRUE(pool.reserveSize(4));
  SegmentHandle first = pool.takeSegment(1);
  ASSERT_TRUE(first);
  EXPECT_EQ(first.index(), 1u);
  EXPECT_EQ(pool.getSegment(1), first.get());
  SegmentHandle moved = std::move(first);
  EXPECT_FALSE(first);
  EXPECT_EQ(pool.segmentsHeld(), 1u);
  moved.release();
  EXPECT_EQ(pool.getSegment(1), nullptr);
  EXPECT_EQ(pool.segmentsHeld(), 0u);

  SegmentHandle stale = pool.takeSegment(2);
  DataSegment* replacement = nullptr;
  ASSERT_TRUE(pool.createAndGetSegmentFromPool(2, &replacement));  // the slot is taken over
  stale = SegmentHandle();
  EXPECT_EQ(pool.getSegment(2), replacement);
  EXPECT_FALSE(pool.takeSegment(4));  // at the capacity
}

// While pieces of a segment are with the writer, dropping its handle leaves the segment (and its buffer) alone.
TEST(SegmentHandleTest, ASegmentWithPiecesAtTheWriterStaysInThePool) {
  DLESegmentMemoryPool pool;
  ASSERT_TRUE(pool.reserveSize(2));
  SegmentHandle handle = pool.takeSegment(0);
  handle->init(0, 4096, 0);
  ASSERT_TRUE(handle->allocateSegmentBuffer());
  DataSegment* segment = handle.get();
  segment->bytesWithWriter.store(100);
  handle.release();
  EXPECT_EQ(pool.getSegment(0), segment);
  EXPECT_NE(segment->getBuffer(), nullptr);
  pool.freeAllAvailableSegment();
  EXPECT_EQ(pool.segmentsHeld(), 0u);
}

// The capacity is a number: slots are held only for the segments made.
TEST(SegmentPoolCapacityTest, AHugeCapacityHoldsOnlyTheSegmentsMade) {
  DLESegmentMemoryPool pool;
  ASSERT_TRUE(pool.reserveSize(1ull << 40));
  SegmentHandle last = pool.takeSegment((1ull << 40) - 1);
  ASSERT_TRUE(last);
  EXPECT_EQ(pool.segmentsHeld(), 1u);
  EXPECT_EQ(pool.getCapacity(), 1ull << 40);
}

}  // namespace
