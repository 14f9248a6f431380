// QUILUtils::SystemLevelMutex: a system-wide single-holder lock on a System V semaphore set keyed with ftok by the
// temporary folder and a project id. Every change is made with SEM_UNDO, so a process that ends while holding the
// lock gives it back. Sets are created with the exclusive-creation protocol (internal/sysv_semaphore_set.h),
// owner-only. The counting lock on a key file is in native_lock.h.
//
// Thread rules: a lock object is not thread-safe; each is used by one thread. The kernel excludes across threads
// and processes.
#pragma once

namespace QUILUtils {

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
