/*
 * Checks what ends WakeEvent::waitFor: a signal, readable data on a descriptor, or the limit. A
 * signal is remembered until drain, so it may come before the wait and outlasts a wait that it
 * ended. The table covers what happened before the wait; the second test signals from another
 * thread.
 */
#include "platform/wake_event.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

namespace platform {
namespace {

using namespace std::chrono_literals;

// What is done before a wait on the event and a pipe's read end, and how the wait ends.
struct Row {
  const char* name;
  std::function<void(const WakeEvent& wake, int pipeWrite)> before;
  WakeEvent::Wait end;
};

TEST(WakeEventTest, AWaitEndsAtASignalAtReadableDataOrAtItsLimit) {
  const Row rows[] = {
      {"a signal given before the wait", [](const WakeEvent& wake, int) { wake.signal(); },
       WakeEvent::Wait::kSignalled},
      {"two signals, one wait", [](const WakeEvent& wake, int) { wake.signal(), wake.signal(); },
       WakeEvent::Wait::kSignalled},
      {"a signal drained again", [](const WakeEvent& wake, int) { wake.signal(), wake.drain(); },
       WakeEvent::Wait::kTimedOut},
      {"data on the descriptor", [](const WakeEvent&, int pipeWrite) { ASSERT_EQ(write(pipeWrite, "x", 1), 1); },
       WakeEvent::Wait::kReadable},
      {"nothing", [](const WakeEvent&, int) {}, WakeEvent::Wait::kTimedOut},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new event and pipe for each row, so that an undrained signal or unread byte cannot end the
    // next row's wait.
    WakeEvent wake;
    ASSERT_TRUE(wake.valid());
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    row.before(wake, pipeEnds[1]);
    // A wait that should time out costs 50 ms; the others get a limit they reach only when the
    // wake-up is missed, and then fail as kTimedOut.
    const std::chrono::milliseconds limit = row.end == WakeEvent::Wait::kTimedOut ? 50ms : 10min;
    EXPECT_EQ(wake.waitFor(pipeEnds[0], limit), row.end);
    close(pipeEnds[0]);
    close(pipeEnds[1]);
  }
}

TEST(WakeEventTest, ASignalFromAnotherThreadEndsAWaitWithoutLimit) {
  WakeEvent wake;
  std::thread signaller([&wake] {
    std::this_thread::sleep_for(20ms);
    wake.signal();
  });
  // -1 passes no descriptor and the negative limit means no end, so only the signal can end this
  // wait.
  EXPECT_EQ(wake.waitFor(-1, std::chrono::milliseconds(-1)), WakeEvent::Wait::kSignalled);
  signaller.join();
  // The signal stays until drained.
  EXPECT_EQ(wake.waitFor(-1, 10min), WakeEvent::Wait::kSignalled);
  wake.drain();
  EXPECT_EQ(wake.waitFor(-1, 10ms), WakeEvent::Wait::kTimedOut);
}

}  // namespace
}  // namespace platform
