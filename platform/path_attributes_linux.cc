/*
 * Examines and changes paths by name, one system call at a time. The queries return nullopt when
 * the path cannot be examined, which keeps "no" apart from "unknown", and the changes return
 * whether their call succeeded. Nothing is remembered between calls, so an answer may be out of
 * date by the time it is used.
 */
#include "platform/path_attributes.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>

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
    // The flags are a bonus: if the folder cannot be opened or the ioctl fails, the attributes are
    // still returned with immutable false.
    if (folder.valid() && ioctl(folder.get(), FS_IOC_GETFLAGS, &flags) == 0) {
      attributes.immutable = (flags & FS_IMMUTABLE_FL) != 0;
    }
  }
  return attributes;
}

std::optional<bool> IsFolderItself(const std::string& path) {
  struct stat status{};
  // lstat rather than stat, so a link to a folder answers false.
  if (lstat(path.c_str(), &status) != 0) return std::nullopt;
  return S_ISDIR(status.st_mode);
}

bool SetPathMode(const std::string& path, mode_t mode) { return chmod(path.c_str(), mode) == 0; }

bool SetLinkMode(const std::string& path, mode_t mode) {
  return fchmodat(AT_FDCWD, path.c_str(), mode, AT_SYMLINK_NOFOLLOW) == 0;
}

bool RemoveName(const std::string& path) { return unlink(path.c_str()) == 0; }

bool RenamePath(const std::string& from, const std::string& to) { return rename(from.c_str(), to.c_str()) == 0; }

std::optional<bool> IsOnReadOnlyVolume(const std::string& path) {
  struct statvfs status{};
  if (path.empty() || statvfs(path.c_str(), &status) != 0) return std::nullopt;
  return (status.f_flag & ST_RDONLY) != 0;
}

}  // namespace platform
