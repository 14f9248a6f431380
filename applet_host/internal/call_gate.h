// A gate around calls into something that may go away (a loaded library, an object the core calls back into):
// callers pass it for the duration of a call, and the owner closes it, waiting until the calls in flight have
// ended, before the thing goes. Entering is re-entrant (a call may lead to another on the same thread), and
// closing never waits for calls that start afterwards: they are refused.
//
// Thread rules: any thread; close and open run on the owner's thread, never inside a call that passed the gate.
// Ownership: none.
#pragma once

#include <condition_variable>
#include <mutex>

namespace applet_host_internal {

class CallGate {
 public:
  explicit CallGate(bool open) : open_(open) {}
  CallGate(const CallGate&) = delete;
  CallGate& operator=(const CallGate&) = delete;

  // True when the call may go ahead; it must then end with leave().
  bool enter() {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!open_) return false;
    ++inFlight_;
    return true;
  }
  void leave() {
    std::lock_guard<std::mutex> guard(mutex_);
    if (--inFlight_ == 0) ended_.notify_all();
  }
  // Refuses new calls and waits until those in flight have ended.
  void close() {
    std::unique_lock<std::mutex> guard(mutex_);
    open_ = false;
    ended_.wait(guard, [this] { return inFlight_ == 0; });
  }
  // Waits until no call is in flight, leaving the gate as it is (calls that start meanwhile are waited for too).
  void drain() {
    std::unique_lock<std::mutex> guard(mutex_);
    ended_.wait(guard, [this] { return inFlight_ == 0; });
  }
  void open() {
    std::lock_guard<std::mutex> guard(mutex_);
    open_ = true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  bool open_;
  int inFlight_ = 0;
};

// Passes a gate for one scope; passed() says whether the call may go ahead.
class GatePass {
 public:
  explicit GatePass(CallGate& gate) : gate_(gate), passed_(gate.enter()) {}
  ~GatePass() {
    if (passed_) gate_.leave();
  }
  GatePass(const GatePass&) = delete;
  GatePass& operator=(const GatePass&) = delete;
  bool passed() const { return passed_; }

 private:
  CallGate& gate_;
  const bool passed_;
};

}  // namespace applet_host_internal
