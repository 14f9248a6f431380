// GuardedThread: one of WorkflowManager's joinable threads (a QUILUtils::NativeThread), which several threads may
// start, ask about and join: the workflow thread starts and joins the product threads while the owner's
// destructor joins them as well. One joiner waits at a time, outside the lock, so a thread that asks about its own
// handle meanwhile is not held up; after close() nothing starts on it again, so no thread outlives its owner.
//
// Thread rules: every member from any thread. Ownership: the owner of the object owns the thread and calls close()
// before it goes.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <mutex>

#include "foundation/native_thread.h"

class GuardedThread {
 public:
  GuardedThread() = default;
  GuardedThread(const GuardedThread&) = delete;
  GuardedThread& operator=(const GuardedThread&) = delete;

  // Starts function(argument); false when the thread could not be made, or after close().
  bool start(QUILUtils::NativeThreadFunction function, void* argument);
  // The running (or not yet joined) thread's handle; 0 when none was started.
  pthread_t handle() const;
  // Waits for the thread to end, without cancelling it; false when there was none to wait for.
  bool join();
  // join(), and no later start.
  void close();

 private:
  mutable std::mutex lock_;
  std::condition_variable joined_;
  QUILUtils::NativeThread thread_{false};
  pthread_t handle_{};    // guarded by lock_; a copy of the thread's, kept while it is joined
  bool joining_ = false;  // guarded by lock_
  bool closed_ = false;   // guarded by lock_
};
