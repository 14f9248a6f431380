/*
 * Waits for a file to be opened by polling an inotify descriptor together with the caller's wake
 * descriptor. Opens queue up from construction on, so one that happens between two waits ends the
 * next wait at once.
 */
#include <poll.h>
#include <sys/inotify.h>

#include <cerrno>

#include "platform/open_watch.h"

namespace platform {

OpenWatch::OpenWatch(const std::string& path) : inotify_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
  if (inotify_.valid() && inotify_add_watch(inotify_.get(), path.c_str(), IN_OPEN | IN_DONT_FOLLOW) < 0) {
    inotify_.reset();
  }
}

OpenWatch::End OpenWatch::waitForOpen(std::chrono::milliseconds limit, int wakeFd) {
  // Fixed once, so interrupted polls do not lengthen the wait.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Rounded up: a wait of less than a millisecond still waits, so a short limit never becomes a spin.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return End::kTimedOut;
    // poll skips negative descriptors, so a wakeFd of -1 takes no part.
    pollfd fds[2] = {{wakeFd, POLLIN, 0}, {inotify_.get(), POLLIN, 0}};
    const int rc = poll(fds, 2, static_cast<int>(left.count()));
    if (rc < 0 && errno != EINTR) return End::kTimedOut;
    if (rc <= 0) continue;
    // A wake wins over an open; the unread events stay queued for the next wait.
    if ((fds[0].revents & POLLIN) != 0) return End::kWoken;
    if ((fds[1].revents & POLLIN) == 0) continue;
    alignas(inotify_event) char events[4096];
    bool opened = false;
    for (;;) {
      const ssize_t n = read(inotify_.get(), events, sizeof events);
      // The descriptor is non-blocking, so the read fails once the queue is empty; several opens
      // are reported as one.
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(events + at);
        opened = opened || (event->mask & IN_OPEN) != 0;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    if (opened) return End::kOpened;
  }
}

}  // namespace platform
