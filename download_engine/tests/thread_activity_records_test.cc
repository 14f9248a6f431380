/*
 * Checks what is recorded for each download thread and how park requests are handed over. The
 * times come from a real clock, so they are compared with 0 or with each other, not with fixed
 * values.
 */
#include "download_engine/thread_activity_records.h"

#include <gtest/gtest.h>

#include "download_engine/fakes/short_dle_timings.h"

namespace {

TEST(ThreadActivityRecordsTest, ATrickleBelowTheLiveBytesIsNoActivity) {
  DleTimings timings = dle_fakes::ShortDleTimings();
  timings.liveConnectionBytes = 1024;
  ThreadActivityRecords records(timings);
  records.setStartTime(0);
  records.noteBytesReceived(0, 1000);
  EXPECT_EQ(records.snapshot().at(0).lastActivityTime, 0);
  // The 1000 bytes before stayed under the limit; these 24 bring the sum to exactly 1024, which is
  // enough.
  records.noteBytesReceived(0, 24);
  EXPECT_NE(records.snapshot().at(0).lastActivityTime, 0);
}

TEST(ThreadActivityRecordsTest, AThreadWithNoActivityCountsFromItsStart) {
  ThreadActivityRecords records(dle_fakes::ShortDleTimings());
  records.setStartTime(3);
  const ThreadActivityRecords::Snapshot started = records.snapshot().at(0);
  // Only thread 3 has a record, so it stands at position 0: a position in the snapshot is not a
  // thread index.
  EXPECT_EQ(started.index, 3);
  EXPECT_TRUE(started.active);
  EXPECT_EQ(records.lastActivityOf(3), started.startTime);
  records.addBytesDelivered(3, 500);
  EXPECT_EQ(records.snapshot().at(0).bytesDelivered, 500u);
  records.setEndTime(3);
  EXPECT_FALSE(records.snapshot().at(0).active);
  EXPECT_EQ(records.snapshot().at(0).bytesDelivered, 0u);
}

TEST(ThreadActivityRecordsTest, ParkRequestsAreTakenOnceInOrder) {
  ThreadActivityRecords records(dle_fakes::ShortDleTimings());
  records.prepare(4);
  EXPECT_EQ(records.snapshot().size(), 4u);
  records.requestPark(2);
  records.requestPark(1);
  EXPECT_EQ(records.takeParkRequests(), (std::vector<int32_t>{2, 1}));
  EXPECT_TRUE(records.takeParkRequests().empty());
}

}  // namespace
