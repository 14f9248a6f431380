/*
 * Sends each message to at most one destination and defines the two exported pointers that take
 * part in the choice. LogMessage only packs its variable arguments; LogMessageV makes the
 * selection, drops a null format and replaces a null class name with an empty one.
 */
#include "foundation/log_route.h"

#include "foundation/text_format.h"

#include <cstdio>
#include <string>

QuilUtilsLogMessageFn quilUtilsLogMessageFnPtr = nullptr;
quil::AbstractLogger* quilUtilsLogger = nullptr;

namespace quil {

const char* LogLevelName(int level) {
  switch (level) {
    case QUIL_LOG_TRACE: return "TRACE";
    case QUIL_LOG_DEBUG: return "DEBUG";
    case QUIL_LOG_INFO: return "INFO";
    case QUIL_LOG_WARN: return "WARN";
    case QUIL_LOG_ERROR: return "ERROR";
    case QUIL_LOG_FATAL: return "FATAL";
    case QUIL_LOG_NONE: return "NONE";
    default: return "ALL";
  }
}

}  // namespace quil

namespace QUILUtils {

void LogMessageV(void* logger, quil::Log_Level level, const char* className, const char* format, va_list args) {
  if (format == nullptr) return;
  const char* name = className ? className : "";
  if (logger != nullptr) {
    // The cast from void* is correct only if the caller passed the address of the AbstractLogger
    // itself, not of a derived object with a different base address.
    static_cast<quil::AbstractLogger*>(logger)->logit(level, "", name, format, args);
    return;
  }
  if (quilUtilsLogMessageFnPtr != nullptr) {
    // Formatted first and passed through "%s", so percent signs in the finished text aren't read
    // as conversions.
    std::string text = FormatV(format, args);
    quilUtilsLogMessageFnPtr(level, "QUILUtils", name, "", "", "%s", text.c_str());
    return;
  }
  if (quilUtilsLogger != nullptr) quilUtilsLogger->logit(level, "", name, format, args);
}

void LogMessage(void* logger, quil::Log_Level level, const char* className, const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogMessageV(logger, level, className, format, args);
  va_end(args);
}

}  // namespace QUILUtils
