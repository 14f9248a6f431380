/*
 * Walks a folder tree depth first and corrects the mode of each folder before listing it, then of
 * the regular files and subfolders inside. Children are opened relative to their parent's
 * descriptor, so one descriptor stays open per level of depth. The first failure ends the whole
 * walk with its text in the error string, and modes changed before it stay changed.
 */
#include "package_manager/internal/owner_writable.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace morva::PackageDownloadManager::internal {
namespace {

constexpr mode_t kSetIdBits = S_ISUID | S_ISGID;

bool Fail(std::string& error, const char* what, const std::string& path) {
  error = std::string(what) + " " + path + ": " + std::strerror(errno);
  return false;
}

bool Adjust(int fd, const std::string& path, std::string& error) {
  struct stat status {};
  if (fstat(fd, &status) != 0) return Fail(error, "cannot read", path);
  // Mode 04555 becomes 0755: owner write is added, set-user-id dropped, the rest kept. A mode that
  // is already right, such as 0644, causes no fchmod.
  const mode_t wanted = ((status.st_mode & 07777) | S_IWUSR) & ~kSetIdBits;
  if (wanted != (status.st_mode & 07777) && fchmod(fd, wanted) != 0) return Fail(error, "cannot change", path);
  return true;
}

// `folder` is an open descriptor of the folder at `path`; it is consumed.
bool Walk(int folder, const std::string& path, std::string& error) {
  if (!Adjust(folder, path, error)) {
    close(folder);
    return false;
  }
  // From here the listing owns the descriptor and closedir closes it; only when fdopendir fails
  // must it be closed by hand.
  std::unique_ptr<DIR, int (*)(DIR*)> listing(fdopendir(folder), closedir);
  if (!listing) {
    close(folder);
    return Fail(error, "cannot list", path);
  }
  const int dirFd = dirfd(listing.get());
  while (dirent* entry = readdir(listing.get())) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    const std::string child = path + "/" + entry->d_name;
    struct stat status {};
    if (fstatat(dirFd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) return Fail(error, "cannot read", child);
    if (S_ISDIR(status.st_mode)) {
      const int sub = openat(dirFd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) return Fail(error, "cannot open", child);
      if (!Walk(sub, child, error)) return false;
    } else if (S_ISREG(status.st_mode)) {
      // The entry may have been replaced since fstatat: O_NOFOLLOW refuses a link, and O_NONBLOCK
      // keeps the open from hanging on a FIFO.
      const int file = openat(dirFd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (file < 0) return Fail(error, "cannot open", child);
      const bool ok = Adjust(file, child, error);
      close(file);
      if (!ok) return false;
    }
  }
  return true;
}

}  // namespace

bool MakeTreeOwnerWritable(const std::string& root, std::string& error) {
  const int top = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (top < 0) return Fail(error, "cannot open", root);
  return Walk(top, root, error);
}

}  // namespace morva::PackageDownloadManager::internal
