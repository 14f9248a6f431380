// Handing a file or folder that this process made to the console user.
//
// Linux model: the path is opened without following links and without blocking (platform/safe_open.h,
// platform/descriptor_walk.h) and checked with fstat to be of the expected type and still owned by the calling
// thread's file-system user (the process's own user outside a UserIdentityGuard) before its mode and owner are
// changed through the descriptor, so a link or another user's file swapped in at the path is never changed.
//
// Thread rules: any thread; no state.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "platform/console_user.h"

namespace platform {

enum class HandOverKind { kFile, kFolder };

// Sets the mode and, when a user is given, the owner and group to that user's. False when the path is a link, of
// another type or owner, or when a change fails.
bool HandOverToUser(const std::string& path, HandOverKind kind, mode_t mode, const std::optional<ConsoleUser>& user);

// The same for the entry `name` of `dirFd`.
bool HandOverToUserAt(int dirFd, const std::string& name, HandOverKind kind, mode_t mode,
                      const std::optional<ConsoleUser>& user);

}  // namespace platform
