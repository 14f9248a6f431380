// What volume checks ask about an existing path: whether it is a folder and whether it is locked (immutable), and
// whether the volume that holds it is mounted read-only; whether a name is a folder itself (a link at it not
// followed). Besides, the few changes made to one path by its name: permission bits, a name removed, a rename.
//
// Linux model: stat (following links: the path as the user named it), the inode flag FS_IMMUTABLE_FL read with
// FS_IOC_GETFLAGS on the folder (a file system without inode flags has none), statvfs's ST_RDONLY; lstat for the
// name itself. The queries change nothing and open nothing but folders (O_DIRECTORY, non-blocking); the changes are
// chmod, fchmodat without following a link, unlink and rename, made with the calling thread's file-system identity.
//
// Thread rules: no state; any thread.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace platform {

struct PathAttributes {
  bool isDirectory = false;
  bool immutable = false;
};

// nullopt when the path does not exist or cannot be examined.
std::optional<PathAttributes> ReadPathAttributes(const std::string& path);

// Whether the volume holding the path is mounted read-only; nullopt when that cannot be read.
std::optional<bool> IsOnReadOnlyVolume(const std::string& path);

// Whether the name `path` is a folder, a final link not followed; nullopt with errno set when there is nothing at
// the name or it cannot be examined.
std::optional<bool> IsFolderItself(const std::string& path);

// Sets the permission bits of what `path` names (a final link followed: chmod). False with errno set.
bool SetPathMode(const std::string& path, mode_t mode);

// The same on a link itself, never through it (fchmodat with AT_SYMLINK_NOFOLLOW; Linux links take none, EOPNOTSUPP).
bool SetLinkMode(const std::string& path, mode_t mode);

// Removes the name `path` (not a folder: unlink). False with errno set.
bool RemoveName(const std::string& path);

// Gives the name `from` the new name `to` (rename: what was at `to` is replaced). False with errno set.
bool RenamePath(const std::string& from, const std::string& to);

}  // namespace platform
