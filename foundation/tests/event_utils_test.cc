/*
 * Checks that the events of EventUtils reset themselves: a set stays until one wait takes it.
 * WaitforEvent returns 0 when it took a set, 1 on time-out and 2 on error; the time-out is in
 * milliseconds, 0 polls and -1 waits until a set comes. The fixture destroys the event after each
 * test, so threads that use it have to be joined in the test body.
 */
#include "foundation/event_utils.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

#include "foundation/native_thread.h"
#include "testsupport/log_capture.h"

namespace {

namespace EU = QUILUtils::EventUtils;
using Clock = std::chrono::steady_clock;

class EventTest : public ::testing::Test {
 protected:
  void SetUp() override {
    event_ = EU::CreateEvnt();
    ASSERT_NE(event_, nullptr);
  }
  void TearDown() override { EXPECT_EQ(EU::DestroyEvent(event_), 0); }
  void* event_ = nullptr;
};

TEST_F(EventTest, ZeroTimeOutReportsStateAndConsumes) {
  EXPECT_EQ(EU::WaitforEvent(event_, 0), 1);
  EU::SetEvnt(event_);
  EXPECT_EQ(EU::WaitforEvent(event_, 0), 0);
  EXPECT_EQ(EU::WaitforEvent(event_, 0), 1);
}

TEST_F(EventTest, SeveralSetsBeforeAWaitCountAsOne) {
  EU::SetEvnt(event_);
  EU::SetEvnt(event_);
  EXPECT_EQ(EU::WaitforEvent(event_, 0), 0);
  EXPECT_EQ(EU::WaitforEvent(event_, 0), 1);
}

TEST_F(EventTest, TimedWaitTimesOutAfterItsTimeAndLeavesTheEventReset) {
  const auto start = Clock::now();
  EXPECT_EQ(EU::WaitforEvent(event_, 150), 1);
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  EXPECT_GE(waited, 150);
  // A loose upper bound, so that a busy machine does not fail the test.
  EXPECT_LT(waited, 2000);
  EXPECT_EQ(EU::WaitforEvent(event_, 0), 1);
}

TEST_F(EventTest, ASetWakesATimedWaiterEarly) {
  QUILUtils::NativeThread setter(false);
  ASSERT_TRUE(setter.createNativeThread(
      [](void* e) {
        // Gives the main thread time to be waiting already when the set comes.
        usleep(30000);
        EU::SetEvnt(e);
      },
      event_));
  const auto start = Clock::now();
  EXPECT_EQ(EU::WaitforEvent(event_, 10000), 0);
  // Far below the 10-second time-out, so the set must have ended the wait.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(setter.waitForFinish());
}

TEST_F(EventTest, OneSetReleasesExactlyOneOfTwoWaiters) {
  // Lives on the stack of the test, so both threads must finish before it returns.
  struct Shared {
    void* event;
    std::atomic<int> released{0};
  } shared{event_};
  auto waiter = [](void* p) {
    auto* s = static_cast<Shared*>(p);
    if (EU::WaitforEvent(s->event, -1) == 0) s->released.fetch_add(1);
  };
  QUILUtils::NativeThread a(false), b(false);
  ASSERT_TRUE(a.createNativeThread(waiter, &shared));
  ASSERT_TRUE(b.createNativeThread(waiter, &shared));
  // Lets both threads reach their wait before the single set.
  usleep(50000);
  EU::SetEvnt(event_);
  while (shared.released.load() == 0) usleep(1000);
  // Gives a second waiter, if it were released too, time to show up in the count.
  usleep(50000);
  EXPECT_EQ(shared.released.load(), 1);
  EU::SetEvnt(event_);  // let the other one go
  EXPECT_TRUE(a.waitForFinish());
  EXPECT_TRUE(b.waitForFinish());
  EXPECT_EQ(shared.released.load(), 2);
}

TEST_F(EventTest, TimeOutBelowMinusOneIsAnError) { EXPECT_EQ(EU::WaitforEvent(event_, -2), 2); }

TEST(EventUtilsTest, NullHandlesAreReported) {
  testing_log::LogCapture logger;
  EU::SetEvnt(nullptr);
  EXPECT_EQ(EU::WaitforEvent(nullptr, 0), 2);
  EXPECT_EQ(EU::DestroyEvent(nullptr), -1);
  EXPECT_TRUE(logger.Contains(quil::QUIL_LOG_ERROR, "NULL QUIL_Event_t object passed in SetEvnt "));
  EXPECT_TRUE(logger.Contains(quil::QUIL_LOG_ERROR, "NULL QUIL_Event_t object passed in WaitforEvent "));
  EXPECT_TRUE(logger.Contains(quil::QUIL_LOG_ERROR, "NULL QUIL_Event_t object passed in DestroyEvent "));
  for (const auto& line : logger.lines()) EXPECT_EQ(line.className, "QUILEvents");
}

}  // namespace
