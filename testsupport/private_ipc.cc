#include "testsupport/private_ipc.h"

#include <dirent.h>
#include <sched.h>

namespace testsupport {
namespace {

// The threads of this process; 0 when they cannot be counted.
int ThreadCount() {
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return 0;
  int count = 0;
  while (const dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(tasks);
  return count;
}

}  // namespace

bool EnterPrivateIpcNamespace() {
  if (ThreadCount() != 1) return false;
  return unshare(CLONE_NEWIPC) == 0;
}

}  // namespace testsupport
