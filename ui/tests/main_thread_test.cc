#include "ui/main_thread.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

class MainThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ui::ResetMainThreadDispatchForTesting();
    ui::MarkMainThread();
    loop_ = g_main_loop_new(nullptr, FALSE);
  }
  void TearDown() override {
    g_main_loop_unref(loop_);
    // Sources left by a dropped dispatch must not run in the next test.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    ui::ResetMainThreadDispatchForTesting();
  }
  GMainLoop* loop_ = nullptr;
};

TEST_F(MainThreadTest, RunsInlineOnTheMainThreadAndQueuedFromOthers) {
  bool ranInline = false;
  EXPECT_TRUE(ui::RunOnMainThread([&] { ranInline = ui::IsMainThread(); }, true));
  EXPECT_TRUE(ranInline);

  std::atomic<int> order{0};
  int waitedAt = -1;
  bool onMain = false;
  std::thread worker([&] {
    EXPECT_FALSE(ui::IsMainThread());
    EXPECT_TRUE(ui::RunOnMainThread([&] { onMain = ui::IsMainThread(); waitedAt = order++; }, true));
    // The wait returned after the function ran.
    EXPECT_EQ(waitedAt, 0);
    EXPECT_TRUE(ui::RunOnMainThread([&] { order++; g_main_loop_quit(loop_); }, false));
  });
  g_main_loop_run(loop_);
  worker.join();
  EXPECT_TRUE(onMain);
  EXPECT_EQ(order.load(), 2);
}

TEST_F(MainThreadTest, AWaiterIsReleasedWhenTheLoopIsOverAndItsFunctionNeverRuns) {
  // No loop runs: the worker waits until dispatch ends, then returns without its function having run.
  std::atomic<bool> ran{false};
  std::atomic<bool> returned{false};
  bool result = true;
  std::thread worker([&] {
    result = ui::RunOnMainThread([&] { ran = true; }, true);
    returned = true;
  });
  while (g_main_context_pending(nullptr) == FALSE) std::this_thread::yield();  // the dispatch is queued
  EXPECT_FALSE(returned.load());
  ui::EndMainThreadDispatch();
  worker.join();
  EXPECT_FALSE(result);
  // Its queued source finds the dispatch dropped and runs nothing.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_FALSE(ran.load());
  // Later dispatches from other threads are dropped at once; the main thread still runs inline.
  std::thread late([&] { EXPECT_FALSE(ui::RunOnMainThread([&] { ran = true; }, true)); });
  late.join();
  EXPECT_FALSE(ran.load());
  bool inlineRan = false;
  EXPECT_TRUE(ui::RunOnMainThread([&] { inlineRan = true; }, true));
  EXPECT_TRUE(inlineRan);
}

}  // namespace
