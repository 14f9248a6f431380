/*
 * Takes a fresh UUID from libuuid, prints it in upper case and copies the characters that aren't
 * dashes.
 */
#include "foundation/internal/wrapper_name.h"

#include <uuid/uuid.h>

namespace QUILUtils::JSUtils::internal {

std::string NewWrapperSuffix() {
  uuid_t id;
  uuid_generate(id);
  char text[37];
  uuid_unparse_upper(id, text);
  std::string suffix;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c != '-') suffix += *c;
  }
  return suffix;
}

}  // namespace QUILUtils::JSUtils::internal
