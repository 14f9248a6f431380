/*
 * Prepends one error to a list the caller owns: adding B with code 5 to "A:3" gives "B:5,A:3".
 */
#include "foundation/error_utils.h"

namespace QUILUtils {
namespace ErrorUtils {

void AddComponentError(const std::string& component, int code, std::string& errorList) {
  std::string entry = component + ":" + std::to_string(code);
  if (!errorList.empty()) entry += "," + errorList;
  errorList = std::move(entry);
}

}  // namespace ErrorUtils
}  // namespace QUILUtils
