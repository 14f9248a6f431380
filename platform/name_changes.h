// Renaming a name within an opened folder without ever replacing what is at the new name, and removing a folder
// only while it is empty, where what someone else left in it or a folder already gone is no failure.
//
// Linux model: renameat2 with RENAME_NOREPLACE (where a file system lacks the flag, the new name is checked with
// fstatat first, then renameat), unlinkat with AT_REMOVEDIR and rmdir. Names are single components; a link at a
// name is worked on itself, never followed.
//
// Thread rules: no state; any thread. Errors: false with errno set.
#pragma once

#include <string>

namespace platform {

// Renames `from` to `to` within `dirFd`; whatever is at `to` is never replaced (EEXIST).
bool RenameWithoutReplacingAt(int dirFd, const std::string& from, const std::string& to);

// Removes the folder `name` of `dirFd` when it is empty. True also when it is not empty or not there.
bool RemoveFolderIfEmptyAt(int dirFd, const std::string& name);

// The same for the folder at `path` (its folders resolve normally).
bool RemoveFolderIfEmpty(const std::string& path);

}  // namespace platform
