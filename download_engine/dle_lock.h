// DLELock: the engine's mutex, a POSIX mutex with default attributes. A failing mutex call is not recoverable:
// it is logged and ends the process (exit codes -21 init, -22 acquire, -23 release, -24 delete).
//
// The mutex is made by the constructor (init does nothing on a made mutex) and destroyed by the destructor
// (deleteLock destroys it earlier), so an object is never used without its mutex. DLELockGuard holds one for a
// scope.
//
// Thread rules: any thread. Ownership: the object owns its mutex.
#pragma once

#include <pthread.h>

class DLELock {
 public:
  DLELock();
  ~DLELock();
  DLELock(const DLELock&) = delete;
  DLELock& operator=(const DLELock&) = delete;

  void init();
  void acquireLock();
  // True when the lock was free and is now held.
  bool tryAcquireLock();
  void freeLock();
  void deleteLock();

 private:
  pthread_mutex_t mutex;
  bool made = false;
};

class DLELockGuard {
 public:
  explicit DLELockGuard(DLELock& held) : lock(held) { lock.acquireLock(); }
  ~DLELockGuard() { lock.freeLock(); }
  DLELockGuard(const DLELockGuard&) = delete;
  DLELockGuard& operator=(const DLELockGuard&) = delete;

 private:
  DLELock& lock;
};
