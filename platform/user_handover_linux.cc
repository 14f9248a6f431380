/*
 * Changes mode and ownership through a descriptor, so the object that was checked is the one
 * changed. The two public functions differ only in how they open it, by path or by name below a
 * folder; HandOverOpened does the rest and also turns a failed open into false.
 */
#include "platform/user_handover.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/descriptor_walk.h"
#include "platform/safe_open.h"
#include "platform/user_identity.h"

namespace platform {
namespace {

bool HandOverOpened(const UniqueFd& fd, mode_t mode, const std::optional<ConsoleUser>& user) {
  struct stat status {};
  if (!fd.valid() || fstat(fd.get(), &status) != 0 || status.st_uid != CurrentThreadFsUid()) return false;
  if (fchmod(fd.get(), mode) != 0) return false;
  if (user && (status.st_uid != user->uid || status.st_gid != user->gid)) {
    // The mode is already changed by now, so false does not mean that nothing happened.
    return fchown(fd.get(), user->uid, user->gid) == 0;
  }
  return true;
}

SafeOpenOptions OwnFileOptions() {
  SafeOpenOptions options;
  options.flags = O_RDONLY;
  // Read at call time: inside a UserIdentityGuard the file must belong to the guard's user.
  options.owner = CurrentThreadFsUid();
  return options;
}

}  // namespace

bool HandOverToUser(const std::string& path, HandOverKind kind, mode_t mode, const std::optional<ConsoleUser>& user) {
  return HandOverOpened(kind == HandOverKind::kFile ? OpenRegularFile(path, OwnFileOptions()) : OpenFolder(path),
                        mode, user);
}

bool HandOverToUserAt(int dirFd, const std::string& name, HandOverKind kind, mode_t mode,
                      const std::optional<ConsoleUser>& user) {
  return HandOverOpened(
      kind == HandOverKind::kFile ? OpenRegularFileAt(dirFd, name, OwnFileOptions()) : OpenFolderAt(dirFd, name),
      mode, user);
}

}  // namespace platform
