// QUIL_NativeLock::NativeLock: a process-local, non-recursive mutex (the system-wide locks are in native_lock.h
// and system_level_mutex.h).
//
// Thread rules: any thread of the process; acquireLock blocks until the lock is free.
#pragma once

#include <pthread.h>

namespace QUIL_NativeLock {

// A process-local, non-recursive mutex.
class NativeLock {
 public:
  NativeLock();
  ~NativeLock();
  NativeLock(const NativeLock&) = delete;
  NativeLock& operator=(const NativeLock&) = delete;

  void acquireLock();
  void freeLock();

 private:
  pthread_mutex_t mutex;
};

}  // namespace QUIL_NativeLock
