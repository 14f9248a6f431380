// OpenWatch: tells a waiter when some process opens a file, so that a wait for a peer's open (a FIFO's other end)
// ends at that open instead of at the waiter's next try. Linux model: inotify IN_OPEN on the file's inode, which
// reports every successful open of it by any process, a FIFO's included; a failed open reports nothing.
//
//   platform::OpenWatch watch(fifoPath);             // before the first try, so no open is missed
//   while (!TryOpen()) watch.waitForOpen(limit, wakeFd);
//
// A watch that could not be set up (no inotify, no read right on the file) is not valid(): its waits simply last
// their limit, as a plain sleep would.
//
// Thread rules: one owner; waitForOpen from one thread at a time. Ownership: the watch owns its descriptor.
#pragma once

#include <chrono>
#include <string>

#include "platform/unique_fd.h"

namespace platform {

class OpenWatch {
 public:
  explicit OpenWatch(const std::string& path);
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;

  bool valid() const { return inotify_.valid(); }

  enum class End { kOpened, kWoken, kTimedOut };
  // Waits until the file was opened since the watch was made or since the last wait that reported an open, until
  // `wakeFd` (when not -1) is readable, or until `limit` has passed. The wake descriptor is left as it is.
  End waitForOpen(std::chrono::milliseconds limit, int wakeFd);

 private:
  UniqueFd inotify_;
};

}  // namespace platform
