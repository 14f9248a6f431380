// StepSignal: what wakes the workflow thread before its tick is over. The thread performs a step as soon as there
// is work for one: a change of the record's state or UI action (whoever makes it: the step itself, the page, the
// other process's record, an install thread) or a quit to be tested; without one it waits out its tick, so a state
// that stays is tried again a tick later as before.
//
//   const uint64_t seen = signal.changes();
//   ... one step ...
//   signal.waitForChangeAfter(seen, timings.stepTick);   // at once when the step (or anyone) changed something
//
// SignalledAtomic<T> is an atomic field whose stores signal when they change its value (a store of the value it
// holds signals nothing).
//
// Thread rules: every member from any thread. Ownership: the signal lives in the record its fields signal through
// and outlives them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

class StepSignal {
 public:
  StepSignal() = default;
  StepSignal(const StepSignal&) = delete;
  StepSignal& operator=(const StepSignal&) = delete;

  // How many changes were signalled so far.
  uint64_t changes() const;
  void notify();
  // Waits until a change after `seen` was signalled, or `limit` has passed; true when a change came.
  bool waitForChangeAfter(uint64_t seen, std::chrono::milliseconds limit) const;

 private:
  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  uint64_t changes_ = 0;  // guarded by lock_
};

template <typename T>
class SignalledAtomic {
 public:
  SignalledAtomic(StepSignal& signal, T initial) : signal_(signal), value_(initial) {}
  SignalledAtomic(const SignalledAtomic&) = delete;
  SignalledAtomic& operator=(const SignalledAtomic&) = delete;

  T load() const { return value_.load(); }
  operator T() const { return value_.load(); }
  void store(T value) { exchange(value); }
  T operator=(T value) {
    store(value);
    return value;
  }
  T exchange(T value) {
    const T old = value_.exchange(value);
    if (old != value) signal_.notify();
    return old;
  }
  bool compare_exchange_strong(T& expected, T desired) {
    if (!value_.compare_exchange_strong(expected, desired)) return false;
    if (expected != desired) signal_.notify();
    return true;
  }

 private:
  StepSignal& signal_;
  std::atomic<T> value_;
};
