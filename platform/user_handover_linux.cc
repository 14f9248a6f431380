#include "platform/user_handover.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

bool HandOverToUser(const std::string& path, HandOverKind kind, mode_t mode, const std::optional<ConsoleUser>& user) {
  const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (kind == HandOverKind::kFolder ? O_DIRECTORY : 0);
  const int fd = open(path.c_str(), flags);
  if (fd < 0) return false;
  struct stat status {};
  bool ok = fstat(fd, &status) == 0 && status.st_uid == geteuid() &&
            (kind == HandOverKind::kFolder ? S_ISDIR(status.st_mode) : S_ISREG(status.st_mode));
  ok = ok && fchmod(fd, mode) == 0;
  if (ok && user && (status.st_uid != user->uid || status.st_gid != user->gid)) {
    ok = fchown(fd, user->uid, user->gid) == 0;
  }
  close(fd);
  return ok;
}

bool MakePrivateFolder(const std::string& parent, const std::string& prefix, std::string& out) {
  std::string pattern = parent + "/" + prefix + "XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return false;  // 0700, made exclusively
  out = pattern;
  return true;
}

}  // namespace platform
