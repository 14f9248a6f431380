// Opening a folder for a store root and users share (the preferences database): the path is walked one component
// at a time from "/" (or the current folder), and a link is followed only where it lies in a folder that only root
// can change (a system layout such as /home -> var/home). A link a user could have planted (in the user's home,
// in /tmp) fails the walk with ELOOP, and ".." fails it too, so nothing is reached through them.
//
// Thread rules: no state; any thread (with the calling thread's file-system identity).
// Errors: an invalid descriptor with errno of the failing step.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/unique_fd.h"

namespace platform {

// Opens `folder` as above. With `create`, missing folders are made with `mode` and given to the owner of the
// folder they are made in (when that is not the process's effective user).
UniqueFd OpenFolderByTrustedLinks(const std::string& folder, bool create, mode_t mode);

}  // namespace platform
