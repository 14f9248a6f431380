// The process-wide instance of one event wrapper: read without a lock once it exists; made and released under one
// lock, so two first callers never make two and a release never races a creation. A later get after release makes
// a fresh one. Callers stop using an instance before it is released.
#pragma once

#include <atomic>
#include <mutex>

namespace AnalyticsFramework {
namespace internal {

template <class Wrapper>
class WrapperInstance {
 public:
  // The instance, made by `make()` when there is none.
  template <class Make>
  Wrapper* get(Make&& make) {
    if (Wrapper* instance = instance_.load()) return instance;
    std::lock_guard<std::mutex> guard(lock_);
    if (instance_.load() == nullptr) instance_.store(make());
    return instance_.load();
  }

  // Hands the instance, if any, to `destroy` and forgets it.
  template <class Destroy>
  void release(Destroy&& destroy) {
    std::lock_guard<std::mutex> guard(lock_);
    if (Wrapper* instance = instance_.exchange(nullptr)) destroy(instance);
  }

 private:
  std::mutex lock_;
  std::atomic<Wrapper*> instance_{nullptr};
};

}  // namespace internal
}  // namespace AnalyticsFramework
