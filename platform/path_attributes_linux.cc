#include "platform/path_attributes.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include "platform/unique_fd.h"

namespace platform {

std::optional<PathAttributes> ReadPathAttributes(const std::string& path) {
  struct stat status{};
  if (path.empty() || stat(path.c_str(), &status) != 0) return std::nullopt;
  PathAttributes attributes;
  attributes.isDirectory = S_ISDIR(status.st_mode);
  if (attributes.isDirectory) {
    UniqueFd folder(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
    int flags = 0;
    if (folder.valid() && ioctl(folder.get(), FS_IOC_GETFLAGS, &flags) == 0) {
      attributes.immutable = (flags & FS_IMMUTABLE_FL) != 0;
    }
  }
  return attributes;
}

std::optional<bool> IsOnReadOnlyVolume(const std::string& path) {
  struct statvfs status{};
  if (path.empty() || statvfs(path.c_str(), &status) != 0) return std::nullopt;
  return (status.f_flag & ST_RDONLY) != 0;
}

}  // namespace platform
