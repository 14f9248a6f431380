// ElevationStart: the start of the installer's elevated copy that the welcome page's Continue asks for, on a
// thread of its own, so that the main loop keeps drawing the window while the system asks for an administrator's
// permission and the copy connects. One start at a time; the owner hears of the outcome on that thread.
//
// Thread rules: every member from any thread (one lock), except that the completion calls neither start nor finish;
// the start and its completion run on the worker.
// Ownership: the owner owns the worker and joins it (finish, or the destructor). A start in progress cannot be cut
// short, so joining waits for its end.
#pragma once

#include <functional>
#include <mutex>
#include <thread>

class ElevationStart {
 public:
  // Starts the elevated copy; true when it runs.
  using Start = std::function<bool()>;
  // The outcome, on the worker, before another start may begin.
  using Done = std::function<void(bool started)>;

  ElevationStart() = default;
  ~ElevationStart();
  ElevationStart(const ElevationStart&) = delete;
  ElevationStart& operator=(const ElevationStart&) = delete;

  // Runs `start`, then `done`, on the worker; false (nothing run) while another start is in progress.
  bool start(Start start, Done done);
  // A start is in progress (its completion included).
  bool running() const;
  // Waits for the start in progress, if any, and joins the worker; a later start may follow.
  void finish();

 private:
  mutable std::mutex lock_;
  std::thread worker_;    // guarded by lock_
  bool running_ = false;  // guarded by lock_
};
