// Where an application with a given bundle identifier is installed. Stateless; any thread may call it.
#pragma once

#include <string>

namespace QUILUtils {
namespace AppUtils {

// False for an empty identifier, when no such application is found, or when the one found lies in a trash folder.
bool getApplicationForBundle(const std::string& bundleIdentifier, std::string& applicationPath);

}  // namespace AppUtils
}  // namespace QUILUtils
