// Folder trees worked on through descriptors, never through path strings resolved again.
//
// Every step is openat/fstatat/mkdirat/unlinkat/fchmodat/fchownat relative to the descriptor of the folder above,
// with O_NOFOLLOW | O_DIRECTORY: no walk follows a link, and a folder swapped for a link while a walk runs stops
// the walk instead of sending it elsewhere. `name` arguments are one path component (no "/").
//
// Thread rules: no shared state; any thread. Errors: false with errno of the failing step; `error` (when given)
// receives a description naming the entry.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/unique_fd.h"
#include "platform/user_database.h"

namespace platform {

// Opens the folder at `path`. Earlier components resolve normally; a link at the last one is followed only when
// `followLink` says so.
UniqueFd OpenFolder(const std::string& path, bool followLink = false);

// Opens `relative` (components separated by "/") below `dirFd`, following no link at any component.
UniqueFd OpenFolderAt(int dirFd, const std::string& relative);

// Makes the folders of `relative` below `dirFd` that are missing (mode `mode`, before the umask) and opens the
// last one. An existing component that is not a folder (a link included) fails with ENOTDIR.
UniqueFd MakeFoldersAt(int dirFd, const std::string& relative, mode_t mode);
// The same, calling `onMade` with the descriptor of each folder made now (top down); stops with an invalid
// descriptor when `onMade` answers false.
UniqueFd MakeFoldersAt(int dirFd, const std::string& relative, mode_t mode,
                       const std::function<bool(int folderFd)>& onMade);

// Like MakeFoldersAt for a path: the longest existing prefix resolves normally, the folders made below it are
// walked with no link followed. `created` (when given) tells whether the last folder was made now.
UniqueFd MakeFolders(const std::string& path, mode_t mode, bool* created = nullptr);

// The same with `onMade` as for MakeFoldersAt.
UniqueFd MakeFolders(const std::string& path, mode_t mode, const std::function<bool(int folderFd)>& onMade);

// Splits "/a/b/c" into the parent folder "/a/b", opened as a path resolves normally, and "c" (which the caller
// then works on through the descriptor).
// Fails for a path without a last component ("/", "", "a/..").
UniqueFd OpenParentFolder(const std::string& path, std::string& name);

// Removes the file at `path` only while that name still is the file open as `fd` (same device and inode, the name's
// link not followed): a file a writer gives up on goes, and whatever was swapped in at its name stays. False with
// errno set (EEXIST when the name is something else now).
bool RemoveOpenedFile(const std::string& path, int fd);

// Removes the entry `name` of `dirFd` that is no folder (a link itself, unlinkat). False with errno set.
bool RemoveNameAt(int dirFd, const std::string& name);

// Removes the folder `name` of `dirFd` only when it is empty (unlinkat with AT_REMOVEDIR). False with errno set.
bool RemoveEmptyFolderAt(int dirFd, const std::string& name);

// Removes the entry `name` of `dirFd` and, for a folder, everything below it. A link is removed itself.
// A folder of the process's own user that it may not write is given owner rights first, so that it can be emptied.
bool RemoveTreeAt(int dirFd, const std::string& name, std::string* error = nullptr);
// Removes everything below the folder `dirFd`, keeping the folder.
bool RemoveContentsAt(int dirFd, std::string* error = nullptr);
bool RemoveTree(const std::string& path, std::string* error = nullptr);

// Removes the folder `name` of `dirFd` and everything below it only when it is a folder (not a link) that belongs
// to the process's effective user, that neither group nor others may write, and whose entries are exactly `entries` (names, any
// order); otherwise nothing is removed (ENOTDIR for what is no folder, EPERM for another owner or mode, ENOTEMPTY
// for other entries). The checks are made on the opened folder, and its contents are removed through it.
bool RemovePrivateFolderAt(int dirFd, const std::string& name, const std::vector<std::string>& entries,
                           std::string* error = nullptr);
// Removes the file at `path` with its folder, when that folder is such a private one holding nothing but the
// file (a hand-over's folder once its file was taken or reached nobody); otherwise nothing is removed.
bool RemoveFileWithItsPrivateFolder(const std::string& path, std::string* error = nullptr);

// Sets the mode of `name` and everything below it: `modeFor` gets the current mode (with the file type bits)
// and answers the new permission bits. Links are left alone.
bool ChangeTreeModeAt(int dirFd, const std::string& name, const std::function<mode_t(mode_t)>& modeFor,
                      std::string* error = nullptr);

// Gives `name` and everything below it (links themselves included) to uid/gid.
bool ChangeTreeOwnerAt(int dirFd, const std::string& name, uid_t uid, gid_t gid, std::string* error = nullptr);

// The paths ("<path>/<relative>") of the regular files below the folder at `path` whose names end in `suffix`,
// walked through descriptors without following any link, in name order per folder.
std::vector<std::string> FindFilesBelow(const std::string& path, const std::string& suffix);

struct TreeCopyOptions {
  bool merge = false;        // folders merge into existing folders; existing files and links are replaced
  bool keepOwners = false;   // carry owners over (only where the process may)
  // Extended attributes for which this answers false are not copied.
  std::function<bool(const char* name)> copyAttribute;
  // The permission bits a copy keeps of its original's (set-id bits are dropped always), and whether it keeps
  // the original's times.
  mode_t permissionMask = 07777;
  bool keepTimes = true;
  // Regular files and folders only: a link fails the copy with ELOOP, a device, FIFO or socket with EINVAL,
  // instead of being copied or skipped.
  bool plainOnly = false;
  // Bounds (0: none): the entries copied (folders and files, the top one included) and the bytes of all files
  // together. More fails the copy with EFBIG; a file that grows while it is read counts as it grew.
  size_t maxEntries = 0;
  uint64_t maxBytes = 0;
  // The source is opened (every entry looked at, every folder and file opened) with this user's file-system
  // identity, as platform/user_identity.h switches it, so that root reads only what the user may read; the copy
  // is made with the thread's own identity. Not switching when it cannot be switched fails the copy with EPERM.
  std::optional<ConsoleUser> readAs;
};

// Copies `srcName` of `srcDir` to `dstName` of `dstDir`: regular files, folders and links with their modes, times
// and extended attributes. Devices, FIFOs and sockets are skipped; set-id bits are dropped. Without merge an
// existing destination fails with EEXIST. A failed copy leaves what it made so far; the caller removes it.
bool CopyTreeAt(int srcDir, const std::string& srcName, int dstDir, const std::string& dstName,
                const TreeCopyOptions& options, std::string* error = nullptr);

}  // namespace platform
