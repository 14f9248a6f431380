// Entries of the user database (name, ids, home), looked up without switching the effective user id.
//
// Thread rules: any thread (reentrant lookups). No state.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace platform {

// One user's entry. The console user (platform/console_user.h) is one of these.
struct ConsoleUser {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string home;  // from the user database, never $HOME
};

std::optional<ConsoleUser> LookUpUserById(uid_t uid);
std::optional<ConsoleUser> LookUpUserByName(const std::string& name);

}  // namespace platform
