#include "platform/user_handover.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/descriptor_walk.h"
#include "platform/safe_open.h"

namespace platform {

bool HandOverToUser(const std::string& path, HandOverKind kind, mode_t mode, const std::optional<ConsoleUser>& user) {
  SafeOpenOptions options;
  options.flags = O_RDONLY;
  options.owner = geteuid();
  const UniqueFd fd = kind == HandOverKind::kFile ? OpenRegularFile(path, options) : OpenFolder(path);
  struct stat status {};
  if (!fd.valid() || fstat(fd.get(), &status) != 0 || status.st_uid != geteuid()) return false;
  if (fchmod(fd.get(), mode) != 0) return false;
  if (user && (status.st_uid != user->uid || status.st_gid != user->gid)) {
    return fchown(fd.get(), user->uid, user->gid) == 0;
  }
  return true;
}

}  // namespace platform
