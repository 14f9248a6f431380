/*
 * Finds out whose rights should apply to a path and lends them to the calling thread.
 * ActingUserForPath and ActingUserForNamedPath choose the user, FileSystemIdentityOf adds the
 * groups, and UserIdentityGuard makes the switch and undoes it. The guard saves the old ids and
 * groups before changing them, and its destructor acts only if Switch completed.
 */
#include "platform/user_identity.h"

#include <grp.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/user_database.h"

namespace platform {
namespace {

// glibc's setgroups changes every thread of the process; the system calls below change the calling thread only.
long ThreadSetGroups(const std::vector<gid_t>& groups) {
  return syscall(SYS_setgroups, groups.size(), groups.empty() ? nullptr : groups.data());
}

bool ThreadGetGroups(std::vector<gid_t>& groups) {
  // With size 0 the kernel changes nothing and returns the number of groups, which sizes the
  // buffer for the second call.
  long count = syscall(SYS_getgroups, 0, nullptr);
  if (count < 0) return false;
  groups.resize(static_cast<size_t>(count));
  count = syscall(SYS_getgroups, groups.size(), groups.data());
  if (count < 0) return false;
  groups.resize(static_cast<size_t>(count));
  return true;
}

// setfsuid/setfsgid report no error; a call with an invalid id answers the current one without a change.
uid_t ThreadFsUid() { return static_cast<uid_t>(syscall(SYS_setfsuid, static_cast<uid_t>(-1))); }
gid_t ThreadFsGid() { return static_cast<gid_t>(syscall(SYS_setfsgid, static_cast<gid_t>(-1))); }

// A user without a name, or whose list cannot be fetched in four attempts, gets just the primary
// group.
std::vector<gid_t> GroupsOf(const ConsoleUser& user) {
  std::vector<gid_t> groups;
  if (!user.name.empty()) {
    int count = 32;
    for (int attempt = 0; attempt < 4; ++attempt) {
      groups.resize(static_cast<size_t>(count));
      int n = count;
      if (getgrouplist(user.name.c_str(), user.gid, groups.data(), &n) >= 0) {
        groups.resize(static_cast<size_t>(n));
        return groups;
      }
      // On a short buffer getgrouplist stores the needed count in n. With 40 groups the first
      // attempt offers 32 and fails, n becomes 40, and the second attempt fits.
      count = n > count ? n : count * 2;
    }
  }
  return {user.gid};
}

}  // namespace

// Stays true while a guard is switched, since setfsuid leaves the effective user id alone.
bool IsElevated() { return geteuid() == 0; }

std::optional<EffectiveUserReset> ResetForeignEffectiveUser() {
  const uid_t effective = geteuid();
  const uid_t real = getuid();
  if (effective == 0 || effective == real) return std::nullopt;
  if (seteuid(real) != 0) return std::nullopt;
  return EffectiveUserReset{effective, real};
}

uid_t CurrentThreadFsUid() { return ThreadFsUid(); }

bool ThreadActsAsItself() { return ThreadFsUid() == geteuid(); }

std::optional<ConsoleUser> ActingUserForPath(const std::string& path) {
  if (!IsElevated() || path.empty() || path[0] != '/') return std::nullopt;
  size_t end = 0;
  while (end != std::string::npos) {
    // "/home/ann/x" is tested as "/home", "/home/ann" and then whole, when find returns npos. The
    // first level not owned by root decides.
    end = path.find('/', end + 1);
    const std::string prefix = path.substr(0, end);
    if (prefix.empty()) continue;
    struct stat status{};
    // lstat judges a link by its own owner, not its target's. A level that cannot be queried ends
    // the search, with root owning what was seen above it.
    if (lstat(prefix.c_str(), &status) != 0) break;
    if (status.st_uid != 0) {
      if (std::optional<ConsoleUser> owner = LookUpUserById(status.st_uid)) return owner;
      // An owner without an entry in the user database still gets no more than that id's rights.
      return ConsoleUser{"", status.st_uid, status.st_gid, ""};
    }
  }
  return std::nullopt;
}

std::optional<ConsoleUser> ActingUserForNamedPath(const std::string& path) {
  if (!IsElevated()) return std::nullopt;
  if (std::optional<ConsoleUser> owner = ActingUserForPath(path)) return owner;
  std::optional<ConsoleUser> served = GetConsoleUser();
  if (served && served->uid != 0) return served;
  return std::nullopt;
}

FileSystemIdentity FileSystemIdentityOf(const ConsoleUser& user) { return {user.uid, user.gid, GroupsOf(user)}; }

UserIdentityGuard::UserIdentityGuard(const std::optional<ConsoleUser>& user) {
  savedUid_ = ThreadFsUid();
  // A thread that already has this user's file-system id is left as it is, so a nested guard for
  // the same user restores nothing.
  if (!user || user->uid == 0 || !IsElevated() || user->uid == savedUid_) return;
  Switch(FileSystemIdentityOf(*user));
}

UserIdentityGuard::UserIdentityGuard(const FileSystemIdentity* identity) {
  savedUid_ = ThreadFsUid();
  if (!identity || identity->uid == 0 || !IsElevated() || identity->uid == savedUid_) return;
  Switch(*identity);
}

void UserIdentityGuard::Switch(const FileSystemIdentity& identity) {
  savedGid_ = ThreadFsGid();
  if (!ThreadGetGroups(savedGroups_)) {
    ok_ = false;
    return;
  }
  if (ThreadSetGroups(identity.groups) != 0) {
    ok_ = false;
    return;
  }
  syscall(SYS_setfsgid, identity.gid);
  syscall(SYS_setfsuid, identity.uid);
  // The two calls above report no failure, so reading the ids back is the way to learn whether
  // they took effect.
  if (ThreadFsUid() != identity.uid || ThreadFsGid() != identity.gid) {
    // Undoes a partial switch here, because the destructor does nothing while switched_ is false.
    syscall(SYS_setfsuid, savedUid_);
    syscall(SYS_setfsgid, savedGid_);
    ThreadSetGroups(savedGroups_);
    ok_ = false;
    return;
  }
  switched_ = true;
}

UserIdentityGuard::~UserIdentityGuard() {
  if (!switched_) return;
  // The user id first: it gives back the capabilities that setting the groups needs.
  syscall(SYS_setfsuid, savedUid_);
  syscall(SYS_setfsgid, savedGid_);
  ThreadSetGroups(savedGroups_);
}

}  // namespace platform
