/*
 * Moves semaphore 0 of a set between 1, free, and 0, held. Acquiring finds or creates the set,
 * takes the 1 without waiting and only then records the set id and the locked flag, which release
 * and the destructor need to give it back. The query methods ignore that state and ask the kernel,
 * so they also see a lock held by another object or process.
 */
#include "foundation/system_level_mutex.h"

#include <cerrno>

#include "foundation/internal/sysv_semaphore_set.h"
#include "foundation/log_route.h"
#include "platform/semaphore_set.h"

namespace QUILUtils {

namespace sem = QUILUtils::internal;

namespace {
constexpr char kTag[] = "SystemLevelMutex";

key_t LockKey(int projectId) { return platform::SemaphoreKeyForPath(sem::KeyFolder(), projectId); }
}  // namespace

SystemLevelMutex::SystemLevelMutex(int projectId) : projectId(projectId) {}

SystemLevelMutex::~SystemLevelMutex() {
  if (locked && semaphoreSetId != -1 &&
      platform::SemaphoreSet(semaphoreSetId).operate(0, 1, platform::kSemaphoreUndo)) {
    semaphoreSetId = -1;
    locked = false;
  }
}

bool SystemLevelMutex::acquireLock() {
  if (locked) return true;
  int semid =
      sem::AttachOrCreateSemaphoreSet(LockKey(projectId), {1}, sem::DefaultSemaphoreSetTiming(), sem::kSharedSet);
  if (semid == -1) {
    if (errno == EPERM) {
      LogMessage(nullptr, quil::QUIL_LOG_ERROR, kTag,
                 "The lock set for %d was made by another user and is not used; the lock is not taken.", projectId);
    }
    return false;
  }
  if (!platform::SemaphoreSet(semid).operate(0, -1, platform::kSemaphoreNoWait | platform::kSemaphoreUndo)) {
    return false;
  }
  semaphoreSetId = semid;
  locked = true;
  return true;
}

bool SystemLevelMutex::releaseLock() {
  if (!locked) return true;
  if (semaphoreSetId == -1) return false;
  // The undo entry of this +1 cancels the one left by the -1, so the end of the process does not
  // add a second 1.
  if (!platform::SemaphoreSet(semaphoreSetId).operate(0, 1, platform::kSemaphoreUndo)) return false;
  semaphoreSetId = -1;
  locked = false;
  return true;
}

bool SystemLevelMutex::isLocked() {
  int semid = sem::AttachSemaphoreSet(LockKey(projectId), 1);
  if (semid == -1) return false;
  return platform::SemaphoreSet(semid).value(0) == 0;
}

bool SystemLevelMutex::waitUntilReleased() {
  int semid = sem::AttachSemaphoreSet(LockKey(projectId), 1);
  if (semid == -1) return true;
  const platform::SemaphoreSet set(semid);
  // Blocks until the value is 1, takes it and puts it straight back. A holder that calls this
  // waits for itself.
  if (!set.operate(0, -1, platform::kSemaphoreUndo)) return false;
  return set.operate(0, 1, platform::kSemaphoreUndo);
}

bool SystemLevelMutex::IsLocked(int projectId) {
  SystemLevelMutex probe(projectId);
  return probe.isLocked();
}

}  // namespace QUILUtils
