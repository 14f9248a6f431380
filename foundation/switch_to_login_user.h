// Scope guard that makes the calling thread act as the console user while it works in the user's folders.
//
// On Linux the effective user id is process-wide, so the guard switches the thread's file-system identity instead
// (platform/user_identity.h): setfsuid, setfsgid and the user's supplementary groups, for this thread only. Inside
// the guard the elevated process reaches only what the console user could reach, and what it creates belongs to
// the user. The switch is made when the process is elevated and a console user other than root exists; savedUid
// holds the file-system user id to restore, all ones when no switch was made.
//
// Thread rules: any thread; the guard lives on the stack of the thread it switches. Each guard has its own
// recursive lock ("SwitchToLoginUserCriticalSection"), held from construction to destruction, so guards on
// different threads do not exclude one another; guards nest on one thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

#include "platform/console_user.h"
#include "platform/user_identity.h"

namespace QUILUtils {

class SwitchToLoginUser {
 public:
  static constexpr uint32_t kNoSwitch = 0xFFFFFFFFu;
  static constexpr const char* kLockName = "SwitchToLoginUserCriticalSection";

  // Switches to the console user.
  SwitchToLoginUser();
  // Switches to `user` (nullopt: no switch); for work in a folder that belongs to another user than the console's.
  explicit SwitchToLoginUser(const std::optional<platform::ConsoleUser>& user);
  ~SwitchToLoginUser();
  SwitchToLoginUser(const SwitchToLoginUser&) = delete;
  SwitchToLoginUser& operator=(const SwitchToLoginUser&) = delete;

  // The file-system user id to restore; kNoSwitch when no switch was made.
  uint32_t savedUid() const { return savedUid_; }
  // False when a switch was needed and failed: the work must not be done with root's rights.
  bool ok() const { return identity_.ok(); }

 private:
  uint32_t savedUid_ = kNoSwitch;
  std::recursive_mutex lock_;
  std::unique_lock<std::recursive_mutex> held_;
  platform::UserIdentityGuard identity_;
};

}  // namespace QUILUtils
