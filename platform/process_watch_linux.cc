#include "platform/process_watch.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

ProcessWatch::ProcessWatch(pid_t pid) {
  // pid 0 and below name process groups, never the one process the caller means.
  if (pid > 0) pidfd_.reset(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
}

bool ProcessWatch::ended() const { return waitForEnd(std::chrono::milliseconds(0)); }

bool ProcessWatch::waitForEnd(std::chrono::milliseconds timeout) const {
  if (!pidfd_.valid()) return true;
  pollfd entry{pidfd_.get(), POLLIN, 0};
  int result;
  do {
    result = poll(&entry, 1, static_cast<int>(timeout.count()));
  } while (result < 0 && errno == EINTR);
  // A pidfd turns readable when its process ends; a poll that fails cannot watch it any more.
  return result != 0;
}

}  // namespace platform
