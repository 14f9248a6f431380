// A first-in first-out queue of pointers with its own lock; a null pointer is the end marker.
//
// Thread rules: push and pop from any thread. Ownership: the queue does not own what it holds.
#pragma once

#include <deque>

#include "foundation/native_critical_section.h"

namespace morva::PackageDownloadManager {

template <typename T>
class ObjectQueue {
 public:
  void push(T item) {
    QUILUtils::AutoAcquireCriticalSection hold(lock_);
    items_.push_back(item);
  }
  // False when the queue is empty.
  bool pop(T& item) {
    QUILUtils::AutoAcquireCriticalSection hold(lock_);
    if (items_.empty()) return false;
    item = items_.front();
    items_.pop_front();
    return true;
  }

 private:
  QUILUtils::NativeCriticalSection lock_;
  std::deque<T> items_;
};

}  // namespace morva::PackageDownloadManager
