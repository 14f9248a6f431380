#include "foundation/switch_to_login_user.h"

namespace QUILUtils {
namespace {

std::recursive_mutex& SwitchLock() {
  static std::recursive_mutex lock;
  return lock;
}

}  // namespace

SwitchToLoginUser::SwitchToLoginUser() : lock_(SwitchLock()) {}

SwitchToLoginUser::~SwitchToLoginUser() = default;

}  // namespace QUILUtils
