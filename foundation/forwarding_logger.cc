/*
 * Turns a logger's printf-style operations into calls of one sink, `write`. Each variadic method
 * opens its argument list, hands it on and closes it once the call returns, so the list lives just
 * as long as that call. The untagged methods go through the virtual `logit`, while the tagged ones
 * build their `LogCall` themselves and go straight to `write`. No state is kept here and no level
 * is filtered out.
 */
#include "foundation/forwarding_logger.h"

namespace quil {

// The untagged operations end in the virtual logit, the tagged ones in write.
#define FORWARD_UNTAGGED(level, extra1, extra2) \
  va_list args;                                 \
  va_start(args, format);                       \
  logit(level, extra1, extra2, format, args);   \
  va_end(args)

// Picks up `tag` and `format` by name from the method it expands in, so a method using it must
// name its parameters that way. It also declares `args`, hence one use per body.
#define FORWARD_TAGGED(level, extra)                  \
  va_list args;                                       \
  va_start(args, format);                             \
  write({level, true, tag, extra, ""}, format, args); \
  va_end(args)

void ForwardingLogger::trace(const char* format, ...) { FORWARD_UNTAGGED(QUIL_LOG_TRACE, "", ""); }
void ForwardingLogger::debug(const char* format, ...) { FORWARD_UNTAGGED(QUIL_LOG_DEBUG, "", ""); }
void ForwardingLogger::info(const char* format, ...) { FORWARD_UNTAGGED(QUIL_LOG_INFO, "", ""); }
void ForwardingLogger::warn(const char* extra, const char* format, ...) { FORWARD_UNTAGGED(QUIL_LOG_WARN, extra, ""); }
void ForwardingLogger::error(const char* extra, const char* format, ...) {
  FORWARD_UNTAGGED(QUIL_LOG_ERROR, extra, "");
}
void ForwardingLogger::fatal(const char* extra, const char* format, ...) {
  FORWARD_UNTAGGED(QUIL_LOG_FATAL, extra, "");
}
void ForwardingLogger::log(Log_Level level, const char* extra1, const char* extra2, const char* format, ...) {
  FORWARD_UNTAGGED(level, extra1, extra2);
}

// The list stays the caller's: it is neither restarted nor ended here, which leaves `va_end` to
// whoever called `va_start`.
void ForwardingLogger::logit(Log_Level level, const char* extra1, const char* extra2, const char* format,
                             va_list args) {
  write({level, false, nullptr, extra1, extra2}, format, args);
}

void ForwardingLogger::logTrace(const char* tag, const char* format, ...) { FORWARD_TAGGED(QUIL_LOG_TRACE, ""); }
void ForwardingLogger::logDebug(const char* tag, const char* format, ...) { FORWARD_TAGGED(QUIL_LOG_DEBUG, ""); }
void ForwardingLogger::logInfo(const char* tag, const char* format, ...) { FORWARD_TAGGED(QUIL_LOG_INFO, ""); }
void ForwardingLogger::logWarn(const char* tag, const char* extra, const char* format, ...) {
  FORWARD_TAGGED(QUIL_LOG_WARN, extra);
}
void ForwardingLogger::logError(const char* tag, const char* extra, const char* format, ...) {
  FORWARD_TAGGED(QUIL_LOG_ERROR, extra);
}
void ForwardingLogger::logFatal(const char* tag, const char* extra, const char* format, ...) {
  FORWARD_TAGGED(QUIL_LOG_FATAL, extra);
}

#undef FORWARD_UNTAGGED
#undef FORWARD_TAGGED

}  // namespace quil
