/*
 * Works on the entries of one folder through the descriptor and the user that open() settles and
 * the other operations reuse. Operations that take a name first check that the folder is open and
 * the name is a single component, then switch identity for the length of the call, then make a
 * call relative to the descriptor. stillAtPath and removeIfEmpty go back to the path as well and
 * compare it with the opened folder, so another folder now standing there is told apart.
 */
#include "download_engine/download_target_folder.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>

#include "platform/descriptor_walk.h"
#include "platform/file_status.h"
#include "platform/name_changes.h"
#include "platform/open_file.h"
#include "platform/safe_open.h"
#include "platform/user_identity.h"

namespace {

constexpr mode_t kFolderMode = 0755;

// Stops at one character, so "/" stays "/" and does not become empty; "/a/b//" becomes "/a/b".
std::string WithoutTrailingSlash(const std::string& path) {
  std::string folder = path;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

// Inode numbers are unique only within one device, so both fields must match.
bool IsSameFile(const struct stat& one, const struct stat& other) {
  return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

// Keeps descriptor-relative calls inside the folder: a "/" or ".." could lead out of it, and "."
// means the folder itself.
bool IsPlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

bool DownloadTargetFolder::open(const std::string& path, bool make, bool& created, int& error) {
  // Dropping the earlier folder first means that a failed open leaves the object closed, not still
  // on the old folder.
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
    // ENOTDIR stands in when errno is 0, so a failure does not report error 0.
    error = errno != 0 ? errno : ENOTDIR;
    return false;
  }
  // "" stays empty, so pathOf gives a bare relative name; "/tmp/x" becomes "/tmp/x/".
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
  // Copied while the guard still exists, since restoring the identity can change errno.
  if (!file.valid()) error = errno;
  return file;
}

platform::UniqueFd DownloadTargetFolder::createEmptyFile(const std::string& name, mode_t mode, int& error) const {
  // Not O_TRUNC at open: what is at the name is checked first, so that neither a FIFO nor a device nor a file
  // linked from elsewhere is emptied.
  platform::UniqueFd file = openAsUser(name, O_RDWR | O_CREAT, mode, error);
  if (file.valid() && !platform::EmptyUnsharedFile(file.get())) {
    // Saved before reset, because closing the file can overwrite errno.
    error = errno;
    file.reset();
  }
  return file;
}

platform::UniqueFd DownloadTargetFolder::createNewFile(const std::string& name, mode_t mode, int& error) const {
  // O_EXCL makes the check for an existing name and the creation one step.
  return openAsUser(name, O_RDWR | O_CREAT | O_EXCL, mode, error);
}

platform::UniqueFd DownloadTargetFolder::openFile(const std::string& name, bool readOnly, int& error) const {
  return openAsUser(name, readOnly ? O_RDONLY : O_RDWR, 0600, error);
}

// False also covers a closed folder, an unusable name and a failed identity switch, so it does not
// prove that the name is free.
bool DownloadTargetFolder::exists(const std::string& name) const {
  if (!fd.valid() || !IsPlainName(name)) return false;
  platform::UserIdentityGuard identity(user);
  return identity.ok() && platform::StatusOfNameAt(fd.get(), name).has_value();
}

bool DownloadTargetFolder::fileSize(const std::string& name, uint64_t& size) const {
  if (!fd.valid() || !IsPlainName(name)) return false;
  platform::UserIdentityGuard identity(user);
  if (!identity.ok()) return false;
  const std::optional<struct stat> info = platform::StatusOfNameAt(fd.get(), name);
  if (!info || !S_ISREG(info->st_mode)) return false;
  size = static_cast<uint64_t>(info->st_size);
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
  if (platform::RemoveNameAt(fd.get(), name) || errno == ENOENT) return true;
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
  if (platform::RenameWithoutReplacingAt(fd.get(), from, to)) return true;
  error = errno;
  return false;
}

bool DownloadTargetFolder::stillAtPath() const {
  if (!fd.valid()) return false;
  platform::UserIdentityGuard identity(user);
  if (!identity.ok()) return false;
  const std::string folder = folderPath.empty() ? std::string(".") : WithoutTrailingSlash(folderPath);
  const std::optional<struct stat> opened = platform::StatusOfOpenFile(fd.get());
  // The path is looked up only when the descriptor's status was read, so `opened` holds a value
  // whenever `named` does.
  const std::optional<struct stat> named = opened ? platform::StatusOf(folder) : std::nullopt;
  return named && IsSameFile(*opened, *named);
}

bool DownloadTargetFolder::removeIfEmpty() const {
  // An empty path is the current folder, which is left in place.
  if (!fd.valid() || folderPath.empty()) return true;
  platform::UserIdentityGuard identity(user);
  if (!identity.ok()) return false;
  std::string name;
  // The check and the removal below share this one parent descriptor, so the path is not walked a
  // second time between them.
  platform::UniqueFd parent = platform::OpenParentFolder(WithoutTrailingSlash(folderPath), name);
  if (!parent.valid()) return true;
  const std::optional<struct stat> opened = platform::StatusOfOpenFile(fd.get());
  const std::optional<struct stat> named = opened ? platform::StatusOfNameAt(parent.get(), name) : std::nullopt;
  if (!named || !IsSameFile(*opened, *named)) return true;  // gone or replaced: nothing of this run is there to remove
  return platform::RemoveFolderIfEmptyAt(parent.get(), name);
}
