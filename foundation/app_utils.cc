/*
 * Looks up a bundle's path through the platform layer and turns down one in the trash.
 */
#include "foundation/app_utils.h"

#include <optional>

#include "platform/application_folders.h"

namespace QUILUtils {
namespace AppUtils {

bool getApplicationForBundle(const std::string& bundleIdentifier, std::string& applicationPath) {
  if (bundleIdentifier.empty()) return false;
  std::optional<std::string> path = platform::FindApplicationBundle(bundleIdentifier);
  if (!path || platform::IsInTrashFolder(*path)) return false;
  // Written only on success; otherwise the caller's string keeps its old value.
  applicationPath = *path;
  return true;
}

}  // namespace AppUtils
}  // namespace QUILUtils
