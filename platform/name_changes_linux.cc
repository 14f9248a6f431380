#include "platform/name_changes.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include "platform/descriptor_walk.h"
#include "platform/file_status.h"

namespace platform {
namespace {

// A folder not removed because it holds something, or gone already.
bool LeftOrGone(int error) { return error == ENOTEMPTY || error == EEXIST || error == ENOENT; }

}  // namespace

bool RenameWithoutReplacingAt(int dirFd, const std::string& from, const std::string& to) {
  if (renameat2(dirFd, from.c_str(), dirFd, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without the no-replace flag: the name is checked first (a race only the folder's user can win).
  if (StatusOfNameAt(dirFd, to)) {
    errno = EEXIST;
    return false;
  }
  return renameat(dirFd, from.c_str(), dirFd, to.c_str()) == 0;
}

bool RemoveFolderIfEmptyAt(int dirFd, const std::string& name) {
  return RemoveEmptyFolderAt(dirFd, name) || LeftOrGone(errno);
}

bool RemoveFolderIfEmpty(const std::string& path) { return rmdir(path.c_str()) == 0 || LeftOrGone(errno); }

}  // namespace platform
