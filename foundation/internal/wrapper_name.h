// The unique part of a JavaScript wrapper function's name: a new GUID without braces and dashes (32 hex digits).
#pragma once

#include <string>

namespace QUILUtils::JSUtils::internal {

std::string NewWrapperSuffix();

}  // namespace QUILUtils::JSUtils::internal
