/*
 * Runs one thread that takes events from a bounded queue and passes them to the manager in
 * batches. addEvent queues a record and signals the wake event; run pops a batch under queueLock_,
 * then sends and releases it without that lock. Accepted and settled events are counted under a
 * second lock, which lets waitUntilSent block without looking at the queue. Stopping is a request:
 * the thread finishes once its queue is empty, and from then on events are refused.
 */
#include "analytics/asynch_event_processor.h"

#include <thread>
#include <vector>

#include "foundation/event_utils.h"

namespace AnalyticsFramework {
namespace {

constexpr int kWaitError = 2;

}  // namespace

AsynchEventProcessor::AsynchEventProcessor(QueuedEventSender* manager, const AnalyticsLimits& limits, void* logger)
    : logger_(logger), manager_(manager), limits_(limits) {
  // Created before the thread, which waits on it.
  wakeEvent_ = QUILUtils::EventUtils::CreateEvnt();
  // The logger is in place before the thread starts, so its first lines are not lost.
  started_ = wakeEvent_ != nullptr && pthread_create(&thread_, nullptr, &AsynchEventProcessor::MainThreadProc, this) == 0;
  if (!started_) {
    QUILUtils::AutoAcquireCriticalSection hold(queueLock_);
    // Without a thread nothing would empty the queue, so this state makes addEvent refuse events.
    state_ = STATE_FINISHED;
  }
}

AsynchEventProcessor::~AsynchEventProcessor() {
  // The thread must have ended before the event it waits on is destroyed.
  stop();
  if (wakeEvent_ != nullptr) QUILUtils::EventUtils::DestroyEvent(wakeEvent_);
  manager_ = nullptr;
}

bool AsynchEventProcessor::setLogger(void* logger) {
  logger_ = logger;
  return true;
}

void AsynchEventProcessor::stop() {
  // Held during the join, so a second caller returns only after the thread has ended. The sending
  // thread must not call stop, as it would be joining itself.
  QUILUtils::AutoAcquireCriticalSection once(stopLock_);
  if (joined_) return;
  joined_ = true;
  log(quil::QUIL_LOG_INFO, "Waiting for the async thread to get the task completed");
  {
    QUILUtils::AutoAcquireCriticalSection hold(queueLock_);
    // Changes a running state only, so that a finished processor stays finished.
    if (state_ == STATE_RUNNING) state_ = STATE_STOP_REQUESTED;
    if (wakeEvent_ != nullptr) QUILUtils::EventUtils::SetEvnt(wakeEvent_);
  }
  if (started_) pthread_join(thread_, nullptr);
  log(quil::QUIL_LOG_DEBUG, "Cleaning up the event queue");
  size_t dropped = 0;
  {
    QUILUtils::AutoAcquireCriticalSection hold(queueLock_);
    dropped = queue_.size();
    queue_.clear();
  }
  settle(dropped);
}

bool AsynchEventProcessor::addEvent(AnalyticsData* data) {
  if (data == nullptr || !data->event) return false;
  QUILUtils::AutoAcquireCriticalSection hold(queueLock_);
  if (!started_ || wakeEvent_ == nullptr || state_ == STATE_FINISHED) {
    log(quil::QUIL_LOG_INFO, "Thread is not live or event is not created. So event will NOT not be sent");
    return false;
  }
  // Counts waiting events, not the batch being sent: with a bound of 1000 and 1000 waiting, the
  // next one is refused.
  if (queue_.size() >= limits_.queueBound) {
    log(quil::QUIL_LOG_WARN, "The event queue is full (%zu events); event with guid '%s' is not sent", queue_.size(),
        data->event->guid.c_str());
    return false;
  }
  queue_.push_back(data);
  {
    // Counted while queueLock_ is still held, so the thread cannot pop and settle the event before
    // it is accepted. settle is called without queueLock_, which keeps the lock order one way.
    std::lock_guard<std::mutex> count(settledLock_);
    ++accepted_;
  }
  // Signalled under the lock: the event cannot be destroyed in between.
  QUILUtils::EventUtils::SetEvnt(wakeEvent_);
  return true;
}

void AsynchEventProcessor::settle(size_t count) {
  if (count == 0) return;
  {
    std::lock_guard<std::mutex> hold(settledLock_);
    settled_ += count;
  }
  settledChanged_.notify_all();
}

bool AsynchEventProcessor::waitUntilSent(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> hold(settledLock_);
  // Fixed at entry, so later events do not raise the goal: with 7 accepted and 4 settled, the wait
  // ends when settled_ reaches 7. Discarded events count as settled too.
  const uint64_t target = accepted_;
  return settledChanged_.wait_for(hold, limit, [&] { return settled_ >= target; });
}

size_t AsynchEventProcessor::queued() {
  QUILUtils::AutoAcquireCriticalSection hold(queueLock_);
  return queue_.size();
}

bool AsynchEventProcessor::discardQueue(unsigned int seconds) {
  log(quil::QUIL_LOG_INFO, "Waiting for maximum %d seconds before discarding all queued up events.",
      static_cast<int>(seconds));
  const auto wait = limits_.second * seconds;
  // Zero seconds skips the wait and drops the queue at once; the check on pollInterval also
  // prevents a division by zero.
  if (wait >= limits_.pollInterval && limits_.pollInterval.count() > 0 && queued() != 0) {
    // With the default limits, 5 seconds give 5000 / 10 = 500 polls.
    const long long polls = wait / limits_.pollInterval;
    for (long long i = 0; i < polls && queued() != 0; ++i) std::this_thread::sleep_for(limits_.pollInterval);
  }
  size_t dropped = 0;
  {
    QUILUtils::AutoAcquireCriticalSection hold(queueLock_);
    // Events already popped into a batch are not in the queue, so they are still sent.
    dropped = queue_.size();
    // The records stay in the manager's table and go with it.
    queue_.clear();
  }
  settle(dropped);
  if (dropped == 0) return true;
  log(quil::QUIL_LOG_INFO, "Discarding all the queued up events. Total %d events will be discared",
      static_cast<int>(dropped));
  return true;
}

void* AsynchEventProcessor::MainThreadProc(void* self) {
  static_cast<AsynchEventProcessor*>(self)->run();
  return nullptr;
}

void AsynchEventProcessor::run() {
  while (true) {
    std::vector<AnalyticsData*> batch;
    {
      QUILUtils::AutoAcquireCriticalSection hold(queueLock_);
      // Tested under the lock that addEvent takes, so no event can slip in between the last look
      // at the queue and the finished state.
      if (queue_.empty() && state_ == STATE_STOP_REQUESTED) {
        state_ = STATE_FINISHED;
        break;
      }
      if (!queue_.empty()) {
        AnalyticsData* first = queue_.front();
        queue_.pop_front();
        batch.push_back(first);
        // Gathers waiting events with the first one's key and keeps the others in order: keys A,
        // B, A, C give the batch A, A and leave B, C.
        if (manager_->batchEvents()) {
          std::deque<AnalyticsData*> rest;
          for (AnalyticsData* data : queue_) {
            if (data->sendKey == first->sendKey) {
              batch.push_back(data);
            } else {
              rest.push_back(data);
            }
          }
          queue_.swap(rest);
        }
      }
    }
    if (batch.empty()) {
      // Waits without queueLock_, so that addEvent and stop can get in. Whatever ends the wait,
      // the loop looks at the queue again.
      if (QUILUtils::EventUtils::WaitforEvent(wakeEvent_, -1) == kWaitError) {
        log(quil::QUIL_LOG_WARN, "failure in WaitforEvent");
      }
      continue;
    }
    if (!manager_->batchEvents()) {
      log(quil::QUIL_LOG_INFO, "Event with guid '%s' is being sent", batch.front()->event->guid.c_str());
    }
    // The thread has no one to report to: the result is dropped, and the back end has logged it.
    manager_->sendEvents(batch);
    // The handle pointer is passed, not the guid text, because the table is searched by address.
    // The records are gone after this loop.
    for (AnalyticsData* data : batch) manager_->releaseSentEvent(data->event->guidHandle);
    // Comes last, so a waiter wakes after the events have left the manager's table.
    settle(batch.size());
  }
  log(quil::QUIL_LOG_INFO, "Async thread is completed. Now exiting from function.");
}

}  // namespace AnalyticsFramework
