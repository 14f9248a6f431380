// The console user: the person at the graphical session, for whom user folders resolve and as whom the elevated
// process launches programs.
//
// Linux model, in this order: the active session of seat0 (systemd-logind); the caller of the elevation tool
// (pkexec's caller uid) when the process was started through it; the real user id of the process when it is not
// root; otherwise there is no console user. The user's entry (name, ids, home) comes from the user database.
//
// Thread rules: GetConsoleUser may be called from any thread. The service is replaced (tests) before other
// threads use it; the replacement is not owned.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace platform {

struct ConsoleUser {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string home;  // from the user database, never $HOME
};

class ConsoleUserService {
 public:
  virtual ~ConsoleUserService() = default;
  virtual std::optional<ConsoleUser> Current() = 0;
};

// The console user now, or nullopt when there is none.
std::optional<ConsoleUser> GetConsoleUser();

// The service behind GetConsoleUser; nullptr restores the Linux one.
void SetConsoleUserServiceForTesting(ConsoleUserService* service);

}  // namespace platform
