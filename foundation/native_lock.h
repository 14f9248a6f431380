// QUILUtils::NativeLock: a system-wide counting lock on a System V semaphore set keyed with ftok from a key file
// (any number of holders up to its initial value), taken without waiting. Every change is made with SEM_UNDO, so a
// process that ends while holding the lock gives it back. Sets are created with the exclusive-creation protocol
// (internal/sysv_semaphore_set.h) with mode 0666, shared by every user's processes. In an elevated process a lock
// of type LOCK_TYPE_TEMP is root's own: its key lies in the root-only folder and its set (0644) only root may
// change, so no other user can take or release it. The single-holder lock is in system_level_mutex.h.
//
// Thread rules: a lock object is not thread-safe; each is used by one thread. The kernel excludes across threads
// and processes.
#pragma once

#include <string>

namespace QUILUtils {

// Where the key file of a NativeLock lies. Its underlying type is fixed, so that every value of it, also one that
// names none of these, is a value of the type.
enum LockType : int {
  LOCK_TYPE_TEMP = 0,       // the temporary folder + "/" + name (the root-only folder in an elevated process)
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
  int setKind;  // the set's mode: shared by every user, or root's own (see the class comment)
  int semaphoreSetId = -1;
  int initialValue;
  bool locked = false;
  std::string keyPath;
  int lockIndex;
  int userCountIndex;
};

}  // namespace QUILUtils
