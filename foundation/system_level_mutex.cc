#include "foundation/system_level_mutex.h"

#include <sys/sem.h>

#include <cerrno>

#include "foundation/internal/sysv_semaphore_set.h"
#include "foundation/log_route.h"

namespace QUILUtils {

namespace sem = QUILUtils::internal;

namespace {
constexpr char kTag[] = "SystemLevelMutex";
}  // namespace

SystemLevelMutex::SystemLevelMutex(int projectId) : projectId(projectId) {}

SystemLevelMutex::~SystemLevelMutex() {
  if (locked && semaphoreSetId != -1 && sem::SemaphoreOperation(semaphoreSetId, 0, 1, SEM_UNDO)) {
    semaphoreSetId = -1;
    locked = false;
  }
}

bool SystemLevelMutex::acquireLock() {
  if (locked) return true;
  int semid = sem::AttachOrCreateSemaphoreSet(sem::SemaphoreKeyForPath(sem::KeyFolder(), projectId), {1},
                                              sem::DefaultSemaphoreSetTiming(), sem::kSharedSet);
  if (semid == -1) {
    if (errno == EPERM) {
      LogMessage(nullptr, quil::QUIL_LOG_ERROR, kTag,
                 "The lock set for %d was made by another user and is not used; the lock is not taken.", projectId);
    }
    return false;
  }
  if (!sem::SemaphoreOperation(semid, 0, -1, IPC_NOWAIT | SEM_UNDO)) return false;
  semaphoreSetId = semid;
  locked = true;
  return true;
}

bool SystemLevelMutex::releaseLock() {
  if (!locked) return true;
  if (semaphoreSetId == -1) return false;
  if (!sem::SemaphoreOperation(semaphoreSetId, 0, 1, SEM_UNDO)) return false;
  semaphoreSetId = -1;
  locked = false;
  return true;
}

bool SystemLevelMutex::isLocked() {
  int semid = sem::AttachSemaphoreSet(sem::SemaphoreKeyForPath(sem::KeyFolder(), projectId), 1);
  if (semid == -1) return false;
  return sem::SemaphoreValue(semid, 0) == 0;
}

bool SystemLevelMutex::waitUntilReleased() {
  int semid = sem::AttachSemaphoreSet(sem::SemaphoreKeyForPath(sem::KeyFolder(), projectId), 1);
  if (semid == -1) return true;
  if (!sem::SemaphoreOperation(semid, 0, -1, SEM_UNDO)) return false;
  return sem::SemaphoreOperation(semid, 0, 1, SEM_UNDO);
}

bool SystemLevelMutex::IsLocked(int projectId) {
  SystemLevelMutex probe(projectId);
  return probe.isLocked();
}

}  // namespace QUILUtils
