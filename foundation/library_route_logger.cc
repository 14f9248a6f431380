/*
 * Forwards a call's level, tag and arguments with a null logger, which makes LogMessageV choose
 * the library route.
 */
#include "foundation/library_route_logger.h"

namespace quil {

void LibraryRouteLogger::write(const LogCall& call, const char* format, va_list args) {
  QUILUtils::LogMessageV(nullptr, call.level, call.tag, format, args);
}

AbstractLogger* LibraryRoute() {
  static LibraryRouteLogger* const logger = new LibraryRouteLogger();
  return logger;
}

}  // namespace quil
