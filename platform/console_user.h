// The console user: the person at the graphical session, for whom user folders resolve and as whom the elevated
// process launches programs.
//
// Linux model, in this order: the active session of seat0 (systemd-logind); the caller of the elevation tool
// (pkexec's caller uid) when the process was started through it; the real user id of the process when it is not
// root; otherwise there is no console user. A root process started for a user (through the elevation tool, or by
// the privileged helper, which names the uid it authorised the same way) serves that user, so for it the caller
// comes first: another user's session that is active on the seat meanwhile is not its user. The user's entry
// (name, ids, home) comes from the user database.
//
// Thread rules: GetConsoleUser may be called from any thread. The service is replaced (tests) before other
// threads use it; the replacement is not owned.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "platform/user_database.h"

namespace platform {

class ConsoleUserService {
 public:
  virtual ~ConsoleUserService() = default;
  virtual std::optional<ConsoleUser> Current() = 0;
};

// The console user now, or nullopt when there is none.
std::optional<ConsoleUser> GetConsoleUser();

// The user for whom user folders resolve: the console user, else the process's own effective user.
std::optional<ConsoleUser> FolderUser();

// Whom a program started for the person at the console runs as: the console user; with no console user but a
// display (root's own session, a development run as root), the process's own user, who is the one at that display;
// nobody (nullopt) otherwise.
std::optional<ConsoleUser> UserToLaunchFor();

// True when the process has a display to show windows on: an X or Wayland display named in its environment.
bool HasDisplay();

// The user whose data a per-user store belongs to: the process's own user when it is not root, else the console
// user, else root. A root process and the user's own process thus agree on the user.
std::optional<ConsoleUser> ProcessOrConsoleUser();

// The user who asked the elevation tool to start this process (pkexec's caller uid), when it was started so.
std::optional<uid_t> ElevationToolCaller();
// The environment entry ("NAME=value") that names `uid` as the elevation tool's caller to a program root starts,
// so that the program finds the same console user as one started through the tool.
std::string ElevationToolCallerEntry(uid_t uid);

// The service behind GetConsoleUser; nullptr restores the Linux one.
void SetConsoleUserServiceForTesting(ConsoleUserService* service);

// Tests only: whether HasDisplay answers that there is a display (nullopt: the environment decides again).
void SetDisplayForTesting(std::optional<bool> present);

// Tests only: the user of seat0's active session as the Linux service sees it (nullopt: no such session), in
// place of logind's answer; ResetActiveSeatUserForTesting gives logind back.
void SetActiveSeatUserForTesting(std::optional<uid_t> uid);
void ResetActiveSeatUserForTesting();

}  // namespace platform
