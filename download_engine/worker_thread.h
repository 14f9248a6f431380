// WorkerThread: one thread bound to one job kind. It takes the next job of its kind, runs it, and puts it back at
// the front of its queue when the job only paused or must be retried, so no job is lost. DLEThreadPool switches
// downloader workers on and off; the download's single file serialiser worker is made by the manager.
//
// States: 0 pause requested, 1 paused (after construction and run), 2 terminating, 3 stopped, 4 running.
//
// Thread rules: pause, resume, terminate, cancelCurrentJob and waitTillTerminate come from the controlling thread
// while the worker's thread runs; the state is an atomic and the current job is guarded by the worker's lock
// (a job's execute runs outside it). A state change takes effect within one worker poll. Ownership: the worker
// owns its thread and the job it runs; the container is not owned.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "download_engine/base_job.h"
#include "download_engine/dle_lock.h"
#include "download_engine/dle_timings.h"
#include "download_engine/job_pool_container.h"

class IThread {
 public:
  virtual ~IThread() = default;
  virtual bool run() = 0;
  virtual bool pause() = 0;
  virtual bool resume() = 0;
  virtual bool terminate() = 0;
  virtual int32_t getCurrentJobHealthTime() = 0;
};

class WorkerThread : public IThread {
 public:
  enum State : int32_t { PAUSE_REQUESTED = 0, PAUSED = 1, TERMINATING = 2, STOPPED = 3, RUNNING = 4 };

  WorkerThread();
  explicit WorkerThread(const DleTimings& timings);
  ~WorkerThread() override;
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  bool init(int32_t type, JobPoolContainer* container);
  bool run() override;
  bool pause() override;
  bool resume() override;
  bool terminate() override;
  int32_t getCurrentJobHealthTime() override { return 1; }
  bool cancelCurrentJob();
  // Stops the current job (forced after jobStopForcePoll polls, given up after jobStopGiveUpPoll) and joins the
  // thread. Always true.
  bool waitTillTerminate();

  int32_t getState() const { return state.load(); }
  // Waits at most `atMost` until the thread made by run has begun its loop; true when it has.
  bool waitUntilStarted(std::chrono::milliseconds atMost);
  // Waits at most `atMost` until the worker has acknowledged a pause (state 1); true when it has.
  bool waitUntilPaused(std::chrono::milliseconds atMost);
  void setIndex(int32_t value) { index = value; }
  int32_t getIndex() const { return index; }

 private:
  bool createThread();
  void threadProc();
  // Puts a job back at the front of this worker's queue.
  void putBack(std::unique_ptr<BaseJob> job);
  // Wakes a worker that waits while paused or for a job (after a state change).
  void announceState();
  // Wakes whoever waits on the worker's state (its start, a pause acknowledged).
  void tellStateWaiters();

  DleTimings timings;
  bool initialised = false;
  DLELock lock;  // guards currentJob
  std::thread thread;
  std::unique_ptr<BaseJob> currentJob;
  int32_t type = DOWNLOAD_JOB;
  JobPoolContainer* container = nullptr;
  std::atomic<int32_t> state{PAUSED};
  std::atomic<bool> started{false};  // the thread has begun its loop
  // A paused worker waits here (at most one poll) so that a resume or terminate takes effect at once; the
  // controlling thread waits here for the thread's start and for a pause to be acknowledged.
  std::mutex stateMutex;
  std::condition_variable stateSignal;
  int32_t index = 0;
};
