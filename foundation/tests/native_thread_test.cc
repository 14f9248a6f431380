/*
 * Checks a pthread wrapper, a critical section and a plain lock by running real threads. Arguments
 * travel as void pointers to locals of the test, so a test has to see its threads finish with them
 * before it returns. Results of waiting and cancelling are read from three places: the return
 * value, the error slot and the handle.
 */
#include "foundation/native_thread.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "foundation/event_utils.h"
#include "foundation/native_critical_section.h"
#include "foundation/quil_native_lock.h"

namespace {

using QUILUtils::NativeThread;

void SetFlag(void* flag) { static_cast<std::atomic<int>*>(flag)->store(1); }

// pause() is a cancellation point, so cancelling can end this loop, which has no exit of its own.
void SleepUntilCancelled(void*) {
  for (;;) pause();
}

TEST(NativeThreadTest, RunsTheFunctionAndJoins) {
  std::atomic<int> flag{0};
  // False asks for a thread that can be joined; the detached test further down passes true.
  NativeThread thread(false);
  pthread_t id{};
  ASSERT_TRUE(thread.createNativeThread(SetFlag, &flag, &id));
  EXPECT_EQ(thread.getHandle(), id);
  // Starts at -1, so the 0 expected after the join must have been written by it.
  int error = -1;
  EXPECT_TRUE(thread.waitForFinish(&error, false));
  EXPECT_EQ(error, 0);
  EXPECT_EQ(flag.load(), 1);
  EXPECT_EQ(thread.getHandle(), pthread_t{});
  // The handle is gone: a second wait has nothing to join.
  EXPECT_FALSE(thread.waitForFinish(&error, false));
}

TEST(NativeThreadTest, NullFunctionAndNeverStartedFail) {
  NativeThread thread(false);
  EXPECT_FALSE(thread.createNativeThread(nullptr, nullptr));
  EXPECT_EQ(thread.getHandle(), pthread_t{});
  EXPECT_FALSE(thread.waitForFinish());
  EXPECT_FALSE(thread.waitForFinish(nullptr, true));
}

TEST(NativeThreadTest, CancelReturnsAtOnceAndClearsTheHandle) {
  NativeThread thread(false);
  ASSERT_TRUE(thread.createNativeThread(SleepUntilCancelled, nullptr));
  int error = 12345;
  // True cancels the thread. A plain join would wait forever here, because the function never
  // returns by itself.
  EXPECT_TRUE(thread.waitForFinish(&error, true));
  EXPECT_EQ(error, 12345);  // not written on cancel
  EXPECT_EQ(thread.getHandle(), pthread_t{});
  EXPECT_FALSE(thread.waitForFinish(&error, true));
}

TEST(NativeThreadTest, DetachedThreadIsNeverJoined) {
  // Lies on the test's stack while a detached thread uses it, so the done flag has to do the work
  // of a join.
  struct Shared {
    void* event;
    std::atomic<int> done{0};
  } shared{QUILUtils::EventUtils::CreateEvnt()};
  NativeThread thread(true);
  ASSERT_TRUE(thread.createNativeThread(
      [](void* p) {
        auto* s = static_cast<Shared*>(p);
        // Keeps the thread alive until the test sets the event, so both refused waits meet a
        // running thread.
        QUILUtils::EventUtils::WaitforEvent(s->event, -1);
        s->done.store(1);
      },
      &shared));
  int error = 0;
  EXPECT_FALSE(thread.waitForFinish(&error, false));
  EXPECT_EQ(error, EINVAL);
  EXPECT_FALSE(thread.waitForFinish(&error, true));
  QUILUtils::EventUtils::SetEvnt(shared.event);
  while (shared.done.load() == 0) usleep(1000);
  // The thread sets done after its wait has returned and touches nothing shared afterwards, so the
  // event is no longer in use.
  QUILUtils::EventUtils::DestroyEvent(shared.event);
}

TEST(NativeCriticalSectionTest, NamedIsRecursiveUnnamedIsNot) {
  QUILUtils::NativeCriticalSection named("download.engine");
  EXPECT_EQ(named.name(), "download.engine");
  {
    QUILUtils::AutoAcquireCriticalSection outer(named);
    QUILUtils::AutoAcquireCriticalSection inner(named);  // would deadlock if not recursive
  }
  // Another thread can take it once both scopes have left.
  std::atomic<int> took{0};
  NativeThread other(false);
  struct Args {
    QUILUtils::NativeCriticalSection* section;
    std::atomic<int>* took;
  } args{&named, &took};
  ASSERT_TRUE(other.createNativeThread(
      [](void* p) {
        auto* a = static_cast<Args*>(p);
        // If the scopes above had left the section held, this would block and the test would hang
        // in waitForFinish.
        a->section->enter();
        a->took->store(1);
        a->section->leave();
      },
      &args));
  EXPECT_TRUE(other.waitForFinish());
  EXPECT_EQ(took.load(), 1);

  // An unnamed one excludes a second holder: a thread's try fails while this thread holds it.
  QUILUtils::NativeCriticalSection plain;
  plain.enter();
  std::atomic<int> entered{0};
  struct PlainArgs {
    QUILUtils::NativeCriticalSection* section;
    std::atomic<int>* entered;
  } plainArgs{&plain, &entered};
  NativeThread waiter(false);
  ASSERT_TRUE(waiter.createNativeThread(
      [](void* p) {
        auto* a = static_cast<PlainArgs*>(p);
        a->section->enter();
        a->entered->store(1);
        a->section->leave();
      },
      &plainArgs));
  // Gives the waiter 50 ms to reach enter. A slow start cannot fail the next check, since entered
  // is set only after the section is taken.
  usleep(50000);
  EXPECT_EQ(entered.load(), 0);
  plain.leave();
  EXPECT_TRUE(waiter.waitForFinish());
  EXPECT_EQ(entered.load(), 1);
}

TEST(NativeLockTest, ExcludesAcrossThreads) {
  QUIL_NativeLock::NativeLock lock;
  // A plain int, so only the lock keeps the two threads' increments apart; without it some would
  // be lost and the sum could end below 200000.
  int counter = 0;
  struct Args {
    QUIL_NativeLock::NativeLock* lock;
    int* counter;
  } args{&lock, &counter};
  // Without captures the lambda converts to a plain function pointer, which is why lock and
  // counter come in through Args.
  auto body = [](void* p) {
    auto* a = static_cast<Args*>(p);
    for (int i = 0; i < 100000; ++i) {
      a->lock->acquireLock();
      ++*a->counter;
      a->lock->freeLock();
    }
  };
  NativeThread one(false), two(false);
  ASSERT_TRUE(one.createNativeThread(body, &args));
  ASSERT_TRUE(two.createNativeThread(body, &args));
  EXPECT_TRUE(one.waitForFinish());
  EXPECT_TRUE(two.waitForFinish());
  EXPECT_EQ(counter, 200000);
}

}  // namespace
