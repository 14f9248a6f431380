#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/wake_event.h"

namespace platform {

WakeEvent::WakeEvent() : event_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

void WakeEvent::signal() const {
  const uint64_t one = 1;
  if (write(event_.get(), &one, sizeof one) < 0) {
    // The counter is already non-zero (or there is no event): a waiter is woken all the same.
  }
}

void WakeEvent::drain() const {
  uint64_t drained;
  while (read(event_.get(), &drained, sizeof drained) > 0) {
  }
}

WakeEvent::Wait WakeEvent::waitFor(int fd, std::chrono::milliseconds limit) const {
  pollfd fds[2] = {{event_.get(), POLLIN, 0}, {fd, POLLIN, 0}};
  const nfds_t count = fd >= 0 ? 2 : 1;
  const int timeout = limit.count() < 0 ? -1 : static_cast<int>(limit.count());
  int rc;
  do {
    rc = poll(fds, count, timeout);
  } while (rc < 0 && errno == EINTR);
  if ((fds[0].revents & POLLIN) != 0) return Wait::kSignalled;
  if (rc > 0) return Wait::kReadable;
  return Wait::kTimedOut;
}

}  // namespace platform
