/*
 * Runs one start at a time on a worker thread: running_ turns further starts away until the
 * completion has returned, and lock_ guards both the flag and the thread handle.
 */
#include "mediator/elevation_start.h"

#include <utility>

ElevationStart::~ElevationStart() { finish(); }

bool ElevationStart::start(Start start, Done done) {
  std::thread finished;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (running_) return false;
    running_ = true;
    // The worker of the last start has ended its work; it is joined below, outside the lock.
    finished = std::move(worker_);
    worker_ = std::thread([this, start = std::move(start), done = std::move(done)] {
      const bool started = start();
      done(started);
      std::lock_guard<std::mutex> hold(lock_);
      running_ = false;
    });
  }
  if (finished.joinable()) finished.join();
  return true;
}

bool ElevationStart::running() const {
  std::lock_guard<std::mutex> hold(lock_);
  return running_;
}

void ElevationStart::finish() {
  std::thread worker;
  {
    std::lock_guard<std::mutex> hold(lock_);
    worker = std::move(worker_);
  }
  // Joined outside the lock, which the worker itself needs to clear running_; holding it here
  // would deadlock.
  if (worker.joinable()) worker.join();
}
