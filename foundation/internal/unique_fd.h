// A file descriptor closed when its holder goes (the platform layer's).
#pragma once

#include "platform/unique_fd.h"

namespace QUILUtils::internal {

using UniqueFd = platform::UniqueFd;

}  // namespace QUILUtils::internal
