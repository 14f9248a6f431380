// How the framework logs: through the quil logger handed to init (debug, info, warn, error; warn and error with a
// context text), or nowhere when none was given.
#pragma once

#include "foundation/log_route.h"

namespace AnalyticsFramework {
namespace internal {

void Log(void* logger, quil::Log_Level level, const char* context, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

}  // namespace internal
}  // namespace AnalyticsFramework
