/*
 * Checks the counts that make downloaders wait for the writer: bytes not yet written, buffers the
 * writer holds, and segments left to finish. The writer lowers a count, and a true result means
 * that this step made room, so the waiters have to be told. Some tests set the counts directly and
 * check one step; others run a second thread to end a real wait.
 */
#include "download_engine/writer_backlog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "download_engine/fakes/short_dle_timings.h"

namespace {

using std::chrono::milliseconds;

// A bound that only a missing signal would reach: the waits below end by their event.
constexpr milliseconds kLongWait{60000};

struct Backlog {
  Backlog() {
    timings.writerBacklogBytes = 100;
    timings.writerHeldBuffers = 2;
    preferences.segmentSize = 10;
  }
  DleTimings timings = dle_fakes::ShortDleTimings();
  DLEPreference preferences;
  // Declared after the two members it is built from, since members are initialised in that order.
  // The limits are set later, in the constructor's body, so the tests rely on this object seeing
  // changes made after it was built.
  WriterBacklog backlog{timings, preferences};
};

TEST(WriterBacklogTest, TheWriterTellsOnlyWhenItsCountCrossesTheBound) {
  struct Row {
    const char* name;
    uint64_t waiting;
    uint64_t written;
    bool unblocks;
  };
  // The bound is 100 and counts as room: 150 - 50 = 100 unblocks, 150 - 20 = 130 does not. From
  // 100 down to 70 nothing is crossed, so there is nobody to tell.
  const Row rows[] = {
      {"from above the bound down to it", 150, 50, true},
      {"from above the bound to below it", 150, 120, true},
      {"still above the bound", 150, 20, false},
      {"already at the bound", 100, 30, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Backlog b;
    b.backlog.bytesAwaitingWriter.store(row.waiting);
    EXPECT_EQ(b.backlog.writerWrote(row.written), row.unblocks);
    EXPECT_EQ(b.backlog.bytesAwaitingWriter.load(), row.waiting - row.written);
  }
}

TEST(WriterBacklogTest, AGivenBackBufferUnblocksOnlyWhenItLeavesRoomForANewOne) {
  // Going from 20 to 10 makes room. 30 - 10 = 20 is still full, and at 10 there was room already,
  // so neither counts as unblocking.
  struct Row {
    const char* name;
    uint64_t held;
    uint64_t given;
    bool unblocks;
  };
  // Two held segments of 10 bytes leave no room.
  const Row rows[] = {
      {"two held, one given back", 20, 10, true},
      {"three held, one given back", 30, 10, false},
      {"one held, given back", 10, 10, false},
      {"nothing given back", 20, 0, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Backlog b;
    b.backlog.buffersWithWriter.store(row.held);
    EXPECT_EQ(b.backlog.writerGaveBack(row.given), row.unblocks);
  }
}

TEST(WriterBacklogTest, ADownloaderWaitingOnTheBacklogGoesOnOnceTheWriterTellsIt) {
  Backlog b;
  b.timings.readSleep = kLongWait;
  b.backlog.bytesAwaitingWriter.store(150);
  // This thread may run before the wait begins or during it. The count drops to 150 - 100 = 50,
  // below the bound, so the wait must return true in either order.
  std::thread writer([&] {
    if (b.backlog.writerWrote(100)) b.backlog.tellWriterWaiters();
  });
  EXPECT_TRUE(b.backlog.waitForWriter([] { return true; }));
  writer.join();
}

TEST(WriterBacklogTest, AWaitOnTheWriterEndsWhenItsCallerSaysStop) {
  Backlog b;
  b.backlog.bytesAwaitingWriter.store(150);
  b.backlog.buffersWithWriter.store(20);
  // No writer runs here and both counts leave no room, so only the caller's answer can end these
  // waits. A false result means the wait was given up, not that there is room.
  EXPECT_FALSE(b.backlog.waitForWriter([] { return false; }));
  EXPECT_FALSE(b.backlog.waitForWriterBuffers([] { return false; }));
}

TEST(WriterBacklogTest, TheLastFinishedSegmentEndsTheMonitorsTickAtOnce) {
  Backlog b;
  // Set before the thread starts, so the two calls take the count from 2 through 1 to 0.
  b.backlog.segmentsToFinish.store(2);
  std::thread writer([&] {
    b.backlog.finishSegment();
    b.backlog.finishSegment();
  });
  const auto started = std::chrono::steady_clock::now();
  b.backlog.awaitNoSegmentLeft(kLongWait);
  writer.join();
  EXPECT_EQ(b.backlog.segmentsToFinish.load(), 0);
  // A lost signal would use up the whole of kLongWait, so a shorter time shows that the last
  // segment ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - started, kLongWait);
}

}  // namespace
