// The sending thread of one analytics manager and its first-in first-out queue. The thread sends queued events
// one by one, or, when the manager batches, all queued events with the same send key pointer in one call, and
// releases each afterwards. At stop it keeps sending until the queue is empty (events added meanwhile included),
// then ends; from that moment addEvent refuses, so no accepted event is left unsent and unreported.
//
// Thread rules: addEvent, discardQueue and waitUntilSent from any thread; stop (and the destructor) joins the
// thread. The queue and the state share one lock; the counts of accepted and settled events another. Ownership: the
// queued records stay owned by the manager's table; the manager outlives the processor's thread.
#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "analytics/analytics_event.h"
#include "analytics/analytics_limits.h"
#include "foundation/native_critical_section.h"
#include "foundation/tagged_log.h"

namespace AnalyticsFramework {

// What the sending thread needs of its manager.
class QueuedEventSender {
 public:
  // True when queued events with the same send key pointer go out in one call.
  virtual bool batchEvents() const = 0;
  virtual int sendEvents(std::vector<AnalyticsData*> batch) = 0;
  // Releases an event once it has been sent.
  virtual void releaseSentEvent(const char* handle) = 0;

 protected:
  ~QueuedEventSender() = default;
};

class AsynchEventProcessor {
 public:
  enum State : int32_t { STATE_STOP_REQUESTED = 3, STATE_RUNNING = 4, STATE_FINISHED = 5 };

  AsynchEventProcessor(QueuedEventSender* manager, const AnalyticsLimits& limits, void* logger);
  ~AsynchEventProcessor();
  AsynchEventProcessor(const AsynchEventProcessor&) = delete;
  AsynchEventProcessor& operator=(const AsynchEventProcessor&) = delete;

  bool setLogger(void* logger);
  // False for a null record or one without event, when the thread is not running or has ended, and when the
  // queue is full.
  bool addEvent(AnalyticsData* data);
  // Waits up to `seconds` for the queue to empty, then drops what is left unsent. Always true.
  bool discardQueue(unsigned int seconds);
  // Waits up to `limit` until every event accepted before the call has been sent or dropped; true when they have.
  // The queue is left as it is.
  bool waitUntilSent(std::chrono::milliseconds limit);
  // Asks the thread to end once the queue is empty and joins it. Safe to call again.
  void stop();

  static void* MainThreadProc(void* self);

 private:
  void run();
  size_t queued();
  // Counts events that will not be sent again (sent, or dropped from the queue) and wakes waitUntilSent.
  void settle(size_t count);

  QUILUtils::NativeCriticalSection queueLock_;
  int32_t state_ = STATE_RUNNING;   // guarded by queueLock_
  std::deque<AnalyticsData*> queue_;  // guarded by queueLock_
  void* logger_;
  const quil::TaggedLog log =
      quil::TaggedLog::UnderLoggerComponent("", [this] { return static_cast<quil::AbstractLogger*>(logger_); });
  pthread_t thread_{};
  bool started_ = false;
  bool joined_ = false;  // guarded by stopLock_
  QUILUtils::NativeCriticalSection stopLock_;
  QueuedEventSender* manager_;
  void* wakeEvent_ = nullptr;
  const AnalyticsLimits limits_;
  std::mutex settledLock_;
  std::condition_variable settledChanged_;
  uint64_t accepted_ = 0;  // guarded by settledLock_: events addEvent took
  uint64_t settled_ = 0;   // guarded by settledLock_: of those, the ones sent or dropped
};

}  // namespace AnalyticsFramework
