/*
 * Counts threads through procfs and unshares the System V IPC namespace only when there is exactly
 * one.
 */
#include "testsupport/private_ipc.h"

#include <dirent.h>
#include <sched.h>

namespace testsupport {

int ProcessThreadCount() {
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return 0;
  int count = 0;
  while (const dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(tasks);
  return count;
}

bool EnterPrivateIpcNamespace() {
  // A failed count gives 0 and is refused too.
  if (ProcessThreadCount() != 1) return false;
  return unshare(CLONE_NEWIPC) == 0;
}

}  // namespace testsupport
