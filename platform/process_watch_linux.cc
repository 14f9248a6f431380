#include "platform/process_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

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

ProcessEndNotice::ProcessEndNotice(int handle, std::function<void()> onEnd)
    : wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (handle < 0 || !wake_.valid()) return;
  thread_ = std::thread([handle, wake = wake_.get(), onEnd = std::move(onEnd)] {
    pollfd watch[2] = {{handle, POLLIN, 0}, {wake, POLLIN, 0}};
    int result;
    do {
      result = poll(watch, 2, -1);
    } while (result < 0 && errno == EINTR);
    if (result > 0 && watch[0].revents != 0 && watch[1].revents == 0) onEnd();
  });
}

ProcessEndNotice::~ProcessEndNotice() {
  if (!thread_.joinable()) return;
  const uint64_t one = 1;
  if (write(wake_.get(), &one, sizeof one) < 0) {
    // The counter is already set: the thread wakes all the same.
  }
  thread_.join();
}

}  // namespace platform
