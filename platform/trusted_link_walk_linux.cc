/*
 * Opens a folder by walking its path one component at a time, starting at "/" or the working
 * folder. OpenFolderByTrustedLinks splits the path and hands each part to OpenComponent together
 * with the descriptor reached so far. A link is followed only where its containing folder belongs
 * to root and neither group nor others may write there. The walk stops at the first failure with
 * an invalid descriptor and the reason in errno.
 */
#include "platform/trusted_link_walk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {
namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// The next component below `fd`, made when missing and `create` says so.
UniqueFd OpenComponent(int fd, const std::string& part, bool create, mode_t mode) {
  if (part == "..") {
    errno = ELOOP;
    return UniqueFd();
  }
  UniqueFd next(openat(fd, part.c_str(), kFolderFlags | O_NOFOLLOW));
  if (next.valid()) return next;
  struct stat here{}, entry{};
  const bool haveHere = fstat(fd, &here) == 0;
  if (errno == ENOENT && create && haveHere && mkdirat(fd, part.c_str(), mode) == 0) {
    next.reset(openat(fd, part.c_str(), kFolderFlags | O_NOFOLLOW));
    // A folder made inside another user's folder takes that folder's owner and group; if that
    // fails, the component fails too.
    if (next.valid() && here.st_uid != geteuid() && fchown(next.get(), here.st_uid, here.st_gid) != 0) {
      next.reset();
    }
  } else if (errno != ENOENT) {
    const bool trustedLink = haveHere && here.st_uid == 0 && (here.st_mode & (S_IWGRP | S_IWOTH)) == 0 &&
                             fstatat(fd, part.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(entry.st_mode);
    if (trustedLink) {
      next.reset(openat(fd, part.c_str(), kFolderFlags));
    } else {
      errno = ELOOP;
    }
  }
  return next;
}

}  // namespace

UniqueFd OpenFolderByTrustedLinks(const std::string& folder, bool create, mode_t mode) {
  UniqueFd fd(open(!folder.empty() && folder[0] == '/' ? "/" : ".", kFolderFlags));
  size_t start = 0;
  while (fd.valid() && start <= folder.size()) {
    size_t end = folder.find('/', start);
    if (end == std::string::npos) end = folder.size();
    const std::string part = folder.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    UniqueFd next = OpenComponent(fd.get(), part, create, mode);
    // Assigning to fd closes the previous descriptor, which may overwrite errno.
    const int saved = errno;
    fd = std::move(next);
    errno = saved;
  }
  return fd;
}

}  // namespace platform
