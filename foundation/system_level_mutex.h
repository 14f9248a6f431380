// System-wide locks on System V semaphore sets keyed with ftok, and a plain in-process mutex.
//
// QUILUtils::NativeLock: a counting lock on a key file (any number of holders up to its initial value), taken
// without waiting; QUILUtils::SystemLevelMutex: a single-holder lock keyed by the temporary folder and a project
// id. Every change is made with SEM_UNDO, so a process that ends while holding a lock gives it back. Sets are
// created with the exclusive-creation protocol (internal/sysv_semaphore_set.h), owner-only.
//
// Thread rules: the lock objects are not thread-safe; each is used by one thread. The kernel excludes across
// threads and processes. QUIL_NativeLock::NativeLock guards in-process state only.
#pragma once

#include <pthread.h>

#include <string>

namespace QUILUtils {

// Where the key file of a NativeLock lies.
enum LockType {
  LOCK_TYPE_TEMP = 0,       // the temporary folder + "/" + name
  LOCK_TYPE_USER_HOME = 1,  // the console user's home folder + "/" + name
  // any other value: the name itself is the path
};

class NativeLock {
 public:
  NativeLock(int projectId, int initialValue, LockType type, const char* name, bool lockOnSecond);
  ~NativeLock();
  NativeLock(const NativeLock&) = delete;
  NativeLock& operator=(const NativeLock&) = delete;

  bool createLock();
  bool acquireLock();
  bool releaseLock();
  bool isLocked();

  static bool IsLocked(int projectId, int initialValue, LockType type, const char* name, bool lockOnSecond);

 private:
  int projectId;
  int semaphoreSetId = -1;
  int initialValue;
  bool locked = false;
  std::string keyPath;
  int lockIndex;
  int userCountIndex;
};

class SystemLevelMutex {
 public:
  explicit SystemLevelMutex(int projectId);
  virtual ~SystemLevelMutex();
  SystemLevelMutex(const SystemLevelMutex&) = delete;
  SystemLevelMutex& operator=(const SystemLevelMutex&) = delete;

  virtual bool acquireLock();
  virtual bool releaseLock();
  virtual bool isLocked();
  virtual bool waitUntilReleased();

  static bool IsLocked(int projectId);

 private:
  int projectId;
  int semaphoreSetId = -1;
  bool locked = false;
};

}  // namespace QUILUtils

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
