/*
 * Keeps two independent job queues and lets idle workers sleep until there is something to do. A
 * push stores the job under the queue's lock, releases that lock, then raises the queued counter
 * under signalMutex and notifies. Pops and waits call refill first, so a derived container can
 * supply jobs on demand.
 */
#include "download_engine/job_pool_container.h"

#include "download_engine/dle_logger.h"

// Clearing does not call the virtual refill, so it needs nothing from a derived class, whose part
// is already destroyed here.
JobPoolContainer::~JobPoolContainer() { clearAllQueues(); }

JobPoolContainer::Queue* JobPoolContainer::queueOf(int32_t type) {
  if (type == DOWNLOAD_JOB) return &downloads;
  if (type == FILE_SERIALIZER_JOB) return &serializers;
  return nullptr;
}

bool JobPoolContainer::enqueueJob(std::unique_ptr<BaseJob> job, int32_t type) {
  if (!job) {
    dleLogger::getCurrentLogger()->error("", "JobPoolContainer::enqueueJob : invalid parameters. ");
    return false;
  }
  Queue* queue = queueOf(type);
  if (queue == nullptr) return true;
  {
    DLELockGuard guard(queue->lock);
    queue->jobs.push_back(std::move(job));
  }
  announce(*queue);
  return true;
}

bool JobPoolContainer::enqueueJobAtFront(std::unique_ptr<BaseJob> job, int32_t type) {
  if (!job) {
    dleLogger::getCurrentLogger()->error("", "JobPoolContainer::enqueueJobAtFront : invalid parameters. ");
    return false;
  }
  Queue* queue = queueOf(type);
  if (queue == nullptr) return true;
  {
    DLELockGuard guard(queue->lock);
    queue->jobs.push_front(std::move(job));
  }
  announce(*queue);
  return true;
}

bool JobPoolContainer::popNextJob(std::unique_ptr<BaseJob>& job, int32_t type) {
  Queue* queue = queueOf(type);
  if (queue == nullptr) return true;
  refill(type);
  DLELockGuard guard(queue->lock);
  if (queue->jobs.empty()) return false;
  job = std::move(queue->jobs.front());
  queue->jobs.pop_front();
  return true;
}

void JobPoolContainer::announce(Queue& queue) {
  {
    std::lock_guard<std::mutex> guard(queue.signalMutex);
    ++queue.queued;
  }
  // All waiters wake although one job serves one of them; the rest must cope with popNextJob
  // returning false.
  queue.signal.notify_all();
}

void JobPoolContainer::wakeWaiters(int32_t type) {
  if (Queue* queue = queueOf(type)) announce(*queue);
}

void JobPoolContainer::waitForJob(int32_t type, std::chrono::milliseconds atMost, const std::function<bool()>& leave) {
  Queue* queue = queueOf(type);
  if (queue == nullptr) return;
  refill(type);
  std::unique_lock<std::mutex> wait(queue->signalMutex);
  const uint64_t seen = queue->queued;
  // leave runs with signalMutex held, so it must not enqueue to or wake this same queue: the mutex
  // is not recursive.
  if (leave && leave()) return;
  {
    // The queue's lock is taken inside signalMutex here, so taking signalMutex while holding the
    // lock could deadlock; the enqueue methods end their guard's scope before announce for this
    // reason.
    DLELockGuard guard(queue->lock);
    if (!queue->jobs.empty()) return;
  }
  // A job queued or a wake-up after the checks above counts under signalMutex, which this wait holds until it
  // sleeps.
  queue->signal.wait_for(wait, atMost, [&] { return queue->queued != seen; });
}

size_t JobPoolContainer::getJobsCount(int32_t type) {
  Queue& queue = type == DOWNLOAD_JOB ? downloads : serializers;
  DLELockGuard guard(queue.lock);
  return queue.jobs.size();
}

// The lock is released between jobs, so a job pushed meanwhile is removed too; the loop ends when
// it finds the queue empty.
void JobPoolContainer::clear(Queue& queue) {
  for (;;) {
    std::unique_ptr<BaseJob> job;
    {
      DLELockGuard guard(queue.lock);
      if (queue.jobs.empty()) return;
      job = std::move(queue.jobs.front());
      queue.jobs.pop_front();
    }
    // Deleted outside the lock: a job's destructor may take locks of its own.
  }
}

void JobPoolContainer::clearAllQueues() {
  clear(downloads);
  clear(serializers);
}
