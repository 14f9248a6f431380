#include "platform/process_watch.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

namespace platform {
namespace {

using std::chrono::milliseconds;

TEST(ProcessWatchTest, AWatchOfNoProcessReportsItEnded) {
  for (pid_t pid : {0, -1, -42}) {
    SCOPED_TRACE(pid);
    EXPECT_TRUE(ProcessWatch(pid).ended());
  }
  // A process that has ended and been reaped.
  const pid_t gone = fork();
  if (gone == 0) _exit(0);
  ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
  EXPECT_TRUE(ProcessWatch(gone).waitForEnd(milliseconds(0)));
}

TEST(ProcessWatchTest, TheWaitEndsWhenTheProcessEndsAndNotBefore) {
  int release[2];
  ASSERT_EQ(pipe(release), 0);
  const pid_t child = fork();
  if (child == 0) {
    close(release[1]);
    char byte;
    ssize_t n = read(release[0], &byte, 1);
    _exit(n == 0 ? 0 : 1);
  }
  close(release[0]);
  const ProcessWatch watch(child);
  EXPECT_FALSE(watch.ended());
  EXPECT_FALSE(watch.waitForEnd(milliseconds(1)));
  close(release[1]);
  // Ended, not yet reaped: the watch says so at once.
  EXPECT_TRUE(watch.waitForEnd(milliseconds(60000)));
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(watch.ended());
}

}  // namespace
}  // namespace platform
