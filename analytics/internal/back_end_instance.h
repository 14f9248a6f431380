// The process-wide instance of one analytics back end behind its flat entry points: created on first use, and
// destroyed only while no entry point uses it (entry points hold it shared, destruction exclusively).
#pragma once

#include <atomic>
#include <mutex>
#include <shared_mutex>

namespace AnalyticsFramework {
namespace internal {

template <class Manager>
class BackEndInstance {
 public:
  // Runs `work` on the instance (created when missing) while it cannot be destroyed.
  template <class Work>
  int With(Work&& work) {
    while (true) {
      {
        std::shared_lock<std::shared_mutex> hold(lock_);
        if (Manager* manager = instance_.load()) return work(*manager);
      }
      getOrCreate();
    }
  }

  Manager* getOrCreate() {
    if (Manager* manager = instance_.load()) return manager;
    std::unique_lock<std::shared_mutex> hold(lock_);
    if (instance_.load() == nullptr) instance_.store(new Manager());
    return instance_.load();
  }

  void destroy() {
    if (instance_.load() == nullptr) return;
    std::unique_lock<std::shared_mutex> hold(lock_);
    delete instance_.exchange(nullptr);
  }

 private:
  std::shared_mutex lock_;
  std::atomic<Manager*> instance_{nullptr};
};

}  // namespace internal
}  // namespace AnalyticsFramework
