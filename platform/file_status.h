// A file's status as the kernel keeps it (type, mode, owner, size, links): by path with the final link followed
// or not, of an open descriptor, or of one name in an open folder (the name itself, never a link's target); and
// the path an existing file is reached by once every link on the way is resolved.
//
// Thread rules: no state; any thread. Errors: nullopt with errno set.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>

namespace platform {

// stat: a final link is followed.
std::optional<struct stat> StatusOf(const std::string& path);

// lstat: the name itself, a link not followed.
std::optional<struct stat> StatusOfName(const std::string& path);

// fstat of an open file or folder.
std::optional<struct stat> StatusOfOpenFile(int fd);

// fstatat with AT_SYMLINK_NOFOLLOW: the entry `name` of the open folder `dirFd` itself.
std::optional<struct stat> StatusOfNameAt(int dirFd, const std::string& name);

// realpath: the absolute path of what `path` names with no link, "." or ".." left; nullopt when it does not exist.
std::optional<std::string> ResolvedPath(const std::string& path);

}  // namespace platform
