// quil::LibraryRouteLogger: the library route of foundation code (foundation/log_route.h: the exported hook, else
// the exported logger, else nowhere) as a logger, so that a foundation component that logs through the route keeps
// one log door: `const quil::TaggedLog log{kTag, quil::LibraryRoute};`. A tagged line reaches the route as
// LogMessage(nullptr, level, tag, ...) would send it.
//
// Thread rules: any thread; the route's exports are set before other threads log. Ownership: one instance for the
// process, never destroyed.
#pragma once

#include "foundation/forwarding_logger.h"

namespace quil {

class LibraryRouteLogger : public ForwardingLogger {
 protected:
  void write(const LogCall& call, const char* format, va_list args) override;
};

// The process's library route logger.
AbstractLogger* LibraryRoute();

}  // namespace quil
