// What volume checks ask about an existing path: whether it is a folder and whether it is locked (immutable), and
// whether the volume that holds it is mounted read-only.
//
// Linux model: stat (following links: the path as the user named it), the inode flag FS_IMMUTABLE_FL read with
// FS_IOC_GETFLAGS on the folder (a file system without inode flags has none), statvfs's ST_RDONLY. Nothing is
// changed and nothing but folders is opened (O_DIRECTORY, non-blocking).
//
// Thread rules: no state; any thread.
#pragma once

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

}  // namespace platform
