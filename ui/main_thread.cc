/*
 * Passes functions from other threads to GLib's default main context as idle sources and lets the
 * caller wait until they have run. Each queued call is a Task shared by its source and its caller,
 * so either may let go first. Its state changes only under g_mutex, and that decides between
 * running a task and dropping it: one of the two wins, never both.
 */
#include "ui/main_thread.h"

#include <glib.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace ui {
namespace {

enum class TaskState { kQueued, kRunning, kDone, kDropped };

struct Task {
  std::function<void()> fn;
  TaskState state = TaskState::kQueued;  // guarded by g_mutex
};

std::mutex g_mutex;
std::condition_variable g_changed;
bool g_ended = false;  // guarded by g_mutex
std::atomic<bool> g_marked{false};
std::thread::id g_mainThread;  // written before g_marked is set

gboolean RunQueuedTask(gpointer data) {
  auto* task = static_cast<std::shared_ptr<Task>*>(data);
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    // A dropped task's caller has returned, and fn may refer to that caller's locals, so it must
    // not run.
    if ((*task)->state != TaskState::kQueued) return G_SOURCE_REMOVE;
    (*task)->state = TaskState::kRunning;
  }
  (*task)->fn();
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    (*task)->state = TaskState::kDone;
  }
  // One condition variable serves all waiters; each wakes and checks its own task.
  g_changed.notify_all();
  return G_SOURCE_REMOVE;
}

void FreeQueuedTask(gpointer data) { delete static_cast<std::shared_ptr<Task>*>(data); }

}  // namespace

void MarkMainThread() {
  g_mainThread = std::this_thread::get_id();
  g_marked.store(true);
}

bool IsMainThread() {
  // Reading the flag first makes the id written before it visible to this thread.
  if (g_marked.load()) return std::this_thread::get_id() == g_mainThread;
  return g_main_context_is_owner(g_main_context_default()) != FALSE;
}

bool RunOnMainThread(std::function<void()> fn, bool wait) {
  if (!fn) return false;
  if (IsMainThread()) {
    fn();
    return true;
  }
  auto task = std::make_shared<Task>();
  task->fn = std::move(fn);
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_ended) return false;
  }
  // An idle source always queues, also when no loop runs yet (g_main_context_invoke would run it here).
  g_idle_add_full(G_PRIORITY_DEFAULT, RunQueuedTask, new std::shared_ptr<Task>(task), FreeQueuedTask);
  if (!wait) return true;
  std::unique_lock<std::mutex> lock(g_mutex);
  for (;;) {
    if (task->state == TaskState::kDone) return true;
    if (g_ended && task->state == TaskState::kQueued) {
      task->state = TaskState::kDropped;
      return false;
    }
    g_changed.wait(lock);
  }
}

void EndMainThreadDispatch() {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_ended = true;
  }
  g_changed.notify_all();
}

void ResetMainThreadDispatchForTesting() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_ended = false;
  g_marked.store(false);
}

}  // namespace ui
