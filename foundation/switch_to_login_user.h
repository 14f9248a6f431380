// Scope guard around a lookup of a console user's folder.
//
// On Linux the guard does not switch the effective user id: the switch is process-wide and would race with every
// other thread of the elevated process. User folders are resolved from the console user's entry in the user
// database instead, and what the elevated process creates for the user is given to the user afterwards. The
// guard keeps its place and its lock so that lookups stay serialised as callers expect; savedUid stays all ones.
//
// Thread rules: any thread. The lock ("SwitchToLoginUserCriticalSection") is one recursive lock shared by all
// guards of the process, held from construction to destruction; guards may nest on one thread.
#pragma once

#include <cstdint>
#include <mutex>

namespace QUILUtils {

class SwitchToLoginUser {
 public:
  static constexpr uint32_t kNoSwitch = 0xFFFFFFFFu;
  static constexpr const char* kLockName = "SwitchToLoginUserCriticalSection";

  SwitchToLoginUser();
  ~SwitchToLoginUser();
  SwitchToLoginUser(const SwitchToLoginUser&) = delete;
  SwitchToLoginUser& operator=(const SwitchToLoginUser&) = delete;

  // The effective user id to restore; kNoSwitch when no switch was made (always, on Linux).
  uint32_t savedUid() const { return savedUid_; }

 private:
  uint32_t savedUid_ = kNoSwitch;
  std::unique_lock<std::recursive_mutex> lock_;
};

}  // namespace QUILUtils
