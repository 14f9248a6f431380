#include "platform/atomic_file_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/descriptor_walk.h"
#include "platform/exclusive_create.h"
#include "platform/user_identity.h"

namespace platform {
namespace {

bool Fail(std::string* error, const std::string& what, const std::string& name) {
  const int saved = errno;
  if (error) *error = what + " " + name + ": " + std::strerror(saved);
  errno = saved;
  return false;
}

bool WriteAll(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool MoveIntoPlaceAt(int fromDir, const std::string& fromName, int toDir, const std::string& toName) {
  return renameat(fromDir, fromName.c_str(), toDir, toName.c_str()) == 0;
}

bool WriteFileAtomicallyAt(int dirFd, const std::string& name, std::string_view bytes, mode_t newMode,
                           std::string* error) {
  struct stat existing{};
  const bool found = fstatat(dirFd, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
  if (found && S_ISDIR(existing.st_mode)) {
    errno = EISDIR;
    return Fail(error, "cannot replace folder", name);
  }
  // Only the writer's own file keeps its group and mode. A file someone else made at the name (planted in a
  // shared folder, say) is replaced by a fresh one of the writer's: keeping its owner or its mode would hand
  // the new content to whoever made it.
  const bool keeping = found && S_ISREG(existing.st_mode) && existing.st_uid == CurrentThreadFsUid();
  std::string temporary;
  // A new file takes newMode through the umask as the kernel applies it.
  UniqueFd fd = CreateFreshFileAt(dirFd, "." + name + ".", keeping ? 0600 : newMode, temporary);
  if (!fd.valid()) return Fail(error, "cannot create a temporary file beside", name);
  bool ok = WriteAll(fd.get(), bytes);
  if (ok && keeping) {
    struct stat made{};
    if (fstat(fd.get(), &made) == 0 && made.st_gid != existing.st_gid &&
        fchown(fd.get(), static_cast<uid_t>(-1), existing.st_gid) != 0) {
      // A group the writer may not give stays the writer's; the content still goes in.
    }
    ok = fchmod(fd.get(), existing.st_mode & 07777) == 0;
  }
  ok = ok && fsync(fd.get()) == 0;
  if (!ok || !MoveIntoPlaceAt(dirFd, temporary, dirFd, name)) {
    const int saved = errno;
    unlinkat(dirFd, temporary.c_str(), 0);
    errno = saved;
    return Fail(error, "cannot write", name);
  }
  fsync(dirFd);
  return true;
}

bool WriteFileAtomically(const std::string& path, std::string_view bytes, mode_t newMode, std::string* error) {
  std::string name;
  UniqueFd folder = OpenParentFolder(path, name);
  if (!folder.valid()) return Fail(error, "cannot open the folder of", path);
  return WriteFileAtomicallyAt(folder.get(), name, bytes, newMode, error);
}

}  // namespace platform
