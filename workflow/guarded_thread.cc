/*
 * Each start or join first waits until no join is under way, so the handle and the thread object
 * pass from one caller to the next.
 */
#include "workflow/guarded_thread.h"

#include "foundation/shared_constants.h"

bool GuardedThread::start(QUILUtils::NativeThreadFunction function, void* argument) {
  std::unique_lock<std::mutex> guard(lock_);
  joined_.wait(guard, [this] { return !joining_; });
  if (closed_) return false;
  pthread_t started{};
  if (!thread_.createNativeThread(function, argument, &started)) return false;
  handle_ = started;
  return handle_ != pthread_t{};
}

pthread_t GuardedThread::handle() const {
  std::lock_guard<std::mutex> guard(lock_);
  return handle_;
}

bool GuardedThread::join() {
  std::unique_lock<std::mutex> guard(lock_);
  joined_.wait(guard, [this] { return !joining_; });
  if (handle_ == pthread_t{}) return false;
  joining_ = true;
  guard.unlock();
  // The wait runs unlocked; joining_ holds off other starts and joins until the handle is cleared.
  const bool waited = thread_.waitForFinish();
  guard.lock();
  joining_ = false;
  handle_ = pthread_t{};
  joined_.notify_all();
  return waited;
}

void GuardedThread::close() {
  {
    // Set before joining, so a start held up behind another join finds it and returns false.
    std::lock_guard<std::mutex> guard(lock_);
    closed_ = true;
  }
  join();
}
