#include "platform/open_watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "testsupport/scoped_temp_folder.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

// What happens while a watch of a FIFO waits, and how the wait ends.
struct Row {
  const char* name;
  std::function<void(const std::string& fifo, int wake)> meanwhile;
  OpenWatch::End end;
};

TEST(OpenWatchTest, AWaitEndsAtAnOpenOfTheFileOrAWakeUpAndOtherwiseAtItsLimit) {
  const Row rows[] = {
      {"a reader opens it (a peer's end of the FIFO)",
       [](const std::string& fifo, int) { close(open(fifo.c_str(), O_RDONLY | O_NONBLOCK)); }, OpenWatch::End::kOpened},
      {"a writer finds no reader (the try that fails reports nothing)",
       [](const std::string& fifo, int) { EXPECT_LT(open(fifo.c_str(), O_WRONLY | O_NONBLOCK), 0); },
       OpenWatch::End::kTimedOut},
      {"the wake descriptor", [](const std::string&, int wake) { eventfd_write(wake, 1); }, OpenWatch::End::kWoken},
      {"nothing", [](const std::string&, int) {}, OpenWatch::End::kTimedOut},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testsupport::ScopedTempFolder folder;
    const std::string fifo = folder.Join("pipe");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    ASSERT_GE(wake, 0);
    OpenWatch watch(fifo);
    ASSERT_TRUE(watch.valid());
    // Done before the wait begins: what happened since the watch was made counts.
    row.meanwhile(fifo, wake);
    // The limit is long for what ends the wait, and what does not end it waits it out.
    const std::chrono::milliseconds limit = row.end == OpenWatch::End::kTimedOut ? 100ms : 10min;
    EXPECT_EQ(watch.waitForOpen(limit, wake), row.end);
    close(wake);
  }
}

TEST(OpenWatchTest, AnOpenWhileTheWaitIsUnderWayEndsIt) {
  testsupport::ScopedTempFolder folder;
  const std::string fifo = folder.Join("pipe");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  OpenWatch watch(fifo);
  std::thread peer([&] {
    std::this_thread::sleep_for(50ms);
    close(open(fifo.c_str(), O_RDONLY | O_NONBLOCK));
  });
  EXPECT_EQ(watch.waitForOpen(10min, -1), OpenWatch::End::kOpened);
  peer.join();
}

TEST(OpenWatchTest, AWatchOfNoFileIsNotValidAndWaitsItsLimit) {
  testsupport::ScopedTempFolder folder;
  OpenWatch watch(folder.Join("missing"));
  EXPECT_FALSE(watch.valid());
  EXPECT_EQ(watch.waitForOpen(20ms, -1), OpenWatch::End::kTimedOut);
}

}  // namespace
}  // namespace platform
