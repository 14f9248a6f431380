// Entries of the user database (name, ids, home), looked up without switching the effective user id.
//
// Thread rules: any thread (reentrant lookups). No state.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "platform/console_user.h"

namespace platform {

std::optional<ConsoleUser> LookUpUserById(uid_t uid);
std::optional<ConsoleUser> LookUpUserByName(const std::string& name);

// The user for whom user folders resolve: the console user, else the process's own effective user.
std::optional<ConsoleUser> FolderUser();

// The user whose data a per-user store belongs to: the process's own user when it is not root, else the console
// user, else root. A root process and the user's own process thus agree on the user.
std::optional<ConsoleUser> ProcessOrConsoleUser();

}  // namespace platform
