// JobPoolContainer: the download's two FIFO job queues, one per JobType (0 download jobs, 1 file serialiser jobs),
// each under its own lock. The container owns the jobs it holds; a popped job belongs to the caller. A container
// that makes its jobs as they are taken fills a queue in refill, which runs before every pop and wait.
//
// Thread rules: any thread. Ownership: queued jobs are owned here and deleted by clearAllQueues and the
// destructor.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "download_engine/base_job.h"
#include "download_engine/dle_lock.h"

enum JobType : int32_t { DOWNLOAD_JOB = 0, FILE_SERIALIZER_JOB = 1, INVALID_JOB_TYPE = 2 };

class JobPoolContainer {
 public:
  JobPoolContainer() = default;
  virtual ~JobPoolContainer();
  JobPoolContainer(const JobPoolContainer&) = delete;
  JobPoolContainer& operator=(const JobPoolContainer&) = delete;

  // A null job fails; a type other than 0 and 1 stores nothing (the job is dropped) and succeeds.
  bool enqueueJob(std::unique_ptr<BaseJob> job, int32_t type);
  bool enqueueJobAtFront(std::unique_ptr<BaseJob> job, int32_t type);
  // The front job of the queue; false (job untouched) when it is empty. Another type succeeds without a job.
  bool popNextJob(std::unique_ptr<BaseJob>& job, int32_t type);
  // Waits up to `atMost` until the queue of this type holds a job or `leave` holds (at once when either does); an
  // idle worker sleeps here so that a queued job or a change of its state is taken without waiting out the poll.
  // `leave` is asked under the wait's mutex, which wakeWaiters takes: what the waker changed before it woke is
  // seen, however the two meet. Another type: returns at once.
  void waitForJob(int32_t type, std::chrono::milliseconds atMost, const std::function<bool()>& leave = nullptr);
  // Ends every waitForJob of this type now (a worker told to stop or pause, after its state is set).
  void wakeWaiters(int32_t type);
  // The size of queue 0 for type 0, of queue 1 for any other type.
  size_t getJobsCount(int32_t type);
  void clearAllQueues();

 protected:
  // Called (outside the queue's lock) before a job of this type is taken or waited for.
  virtual void refill(int32_t type) { (void)type; }

 private:
  struct Queue {
    DLELock lock;
    std::deque<std::unique_ptr<BaseJob>> jobs;
    // Counts the jobs queued and the wake-ups, for waitForJob (taken after lock, never inside it).
    std::mutex signalMutex;
    std::condition_variable signal;
    uint64_t queued = 0;
  };
  static void announce(Queue& queue);
  Queue* queueOf(int32_t type);
  static void clear(Queue& queue);

  Queue downloads;
  Queue serializers;
};
