// The running list of component errors reported at the end of an installation. Stateless; any thread may call it
// on a list of its own.
#pragma once

#include <string>

namespace QUILUtils {
namespace ErrorUtils {

// Puts "component:code" in front of the list ("," between entries), so the newest entry comes first.
void AddComponentError(const std::string& component, int code, std::string& errorList);

}  // namespace ErrorUtils
}  // namespace QUILUtils
