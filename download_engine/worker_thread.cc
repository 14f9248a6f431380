/*
 * Runs one thread's loop over jobs of a single kind and lets a controlling thread steer it through
 * an atomic state. init must succeed before run, and run leaves the worker paused until resume.
 * pause, resume and terminate store the state first, wake the loop, then pass the request to the
 * current job under the lock; the loop looks at the state again under that same lock before it
 * marks a job running. Unfinished jobs go back to the container, and waitTillTerminate stops the
 * job and joins the thread.
 */
#include "download_engine/worker_thread.h"

#include <system_error>

#include "download_engine/dle_logger.h"

namespace {

bool IsFinished(int32_t jobState) { return jobState == BaseJob::STOPPED || jobState == BaseJob::COMPLETED; }

}  // namespace

WorkerThread::WorkerThread() : WorkerThread(CurrentDleTimings()) {}

WorkerThread::WorkerThread(const DleTimings& engineTimings) : timings(engineTimings) {}

// Sets the state without waking the thread or telling its job to stop, so the join lasts until the
// current wait or execute ends.
WorkerThread::~WorkerThread() {
  if (thread.joinable()) {
    state.store(TERMINATING);
    thread.join();
  }
}

bool WorkerThread::init(int32_t jobType, JobPoolContainer* jobs) {
  if ((jobType != DOWNLOAD_JOB && jobType != FILE_SERIALIZER_JOB) || jobs == nullptr) {
    dleLogger::getCurrentLogger()->error("", "WorkerThread::init : invalid paramters");
    return false;
  }
  type = jobType;
  container = jobs;
  initialised = true;
  return true;
}

bool WorkerThread::run() {
  if (!initialised) {
    dleLogger::getCurrentLogger()->error("", "Thread is not initialized, so it cannot run");
    return false;
  }
  state.store(PAUSED);
  return createThread();
}

// Assigning to a std::thread that is still joinable ends the process, so an earlier thread is
// joined first. That leaves the state STOPPED, on which threadProc returns at once, hence the
// second store of PAUSED.
bool WorkerThread::createThread() {
  if (thread.joinable()) {
    dleLogger::getCurrentLogger()->trace("thread (%d) is already running. Closing it first", index);
    waitTillTerminate();
    state.store(PAUSED);
  }
  // Cleared before the new thread exists, so waitUntilStarted cannot answer for an earlier one.
  started.store(false);
  try {
    thread = std::thread(&WorkerThread::threadProc, this);
  } catch (const std::system_error& failure) {
    dleLogger::getCurrentLogger()->error("", "failed to create a new thread. Fatal Error. %d", failure.code().value());
    return false;
  }
  return true;
}

bool WorkerThread::pause() {
  const int32_t current = state.load();
  // A terminating worker is not brought back by a pause or a resume.
  if (!initialised || current == STOPPED || current == TERMINATING) {
    dleLogger::getCurrentLogger()->trace("thread is either stopped or not initialized");
    return false;
  }
  state.store(PAUSE_REQUESTED);
  announceState();
  dleLogger::getCurrentLogger()->trace("pausing the thread (%d)", index);
  DLELockGuard guard(lock);
  if (currentJob) currentJob->pauseJob();
  return true;
}

bool WorkerThread::resume() {
  const int32_t current = state.load();
  if (!initialised || current == STOPPED || current == TERMINATING) {
    dleLogger::getCurrentLogger()->info("thread is either stopped or not initialized");
    return false;
  }
  // Also withdraws a pause not yet acknowledged: the exchange from PAUSE_REQUESTED to PAUSED in
  // threadProc then fails and the loop carries on.
  state.store(RUNNING);
  announceState();
  dleLogger::getCurrentLogger()->trace("running the thread (%d)", index);
  DLELockGuard guard(lock);
  if (currentJob) currentJob->resumeJob();
  return true;
}

bool WorkerThread::terminate() {
  if (initialised && state.load() != STOPPED) {
    state.store(TERMINATING);
    announceState();
    DLELockGuard guard(lock);
    if (currentJob) currentJob->terminateJob();
  }
  return true;
}

bool WorkerThread::cancelCurrentJob() {
  DLELockGuard guard(lock);
  if (currentJob) currentJob->forceTerminateJob();
  return true;
}

bool WorkerThread::waitTillTerminate() {
  if (!initialised) return true;
  // Told here first, an idle worker is woken as terminate would.
  if (state.exchange(TERMINATING) != TERMINATING) announceState();
  {
    // Held through the polling, so the worker cannot release the job while its state is read here;
    // it is free again before the join, because threadProc takes it on its way out.
    DLELockGuard guard(lock);
    if (currentJob) {
      currentJob->terminateJob();
      // With a force poll of 3 and a give-up poll of 5, the job is forced after the third sleep
      // and the polling ends after the fifth; the join below still waits for execute to return.
      for (int poll = 1; !IsFinished(currentJob->getState()); ++poll) {
        std::this_thread::sleep_for(timings.jobStopPoll);
        if (poll == timings.jobStopForcePoll) {
          dleLogger::getCurrentLogger()->info("forcing the job (%d) to terminate.", currentJob->getJobIndex());
          currentJob->forceTerminateJob();
        }
        if (poll >= timings.jobStopGiveUpPoll) {
          dleLogger::getCurrentLogger()->info("job (%d) is still not terminated. Closing the thread handle now",
                                              currentJob->getJobIndex());
          break;
        }
      }
    }
  }
  if (!thread.joinable()) {
    state.store(STOPPED);
    return true;
  }
  dleLogger::getCurrentLogger()->trace("trying to close the thread handle (%d)", index);
  // A thread that joins itself gets a std::system_error, so it is detached instead.
  if (thread.get_id() == std::this_thread::get_id()) {
    dleLogger::getCurrentLogger()->warn("", "failed to join with the current worker thread (%d)", index);
    thread.detach();
  } else {
    thread.join();
  }
  state.store(STOPPED);
  return true;
}

