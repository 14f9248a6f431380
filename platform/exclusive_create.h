// Making new entries in folders that others can write (/tmp, the user's folders, shared folders): a fresh,
// unpredictable name made exclusively, or an exact name that fails when taken. An existing path is never taken
// over, whatever its owner or mode.
//
// Root's own files live in a root-only folder instead: RootOnlyFolder gives one (owner root, no write for group or
// others, every folder on its way owned by root and not writable by others unless sticky), made when missing and
// checked with fstat on every use.
//
// Thread rules: no shared state; any thread. Errors: an invalid descriptor or false, with errno set.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/unique_fd.h"

namespace platform {

// `length` unpredictable characters from [A-Za-z0-9] (the kernel's random source).
std::string RandomName(size_t length = 16);

// A new regular file `prefix` + random characters in `dirFd`, opened read-write; its name into `name`.
UniqueFd CreateFreshFileAt(int dirFd, const std::string& prefix, mode_t mode, std::string& name);

// A new FIFO `prefix` + random characters in `dirFd`; its name into `name`.
bool CreateFreshFifoAt(int dirFd, const std::string& prefix, mode_t mode, std::string& name);

// A new folder `prefix` + random characters below `parent` (mode 0700); its path, or "" on failure.
std::string CreateFreshFolder(const std::string& parent, const std::string& prefix);

// The same in `dirFd`, opened (no link followed); its name into `name`.
UniqueFd CreateFreshFolderAt(int dirFd, const std::string& prefix, std::string& name);

// The FIFO `name` in `dirFd`, made now with `mode` (the umask not applied); fails with EEXIST when the name is
// taken by anything.
bool CreateFifoExclusiveAt(int dirFd, const std::string& name, mode_t mode);

// The folder `name` in `dirFd`, made now with `mode` (the umask not applied); fails with EEXIST when the name is
// taken by anything.
bool CreateFolderExclusiveAt(int dirFd, const std::string& name, mode_t mode);

// A new regular file at `pathTemplate`, whose last six characters "XXXXXX" are replaced by unpredictable ones
// (mkstemp: mode 0600, opened read-write); the path made is left in `pathTemplate`.
UniqueFd CreateTemporaryFile(std::string& pathTemplate);

// The folder `path`, made now with `mode` less the umask; fails with EEXIST when the name is taken by anything.
bool CreateFolderExclusive(const std::string& path, mode_t mode);

// The symbolic link `path` to `target`; fails with EEXIST when the name is taken by anything (a link at the name is
// not followed).
bool CreateLinkExclusive(const std::string& target, const std::string& path);

// The root-only folder for root's own files: `<system root>/run/quil`, or `subfolder` below it.
std::string RootOnlyFolderPath(const std::string& subfolder = "");

// Opens `path` when it is a root-only folder (made with mode 0755 when missing, its parents too). Fails with
// EPERM when the folder or a folder on its way may be changed by another user.
UniqueFd OpenRootOnlyFolder(const std::string& path);

// True when the open folder belongs to root and neither group nor others may write it.
bool IsRootOnlyFolder(int dirFd);

// True when `path` (absolute) is a regular file that belongs to root and neither group nor others may write, in
// folders that from "/" down are root's as OpenRootOnlyFolder requires (a sticky folder on the way, such as /tmp,
// is accepted; the file's own folder must be unshared). No link is followed; nothing is made. False with errno
// set otherwise (EPERM for an owner or mode, ELOOP for a link, ENOENT for what is missing).
bool IsRootOnlyFile(const std::string& path);

// The same file opened for reading when IsRootOnlyFile holds for it: what is read is the file that was checked. An
// invalid descriptor with errno set as above otherwise.
UniqueFd OpenRootOnlyFile(const std::string& path);

// The folder for files this process shares only with processes of its own user (channels between two root
// processes, lock key files, temporary files): the root-only folder, checked and made when missing, when the
// process is elevated; the temporary folder otherwise. "" when the root-only folder cannot be had.
std::string OwnFilesFolder();

}  // namespace platform
