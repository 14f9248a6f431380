#include "foundation/native_lock.h"

#include "foundation/file_utils.h"
#include "foundation/internal/sysv_semaphore_set.h"
#include "platform/exclusive_create.h"
#include "platform/file_status.h"
#include "platform/semaphore_set.h"
#include "platform/user_identity.h"

namespace QUILUtils {
namespace {

namespace sem = QUILUtils::internal;

std::string KeyPathFor(LockType type, const char* name) {
  const bool noName = name == nullptr || *name == '\0';
  switch (type) {
    case LOCK_TYPE_TEMP: {
      // Root's own locks of this kind (the desktop application's installation lock) are keyed in the root-only
      // folder, where nobody else can make or swap the key file.
      const std::string folder = platform::OwnFilesFolder();
      if (folder.empty()) return std::string();
      return noName ? folder : folder + "/" + name;
    }
    case LOCK_TYPE_USER_HOME: {
      std::string home;
      if (!FileUtils::GetDirectoryPath(FileUtils::PATH_USER_HOME, home) || home.empty()) return std::string();
      return noName ? home : home + "/" + name;
    }
    default:
      return noName ? std::string() : std::string(name);
  }
}

// The sets of root's own locks are root's alone; every other lock's set is shared by every user's processes.
int SetKindFor(LockType type) {
  return type == LOCK_TYPE_TEMP && platform::IsElevated() ? sem::kRootOnlySet : sem::kSharedSet;
}

// Anything at the name, a link not followed.
bool PathExists(const std::string& path) { return !path.empty() && platform::StatusOfName(path).has_value(); }

}  // namespace

NativeLock::NativeLock(int projectId, int initialValue, LockType type, const char* name, bool lockOnSecond)
    : projectId(projectId),
      setKind(SetKindFor(type)),
      initialValue(initialValue),
      keyPath(KeyPathFor(type, name)),
      lockIndex(lockOnSecond ? 1 : 0),
      userCountIndex(lockOnSecond ? 0 : 1) {
  // The key file stays: a file made afresh later would have another identity, and so another key and another
  // lock, while this one is still held.
  if (!PathExists(keyPath)) sem::CreateKeyFile(keyPath);
  createLock();
}

NativeLock::~NativeLock() {
  if (locked && platform::SemaphoreSet(semaphoreSetId).operate(lockIndex, 1, platform::kSemaphoreUndo)) {
    locked = false;
  }
  if (semaphoreSetId == -1) return;
  sem::DetachCountedSemaphoreSet(semaphoreSetId, userCountIndex, platform::kSemaphoreNoWait | platform::kSemaphoreUndo);
  semaphoreSetId = -1;
}

bool NativeLock::createLock() {
  if (semaphoreSetId != -1) return true;
  if (keyPath.empty()) return false;
  if (initialValue < 0 || initialValue > 32767) return false;
  key_t key = platform::SemaphoreKeyForPath(keyPath, projectId);
  if (key == -1) return false;
  std::vector<unsigned short> values(2, 0);
  values[lockIndex] = static_cast<unsigned short>(initialValue);
  semaphoreSetId = sem::AttachCountedSemaphoreSet(key, values, userCountIndex, platform::kSemaphoreUndo,
                                                  sem::DefaultSemaphoreSetTiming(), setKind);
  return semaphoreSetId != -1;
}

bool NativeLock::acquireLock() {
  if (!createLock()) return false;
  const platform::SemaphoreSet set(semaphoreSetId);
  if (!set.operate(lockIndex, -1, platform::kSemaphoreNoWait | platform::kSemaphoreUndo)) return false;
  locked = true;
  return true;
}

bool NativeLock::releaseLock() {
  if (!locked) return true;
  if (semaphoreSetId == -1) return false;
  if (!platform::SemaphoreSet(semaphoreSetId).operate(lockIndex, 1, platform::kSemaphoreUndo)) return false;
  locked = false;
  return true;
}

bool NativeLock::isLocked() {
  int value = semaphoreSetId == -1 ? 0 : platform::SemaphoreSet(semaphoreSetId).value(lockIndex);
  return value < initialValue;
}

bool NativeLock::IsLocked(int projectId, int initialValue, LockType type, const char* name, bool lockOnSecond) {
  NativeLock probe(projectId, initialValue, type, name, lockOnSecond);
  return probe.isLocked();
}

}  // namespace QUILUtils
