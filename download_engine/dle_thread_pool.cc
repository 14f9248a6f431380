/*
 * Runs a set of WorkerThreads that all draw on one job container, and keeps an active flag for
 * each beside the worker's own state. initThreads builds the set, the activate and deactivate
 * calls change flag and worker together, and pauseAllThreads stops the workers without touching
 * the flags, so that resumeAllActiveThreads can bring back the same set. The pool's lock is held
 * for the whole of each operation, including its waits.
 */
#include "download_engine/dle_thread_pool.h"

#include <thread>

#include "download_engine/dle_logger.h"

DLEThreadPool::DLEThreadPool(JobPoolContainer* jobs) : DLEThreadPool(jobs, CurrentDleTimings()) {}

DLEThreadPool::DLEThreadPool(JobPoolContainer* jobs, const DleTimings& engineTimings)
    : timings(engineTimings), container(jobs) {}

DLEThreadPool::~DLEThreadPool() { terminateAllThreads(); }

bool DLEThreadPool::initThreads(int32_t count) {
  DLELockGuard guard(lock);
  // Workers of an earlier call are stopped and joined first, so calling this again replaces the
  // set.
  terminateAllLocked();
  WorkerThread* previous = nullptr;
  for (int32_t index = 0; index < count; ++index) {
    auto worker = std::make_unique<WorkerThread>(timings);
    // One after the other: a worker is started once the one before has begun (at most the spacing).
    if (previous != nullptr) previous->waitUntilStarted(timings.poolStartSpacing);
    worker->setIndex(index);
    if (!worker->init(DOWNLOAD_JOB, container) || !worker->run()) {
      dleLogger::getCurrentLogger()->error("", "Failed to create a new worker thead .");
      initialised = true;  // so that the undo runs
      terminateAllLocked();
      return false;
    }
    previous = worker.get();
    // The map takes over the worker, but the object itself does not move, so the previous pointer
    // stays valid for the next round. The entry starts inactive, and activateNextThread or
    // activateAllThreads has to switch it on.
    workers[index] = Entry{std::move(worker), false};
  }
  threadCount = count;
  activeCount = 0;
  initialised = true;
  return true;
}

bool DLEThreadPool::terminateAllThreads() {
  DLELockGuard guard(lock);
  terminateAllLocked();
  return true;
}

void DLEThreadPool::terminateAllLocked() {
  if (!initialised) return;
  // All workers are told to stop before the first wait, so they wind down side by side and the
  // total wait is near that of the slowest, not the sum.
  for (auto& [index, entry] : workers) entry.worker->terminate();
  for (auto& [index, entry] : workers) {
    entry.worker->waitTillTerminate();
    entry.worker.reset();
  }
  workers.clear();
  threadCount = 0;
  activeCount = 0;
  initialised = false;
}

bool DLEThreadPool::pauseAllThreads() {
  DLELockGuard guard(lock);
  if (!initialised) return false;
  for (auto& [index, entry] : workers) entry.worker->pause();
  if (workers.empty()) std::this_thread::sleep_for(timings.poolPoll);
  // Each worker tells when it acknowledges the pause; a look at least every poll.
  for (;;) {
    // A worker that had to be waited for counts as pending even if it paused during the wait, so
    // another round checks it again. With three workers and one still busy, the first round ends
    // with pending at 1, and true is returned only after a round that finds all three PAUSED.
    // There is no overall time limit.
    int pending = 0;
    for (auto& [index, entry] : workers) {
      if (entry.worker->getState() == WorkerThread::PAUSED) continue;
      ++pending;
      entry.worker->waitUntilPaused(timings.poolPoll);
    }
    if (pending == 0) return true;
  }
}

bool DLEThreadPool::resumeAllActiveThreads() {
  DLELockGuard guard(lock);
  for (auto& [index, entry] : workers) {
    // Workers switched off by a deactivate call stay paused here.
    if (entry.active) entry.worker->resume();
  }
  return true;
}

bool DLEThreadPool::activateAllThreads() {
  DLELockGuard guard(lock);
  for (auto& [index, entry] : workers) {
    entry.worker->resume();
    entry.active = true;
  }
  // Set from the map's size, not counted up, because some of the workers may have been active
  // already.
  activeCount = static_cast<int32_t>(workers.size());
  dleLogger::getCurrentLogger()->info("thread count is %d and active thread count is %d", threadCount, activeCount);
  return true;
}

bool DLEThreadPool::activateNextThread() {
  DLELockGuard guard(lock);
  dleLogger::getCurrentLogger()->trace("inside activate next thread api");
  // The map is ordered by index, so the lowest inactive worker is found first: with 0 and 1
  // active, 2 is resumed. When all are active nothing changes and the result is still true.
  for (auto& [index, entry] : workers) {
    if (entry.active) continue;
    dleLogger::getCurrentLogger()->trace("activating a thread - %d", index);
    entry.worker->resume();
    entry.active = true;
    ++activeCount;
    return true;
  }
  return true;
}

bool DLEThreadPool::deactivateNextThread() {
  DLELockGuard guard(lock);
  for (auto it = workers.rbegin(); it != workers.rend(); ++it) {
    if (!it->second.active) continue;
    dleLogger::getCurrentLogger()->trace("deactivating a thread - %d", it->first);
    // Only asks for the pause and does not wait for the worker to acknowledge it, unlike
    // pauseAllThreads.
    it->second.worker->pause();
    it->second.active = false;
    --activeCount;
    return true;
  }
  return true;
}

bool DLEThreadPool::deactivateThread(int32_t index) {
  DLELockGuard guard(lock);
  auto it = workers.find(index);
  // Refusing an inactive worker keeps activeCount from being lowered twice for the same one.
  // Taking out a middle worker leaves a gap that activateNextThread fills first: with 0 to 3
  // active and 1 taken out, 1 is the next to resume.
  if (it == workers.end() || !it->second.active) return false;
  dleLogger::getCurrentLogger()->trace("deactivating a thread - %d", index);
  it->second.worker->pause();
  it->second.active = false;
  --activeCount;
  return true;
}

bool DLEThreadPool::cancelThreadCurrentJob(int32_t index) {
  DLELockGuard guard(lock);
  auto it = workers.find(index);
  if (it == workers.end()) return false;
  // The active flag and the count stay as they are; only the worker's current job is concerned.
  return it->second.worker->cancelCurrentJob();
}

int32_t DLEThreadPool::getActiveThreadCount() {
  DLELockGuard guard(lock);
  // Counts the entries flagged active, so workers halted by pauseAllThreads are still included.
  return activeCount;
}

int32_t DLEThreadPool::workerState(int32_t index) {
  DLELockGuard guard(lock);
  auto it = workers.find(index);
  return it == workers.end() ? -1 : it->second.worker->getState();
}

bool DLEThreadPool::isActive(int32_t index) {
  DLELockGuard guard(lock);
  auto it = workers.find(index);
  return it != workers.end() && it->second.active;
}

bool DLEThreadPool::isInitialised() {
  DLELockGuard guard(lock);
  return initialised;
}
