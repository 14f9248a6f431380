// A run's own folder in a folder that others can write (the temporary folder), and the removal of those that runs
// which ended without removing them (killed ones) left behind.
//
// Linux model: a run folder is made exclusively, mode 0700, and holds one empty file, kRunFolderLockName, that the
// run keeps open with an exclusive flock for as long as it lives; the kernel lets the lock go however the process
// ends. A folder counts as left by an ended run only when all of this holds, checked on descriptors: its name is one
// the caller accepts, it is a folder (no link) of this process's effective user that neither group nor others may
// write, it holds the lock file (a regular file of the same owner, no link), and nobody holds the lock. Its contents
// are then removed through its descriptor (descriptor_walk.h), the emptied folder last. A folder being made, whose
// lock file is not there yet, and every folder of another user or program are left alone.
//
// Thread rules: no shared state; any thread. Ownership: the caller owns the lock's descriptor; closing it (or the
// process's end) lets the lock go.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/unique_fd.h"

namespace platform {

// The lock file inside every run folder.
inline constexpr char kRunFolderLockName[] = ".run.lock";

// Makes the folder `name` in `dirFd` (0700, the umask not applied; fails with EEXIST when the name is taken) with
// its lock file, locked. The lock's descriptor, which the run keeps open for its life; an invalid one with errno
// set when a step failed, and then nothing is left behind.
UniqueFd CreateRunFolderAt(int dirFd, const std::string& name);

// Removes the run folders in `folder` whose names `acceptName` accepts and whose runs have ended (see above); the
// names of the folders removed. A folder that cannot be emptied stays, and its name is not answered.
std::vector<std::string> RemoveEndedRunFolders(const std::string& folder,
                                               const std::function<bool(const std::string& name)>& acceptName);

}  // namespace platform
