// The elevated process working in another user's folders with that user's rights only.
//
// UserIdentityGuard gives the calling thread the file-system identity of a user for its lifetime: the file-system
// user and group ids (setfsuid, setfsgid) and the user's supplementary groups, all of which belong to one thread
// on Linux (the raw system calls are used, so no other thread changes). While switched, the kernel drops the
// thread's file capabilities: a planted link or a swapped folder reaches only what the user could reach, and what
// the thread creates belongs to the user. The destructor restores the thread's previous identity on every exit
// path. Guards nest on one thread. A thread started while a guard is switched inherits the user's identity.
//
// No switch is made when the process is not elevated (it already acts as itself) or the user is root; ok() then
// stays true. ok() is false only when a switch was needed and could not be made; the thread's identity is then
// unchanged and callers must not do the work.
//
// Thread rules: a guard lives on the stack of the thread it switches; it is neither copied nor moved.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/console_user.h"

namespace platform {

// True when the process runs with root's effective user id.
bool IsElevated();

// The effective and real user ids a set-user-id start left apart.
struct EffectiveUserReset {
  uid_t effective;
  uid_t real;
};
// When the effective user id is neither root nor the real user id, makes it the real one (the process then acts
// as the user who started it); the ids before, or nullopt when nothing needed changing.
std::optional<EffectiveUserReset> ResetForeignEffectiveUser();

// A user's file-system identity as a guard switches to it: the ids and the supplementary groups, looked up once
// (the group database may be slow to ask) for guards made often.
struct FileSystemIdentity {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};
FileSystemIdentity FileSystemIdentityOf(const ConsoleUser& user);

class UserIdentityGuard {
 public:
  // Switches to `user`; nullopt makes no switch.
  explicit UserIdentityGuard(const std::optional<ConsoleUser>& user);
  // The same with the identity looked up before; null makes no switch.
  explicit UserIdentityGuard(const FileSystemIdentity* identity);
  ~UserIdentityGuard();
  UserIdentityGuard(const UserIdentityGuard&) = delete;
  UserIdentityGuard& operator=(const UserIdentityGuard&) = delete;

  bool ok() const { return ok_; }
  bool switched() const { return switched_; }
  // The file-system user id in force before the guard (restored at its end).
  uid_t savedFsUid() const { return savedUid_; }

 private:
  void Switch(const FileSystemIdentity& identity);

  bool ok_ = true;
  bool switched_ = false;
  uid_t savedUid_ = 0;
  gid_t savedGid_ = 0;
  std::vector<gid_t> savedGroups_;
};

// The user whose rights apply to work at `path` when the process is elevated: the owner of the shallowest folder
// on the path (the path itself included, as far as it exists) that root does not own, since that user can change
// everything below it. nullopt when root owns every level (root then works with its own rights) or when the
// process is not elevated.
std::optional<ConsoleUser> ActingUserForPath(const std::string& path);

// The user whose rights apply to a path that came from outside (a command line) when the process is elevated: the
// user who can change it (ActingUserForPath); for a path that root alone can change, the user the process serves
// (the console user), so that root's own files are never deleted or written for whoever named them. nullopt when
// the process is not elevated, or when root alone can change the path and the process serves nobody but root.
std::optional<ConsoleUser> ActingUserForNamedPath(const std::string& path);

// The calling thread's file-system user id (tests and checks).
uid_t CurrentThreadFsUid();

// Whether the calling thread acts with the process's own rights: its file-system user is the effective user (no
// UserIdentityGuard switch in force).
bool ThreadActsAsItself();

}  // namespace platform