bool WorkerThread::waitUntilStarted(std::chrono::milliseconds atMost) {
  std::unique_lock<std::mutex> wait(stateMutex);
  return stateSignal.wait_for(wait, atMost, [this] { return started.load(); });
}

bool WorkerThread::waitUntilPaused(std::chrono::milliseconds atMost) {
  std::unique_lock<std::mutex> wait(stateMutex);
  return stateSignal.wait_for(wait, atMost, [this] { return state.load() == PAUSED; });
}

// The state is changed outside the mutex, so taking it once here makes a waiter that has just
// tested its condition go to sleep before the notify; otherwise it would miss it.
void WorkerThread::tellStateWaiters() {
  { std::lock_guard<std::mutex> guard(stateMutex); }
  stateSignal.notify_all();
}

void WorkerThread::announceState() {
  tellStateWaiters();
  if (container != nullptr) container->wakeWaiters(type);
}

void WorkerThread::putBack(std::unique_ptr<BaseJob> job) {
  if (job) container->enqueueJobAtFront(std::move(job), type);
}

void WorkerThread::threadProc() {
  if (state.load() == STOPPED) return;
  started.store(true);
  tellStateWaiters();
  for (;;) {
    int32_t current = state.load();
    if (current == TERMINATING || current == STOPPED) break;
    // Exchanged only from PAUSE_REQUESTED, so a resume or terminate that arrives after the load is
    // kept.
    if (current == PAUSE_REQUESTED) {
      // Acknowledged: whoever waits for the pause is told.
      if (state.compare_exchange_strong(current, PAUSED)) tellStateWaiters();
      continue;
    }
    if (current == PAUSED) {
      std::unique_lock<std::mutex> wait(stateMutex);
      stateSignal.wait_for(wait, timings.workerPoll, [this] { return state.load() != PAUSED; });
      continue;
    }
    BaseJob* job = nullptr;
    bool haveJob = false;
    {
      DLELockGuard guard(lock);
      if (currentJob && currentJob->getState() == BaseJob::COMPLETED) currentJob.reset();
      if (!currentJob) {
        std::unique_ptr<BaseJob> next;
        if (container->popNextJob(next, type)) currentJob = std::move(next);
      }
      // Tells an empty queue from a job that may not run yet; the two wait on different signals
      // below.
      haveJob = currentJob != nullptr;
      // Marked running under the lock, so that a pause arriving now reaches the job rather than being overwritten.
      if (haveJob && state.load() == RUNNING && currentJob->markRunning(index)) job = currentJob.get();
    }
    if (job == nullptr) {
      // No job: wait for one (a queued job wakes the worker, and so does a change from the state read above,
      // even one made before the wait began).
      if (!haveJob) {
        container->waitForJob(type, timings.workerPoll, [this, current] { return state.load() != current; });
      } else if (state.load() == RUNNING) {
        // A job that cannot run yet is looked at again after the poll; a state change ends the wait.
        std::unique_lock<std::mutex> wait(stateMutex);
        stateSignal.wait_for(wait, timings.workerPoll, [this] { return state.load() != RUNNING; });
      }
      continue;
    }
    // The bare pointer stays valid without the lock because only this thread clears or moves
    // currentJob, while pause and terminate can still reach the job.
    const int32_t result = job->execute(index);
    std::unique_ptr<BaseJob> back;
    switch (result) {
      case BaseJob::kDone: {
        DLELockGuard guard(lock);
        currentJob.reset();
        break;
      }
      case BaseJob::kRetry: {
        job->reset();
        DLELockGuard guard(lock);
        if (job->getState() == BaseJob::ERROR_STATE) {
          dleLogger::getCurrentLogger()->info(
              "WorkerThread::ThreadProc Current job is in Error State which is not recoverable");
          currentJob.reset();
        } else {
          putBack(std::move(currentJob));
        }
        break;
      }
      case BaseJob::kPaused: {
        if (job->getState() == BaseJob::PAUSED_STATE) {
          // A failed exchange loads the real state into expected: RUNNING (4) or PAUSE_REQUESTED
          // (0) becomes PAUSED (1), while TERMINATING (2) matches neither and stands, so the loop
          // still ends.
          int32_t expected = RUNNING;
          if (!state.compare_exchange_strong(expected, PAUSED) && expected == PAUSE_REQUESTED) {
            state.compare_exchange_strong(expected, PAUSED);
          }
          tellStateWaiters();
        }
        DLELockGuard guard(lock);
        putBack(std::move(currentJob));
        break;
      }
      case BaseJob::kCancelled: {
        DLELockGuard guard(lock);
        putBack(std::move(currentJob));
        break;
      }
      default:
        break;  // stays current and runs again
    }
    // A writer job whose write failed waits one poll before it is tried again, instead of spinning on the disk.
    if (result == BaseJob::kRetry && type == FILE_SERIALIZER_JOB) std::this_thread::sleep_for(timings.workerPoll);
  }
  // A job still current when the loop ends, such as one that could not be marked running, returns
  // to the queue.
  DLELockGuard guard(lock);
  putBack(std::move(currentJob));
}
