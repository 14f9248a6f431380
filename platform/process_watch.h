// Watching another process until it ends, without mistaking a later process that reuses its id for it: the
// process is held through a pidfd from the moment the watch is opened.
//
// Thread rules: one owner per watch. Ownership: the watch owns its descriptor.
#pragma once

#include <sys/types.h>

#include <chrono>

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

}  // namespace platform
