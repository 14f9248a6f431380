/*
 * Takes the guard's lock before switching identity; members are destroyed in reverse order, so the
 * identity guard ends before the lock is released.
 */
#include "foundation/switch_to_login_user.h"

namespace QUILUtils {

SwitchToLoginUser::SwitchToLoginUser() : SwitchToLoginUser(platform::GetConsoleUser()) {}

SwitchToLoginUser::SwitchToLoginUser(const std::optional<platform::ConsoleUser>& user)
    : held_(lock_), identity_(user) {
  if (identity_.switched()) savedUid_ = identity_.savedFsUid();
}

SwitchToLoginUser::~SwitchToLoginUser() = default;

}  // namespace QUILUtils
