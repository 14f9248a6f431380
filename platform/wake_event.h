// WakeEvent: an event a poll can wait on, with which one thread ends another's waits at once (a channel that is
// closing ends its listener's wait for data and an open's wait for the peer).
//
//   platform::WakeEvent wake;
//   // waiter:  if (wake.waitFor(fd, limit) == platform::WakeEvent::Wait::kSignalled) return;  // closing
//   // closer:  wake.signal();
//
// Linux model: an eventfd counter (non-blocking, close-on-exec) and poll. A signal stays until drain() takes it
// back, so a waiter that begins after the signal still sees it. An event that could not be made is not valid():
// its waits last their limit (or until the descriptor is readable) and signal() does nothing.
//
// Thread rules: signal, drain and waits from any thread. Ownership: the event owns its descriptor; fd() lends it.
#pragma once

#include <chrono>

#include "platform/unique_fd.h"

namespace platform {

class WakeEvent {
 public:
  WakeEvent();
  WakeEvent(const WakeEvent&) = delete;
  WakeEvent& operator=(const WakeEvent&) = delete;

  bool valid() const { return event_.valid(); }
  // For waits that watch more than this event (platform::OpenWatch::waitForOpen); -1 when not valid.
  int fd() const { return event_.get(); }

  void signal() const;
  // Takes back every signal given so far.
  void drain() const;

  enum class Wait { kSignalled, kReadable, kTimedOut };
  // Waits until the event is signalled, `fd` (when not -1) is readable or hung up, or `limit` has passed (negative:
  // no limit). A failed wait counts as timed out.
  Wait waitFor(int fd, std::chrono::milliseconds limit) const;

 private:
  UniqueFd event_;
};

}  // namespace platform
