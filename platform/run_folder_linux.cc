#include "platform/run_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/descriptor_walk.h"
#include "platform/exclusive_create.h"

namespace platform {
namespace {

constexpr mode_t kRunFolderMode = 0700;
constexpr mode_t kLockFileMode = 0600;
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

bool OwnUnshared(const struct stat& status) {
  return status.st_uid == geteuid() && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The lock of the run folder open at `folderFd`, taken: valid only when the folder is one a run made and its run has
// ended (nobody holds the lock, and no other cleaner removed the file meanwhile).
UniqueFd TakeEndedRunLock(int folderFd) {
  struct stat folder {};
  if (fstat(folderFd, &folder) != 0 || !S_ISDIR(folder.st_mode) || !OwnUnshared(folder)) return UniqueFd();
  UniqueFd lock(openat(folderFd, kRunFolderLockName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!lock.valid()) return UniqueFd();
  struct stat file {};
  if (fstat(lock.get(), &file) != 0 || !S_ISREG(file.st_mode) || file.st_uid != geteuid()) return UniqueFd();
  if (flock(lock.get(), LOCK_EX | LOCK_NB) != 0) return UniqueFd();  // a run holds it
  // Another start may have emptied the folder while this one waited for nothing: its file is gone then.
  if (fstat(lock.get(), &file) != 0 || file.st_nlink == 0) return UniqueFd();
  return lock;
}

}  // namespace

UniqueFd CreateRunFolderAt(int dirFd, const std::string& name) {
  if (!CreateFolderExclusiveAt(dirFd, name, kRunFolderMode)) return UniqueFd();
  UniqueFd folder(openat(dirFd, name.c_str(), kFolderFlags));
  struct stat status {};
  UniqueFd lock;
  if (folder.valid() && fstat(folder.get(), &status) == 0 && OwnUnshared(status)) {
    lock = UniqueFd(openat(folder.get(), kRunFolderLockName, O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                           kLockFileMode));
  }
  if (lock.valid() && flock(lock.get(), LOCK_EX | LOCK_NB) == 0) return lock;
  const int saved = errno == 0 ? EPERM : errno;
  if (folder.valid()) unlinkat(folder.get(), kRunFolderLockName, 0);
  unlinkat(dirFd, name.c_str(), AT_REMOVEDIR);
  errno = saved;
  return UniqueFd();
}

std::vector<std::string> RemoveEndedRunFolders(const std::string& folder,
                                               const std::function<bool(const std::string& name)>& acceptName) {
  std::vector<std::string> removed;
  const UniqueFd top = OpenFolder(folder, true);
  if (!top.valid()) return removed;
  // The listing reads through a descriptor of its own; every entry is opened relative to `top`.
  const int listed = openat(top.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* entries = listed >= 0 ? fdopendir(listed) : nullptr;
  if (entries == nullptr) {
    if (listed >= 0) close(listed);
    return removed;
  }
  std::vector<std::string> candidates;
  while (const dirent* entry = readdir(entries)) {
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN)) continue;
    if (acceptName(name)) candidates.push_back(name);
  }
  closedir(entries);

  for (const std::string& name : candidates) {
    const UniqueFd run(openat(top.get(), name.c_str(), kFolderFlags));
    if (!run.valid()) continue;
    const UniqueFd lock = TakeEndedRunLock(run.get());
    if (!lock.valid() || !RemoveContentsAt(run.get())) continue;
    // Only an emptied folder is removed by its name, and only while the name still stands for it.
    struct stat opened {};
    struct stat named {};
    if (fstat(run.get(), &opened) != 0 || fstatat(top.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) {
      continue;
    }
    if (unlinkat(top.get(), name.c_str(), AT_REMOVEDIR) == 0) removed.push_back(name);
  }
  return removed;
}

}  // namespace platform
