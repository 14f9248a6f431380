#include "download_engine/download_target_folder.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/descriptor_walk.h"
#include "platform/safe_open.h"
#include "platform/user_identity.h"

namespace {

constexpr mode_t kFolderMode = 0755;

std::string WithoutTrailingSlash(const std::string& path) {
  std::string folder = path;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

bool IsPlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

bool DownloadTargetFolder::open(const std::string& path, bool make, bool& created, int& error) {
  close();
  created = false;
  const std::string folder = path.empty() ? std::string(".") : WithoutTrailingSlash(path);
  user = platform::ActingUserForPath(folder);
  platform::UserIdentityGuard identity(user);
  if (!identity.ok()) {
    error = EPERM;
    return false;
  }
  fd = make ? platform::MakeFolders(folder, kFolderMode, &created) : platform::OpenFolder(folder, true);
  if (!fd.valid()) {
    error = errno != 0 ? errno : ENOTDIR;
    return false;
  }
  folderPath = path.empty() || path.back() == '/' ? path : path + "/";
  return true;
}

void DownloadTargetFolder::close() {
  fd.reset();
  folderPath.clear();
  user.reset();
}

platform::UniqueFd DownloadTargetFolder::openAsUser(const std::string& name, int flags, mode_t mode,
                                                   int& error) const {
  platform::UniqueFd file;
  if (!fd.valid() || !IsPlainName(name)) {
    error = EINVAL;
    return file;
  }
  platform::UserIdentityGuard identity(user);
  if (!identity.ok()) {
    error = EPERM;
    return file;
  }
  platform::SafeOpenOptions options;
  options.flags = flags;
  options.createMode = mode;
  file = platform::OpenRegularFileAt(fd.get(), name, options);
  if (!file.valid()) error = errno;
  return file;
}

platform::UniqueFd DownloadTargetFolder::createEmptyFile(const std::string& name, mode_t mode, int& error) const {
  // Not O_TRUNC at open: what is at the name is checked first, so that neither a FIFO nor a device nor a file
  // linked from elsewhere is emptied.
  platform::UniqueFd file = openAsUser(name, O_RDWR | O_CREAT, mode, error);
  struct stat info {};
  if (!file.valid()) {
    return file;
  } else if (fstat(file.get(), &info) != 0) {
    error = errno;
    file.reset();
  } else if (info.st_nlink > 1) {
    error = EMLINK;
    file.reset();
  } else if (ftruncate(file.get(), 0) != 0) {
    error = errno;
    file.reset();
  }
  return file;
}

platform::UniqueFd DownloadTargetFolder::createNewFile(const std::string& name, mode_t mode, int& error) const {
  return openAsUser(name, O_RDWR | O_CREAT | O_EXCL, mode, error);
}

platform::UniqueFd DownloadTargetFolder::openFile(const std::string& name, bool readOnly, int& error) const {
  return openAsUser(name, readOnly ? O_RDONLY : O_RDWR, 0600, error);
}

bool DownloadTargetFolder::exists(const std::string& name) const {
  if (!fd.valid() || !IsPlainName(name)) return false;
  platform::UserIdentityGuard identity(user);
  struct stat info {};
  return identity.ok() && fstatat(fd.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}

bool DownloadTargetFolder::fileSize(const std::string& name, uint64_t& size) const {
  if (!fd.valid() || !IsPlainName(name)) return false;
  platform::UserIdentityGuard identity(user);
  struct stat info {};
  if (!identity.ok() || fstatat(fd.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) {
    return false;
  }
  size = static_cast<uint64_t>(info.st_size);
  return true;
}

bool DownloadTargetFolder::removeFile(const std::string& name, int& error) const {
  if (!fd.valid() || !IsPlainName(name)) {
    error = EINVAL;
    return false;
  }
  platform::UserIdentityGuard identity(user);
  if (!identity.ok()) {
    error = EPERM;
    return false;
  }
  if (unlinkat(fd.get(), name.c_str(), 0) == 0 || errno == ENOENT) return true;
  error = errno;
  return false;
}

bool DownloadTargetFolder::renameFile(const std::string& from, const std::string& to, int& error) const {
  if (!fd.valid() || !IsPlainName(from) || !IsPlainName(to)) {
    error = EINVAL;
    return false;
  }
  platform::UserIdentityGuard identity(user);
  if (!identity.ok()) {
    error = EPERM;
    return false;
  }
  if (renameat2(fd.get(), from.c_str(), fd.get(), to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) {
    error = errno;
    return false;
  }
  // A file system without the no-replace flag: the name is checked first (a race only the folder's user can win).
  struct stat info {};
  if (fstatat(fd.get(), to.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
    error = EEXIST;
    return false;
  }
  if (renameat(fd.get(), from.c_str(), fd.get(), to.c_str()) == 0) return true;
  error = errno;
  return false;
}

bool DownloadTargetFolder::stillAtPath() const {
  if (!fd.valid()) return false;
  platform::UserIdentityGuard identity(user);
  struct stat opened {};
  struct stat named {};
  const std::string folder = folderPath.empty() ? std::string(".") : WithoutTrailingSlash(folderPath);
  return identity.ok() && fstat(fd.get(), &opened) == 0 && stat(folder.c_str(), &named) == 0 &&
         opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

bool DownloadTargetFolder::removeIfEmpty() const {
  if (!fd.valid() || folderPath.empty()) return true;
  platform::UserIdentityGuard identity(user);
  if (!identity.ok()) return false;
  std::string name;
  platform::UniqueFd parent = platform::OpenParentFolder(WithoutTrailingSlash(folderPath), name);
  if (!parent.valid()) return true;
  struct stat opened {};
  struct stat named {};
  if (fstat(fd.get(), &opened) != 0 || fstatat(parent.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) {
    return true;  // gone or replaced: nothing of this run is there to remove
  }
  return unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOTEMPTY || errno == EEXIST ||
         errno == ENOENT;
}
