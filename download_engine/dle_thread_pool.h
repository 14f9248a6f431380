// DLEThreadPool: the downloader workers of one download, switched on and off one at a time. Workers start paused;
// activateNextThread resumes the lowest inactive one and deactivateNextThread pauses the highest active one, which
// is how the adaptive thread count raises and lowers parallelism.
//
// Thread rules: every operation runs under the pool's lock (pool lock before a worker's lock). pauseAllThreads
// returns once every worker has acknowledged. Ownership: the pool owns its workers; the job container belongs to
// the download.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "download_engine/dle_lock.h"
#include "download_engine/dle_timings.h"
#include "download_engine/job_pool_container.h"
#include "download_engine/worker_thread.h"

class DLEThreadPool {
 public:
  explicit DLEThreadPool(JobPoolContainer* container);
  DLEThreadPool(JobPoolContainer* container, const DleTimings& timings);
  ~DLEThreadPool();
  DLEThreadPool(const DLEThreadPool&) = delete;
  DLEThreadPool& operator=(const DLEThreadPool&) = delete;

  bool initThreads(int32_t count);
  bool terminateAllThreads();
  bool pauseAllThreads();
  bool resumeAllActiveThreads();
  bool activateAllThreads();
  bool activateNextThread();
  bool deactivateNextThread();
  // Takes this worker out of the active set (paused); false when it is not active.
  bool deactivateThread(int32_t index);
  bool cancelThreadCurrentJob(int32_t index);
  int32_t getActiveThreadCount();

  // For tests and statistics: a worker's state (-1 when there is none) and whether its entry is active.
  int32_t workerState(int32_t index);
  bool isActive(int32_t index);
  bool isInitialised();

 private:
  struct Entry {
    std::unique_ptr<WorkerThread> worker;
    bool active = false;
  };
  void terminateAllLocked();

  DleTimings timings;
  JobPoolContainer* container;
  int32_t threadCount = 0;
  int32_t activeCount = 0;
  DLELock lock;
  bool initialised = false;
  std::map<int32_t, Entry> workers;
};
