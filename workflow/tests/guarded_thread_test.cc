// The workflow's joinable threads: two joiners of one thread, and no start after the owner closed it.
#include "workflow/guarded_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

namespace {

// A thread body that stays blocked until the test opens the latch, then counts its run. A latch
// opens only once, so each thread needs a fresh Body.
struct Body {
  std::latch release{1};
  std::atomic<int> runs{0};

  static void Run(void* argument) {
    auto* body = static_cast<Body*>(argument);
    body->release.wait();
    ++body->runs;
  }
};

TEST(GuardedThreadTest, TwoJoinersOfOneThreadReturnOnceItEndedAndOnlyOneJoinedIt) {
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    Body body;
    GuardedThread thread;
    ASSERT_TRUE(thread.start(&Body::Run, &body));
    EXPECT_NE(thread.handle(), pthread_t{});
    std::atomic<int> joined{0};
    std::thread first([&] { joined += thread.join() ? 1 : 0; });
    std::thread second([&] { joined += thread.join() ? 1 : 0; });
    // Opened only after both joiners exist, so neither is created after the body has ended. The
    // rounds vary which one reaches join() first.
    body.release.count_down();
    first.join();
    second.join();
    EXPECT_EQ(joined, 1);
    EXPECT_EQ(body.runs, 1);
    EXPECT_EQ(thread.handle(), pthread_t{});
  }
}

TEST(GuardedThreadTest, NothingStartsAfterClose) {
  Body body;
  // Opened before the start, because nothing could open it while close() waits for the body. The
  // run count read right after close() shows that it waited.
  body.release.count_down();
  GuardedThread thread;
  ASSERT_TRUE(thread.start(&Body::Run, &body));
  thread.close();
  EXPECT_EQ(body.runs, 1);
  EXPECT_FALSE(thread.start(&Body::Run, &body));
  EXPECT_EQ(thread.handle(), pthread_t{});
  EXPECT_FALSE(thread.join());
}

}  // namespace
