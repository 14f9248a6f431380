// Watching another process until it ends, without mistaking a later process that reuses its id for it: the
// process is held through a pidfd from the moment the watch is opened. ProcessEndNotice tells a waiter that waits
// on something else as well (a condition) that a process has ended.
//
// Thread rules: one owner per watch or notice; a notice calls its function on a thread of its own. Ownership: the
// watch owns its descriptor; a notice borrows the handle it is given and joins its thread before it goes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <thread>

#include "platform/unique_fd.h"

namespace platform {

class ProcessWatch {
 public:
  // Opens a watch on `pid`. A watch of no process (pid <= 0, or one that has already ended) reports it ended.
  explicit ProcessWatch(pid_t pid);

  // True once the process has ended (it may not have been reaped yet).
  bool ended() const;
  // Waits up to `timeout` for the end; true when the process has ended. Returns at once when it ends.
  bool waitForEnd(std::chrono::milliseconds timeout) const;

 private:
  UniqueFd pidfd_;
};

class ProcessEndNotice {
 public:
  // Calls `onEnd` once the process of `handle` (a pidfd, which must stay open while the notice lives) has ended,
  // unless the notice goes first. An invalid handle is never called for.
  ProcessEndNotice(int handle, std::function<void()> onEnd);
  ~ProcessEndNotice();
  ProcessEndNotice(const ProcessEndNotice&) = delete;
  ProcessEndNotice& operator=(const ProcessEndNotice&) = delete;

 private:
  UniqueFd wake_;
  std::thread thread_;
};

}  // namespace platform
