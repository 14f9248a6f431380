// BaseJob: what the worker threads run. A job carries its index (the segment index), its state and the worker
// thread running it; download jobs and file serialiser jobs derive from it.
//
// States: 0 pause requested while running, 1 new or paused, 2 termination requested, 3 stopped, 4 running,
// 5 completed, 7 failed for good, 8 paused by a server back-off.
//
// Thread rules: the state, the force-terminated flag and the thread index are atomics: execute runs on a worker
// thread while the pause, resume, terminate and force calls come from the monitor or client thread. The worker
// marks a job running (markRunning) under its own lock before it calls execute, and execute begins with
// markRunning too, so a pause or stop asked for in between is kept, not overwritten. Ownership: a job is owned by
// the queue that holds it, then by the worker that runs it.
#pragma once

#include <atomic>
#include <cstdint>

class BaseJob {
 public:
  enum State : int32_t {
    PAUSE_REQUESTED = 0,
    NEW_OR_PAUSED = 1,
    GETTING_STOPPED = 2,
    STOPPED = 3,
    RUNNING = 4,
    COMPLETED = 5,
    ERROR_STATE = 7,
    PAUSED_STATE = 8,
  };

  // Results of execute.
  enum Result : int32_t { kDone = 0, kRetry = 1, kPaused = 2, kCancelled = 3 };

  explicit BaseJob(int32_t index = 0) : jobIndex(index) {}
  virtual ~BaseJob() = default;
  BaseJob(const BaseJob&) = delete;
  BaseJob& operator=(const BaseJob&) = delete;

  virtual int32_t execute(int32_t threadIndex) = 0;
  virtual bool pauseJob();
  virtual bool resumeJob();
  virtual bool terminateJob();
  virtual bool forceTerminateJob() = 0;
  virtual bool reset() = 0;

  int32_t getJobIndex() const { return jobIndex; }
  int32_t getState() const { return state.load(); }
  void setState(int32_t value) { state.store(value); }
  bool isForceTerminated() const { return forceTerminated.load(); }
  int32_t getThreadIndex() const { return threadIndex.load(); }

  // Running (state 4) on that thread, unless a pause (state 0) or a stop (state 2) has been asked for, which is
  // kept. True when the job should run.
  bool markRunning(int32_t runningOn);

 protected:
  int32_t jobIndex;
  std::atomic<int32_t> state{NEW_OR_PAUSED};
  std::atomic<bool> forceTerminated{false};
  std::atomic<int32_t> threadIndex{0};
};
