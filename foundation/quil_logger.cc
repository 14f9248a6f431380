#include "foundation/quil_logger.h"

#include "foundation/logging_core.h"

namespace quil {

Logger::Logger(const char* identifierText) : core(LoggingCore::getInstance()) {
  if (identifierText) identifier = identifierText;
}

Logger::Logger(const char* identifierText, const char* sessionIdText, const char* domainText,
               const char* subDomainText, const char* componentText)
    : Logger(identifierText) {
  if (sessionIdText) sessionId = sessionIdText;
  if (domainText) domain = domainText;
  if (subDomainText) subDomain = subDomainText;
  if (componentText) component = componentText;
}

bool Logger::setSubDomain(const char* value) {
  if (value == nullptr) return false;
  subDomain = value;
  return true;
}

bool Logger::setComponent(const char* value) {
  if (value == nullptr) return false;
  component = value;
  return true;
}

// The component-field operations all end in the virtual logit.
#define QUIL_FORWARD_TO_LOGIT(level, extra1, extra2) \
  if (format == nullptr) return;                     \
  va_list args;                                      \
  va_start(args, format);                            \
  logit(level, extra1, extra2, format, args);        \
  va_end(args)

void Logger::trace(const char* format, ...) { QUIL_FORWARD_TO_LOGIT(QUIL_LOG_TRACE, "", ""); }
void Logger::debug(const char* format, ...) { QUIL_FORWARD_TO_LOGIT(QUIL_LOG_DEBUG, "", ""); }
void Logger::info(const char* format, ...) { QUIL_FORWARD_TO_LOGIT(QUIL_LOG_INFO, "", ""); }
void Logger::warn(const char* extra, const char* format, ...) { QUIL_FORWARD_TO_LOGIT(QUIL_LOG_WARN, extra, ""); }
void Logger::error(const char* extra, const char* format, ...) { QUIL_FORWARD_TO_LOGIT(QUIL_LOG_ERROR, extra, ""); }
void Logger::fatal(const char* extra, const char* format, ...) { QUIL_FORWARD_TO_LOGIT(QUIL_LOG_FATAL, extra, ""); }
void Logger::log(Log_Level level, const char* extra1, const char* extra2, const char* format, ...) {
  QUIL_FORWARD_TO_LOGIT(level, extra1, extra2);
}

#undef QUIL_FORWARD_TO_LOGIT

void Logger::logit(Log_Level level, const char* extra1, const char* extra2, const char* format, va_list args) {
  if (format == nullptr) return;
  core->log(identifier.c_str(), level, sessionId.c_str(), domain.c_str(), subDomain.c_str(), component.c_str(),
            extra1 ? extra1 : "", extra2 ? extra2 : "", format, args, 0);
}

void Logger::logLine(Log_Level level, const char* lineSubDomain, const char* lineComponent, const char* extra1,
                     const char* extra2, const char* format, va_list args) {
  if (format == nullptr) return;
  core->log(identifier.c_str(), level, sessionId.c_str(), domain.c_str(), lineSubDomain ? lineSubDomain : "",
            lineComponent ? lineComponent : "", extra1 ? extra1 : "", extra2 ? extra2 : "", format, args, 0);
}

void Logger::logTagged(Log_Level level, const char* tag, const char* extra, const char* format, va_list args) {
  core->log(identifier.c_str(), level, sessionId.c_str(), domain.c_str(), subDomain.c_str(), tag, extra, "", format,
            args, 0);
}

// The tag operations call the core directly; a null tag (or extra) writes nothing.
#define QUIL_FORWARD_TAGGED(level, extra)             \
  if (format == nullptr || tag == nullptr) return;    \
  va_list args;                                       \
  va_start(args, format);                             \
  logTagged(level, tag, extra, format, args);         \
  va_end(args)

void Logger::logTrace(const char* tag, const char* format, ...) { QUIL_FORWARD_TAGGED(QUIL_LOG_TRACE, ""); }
void Logger::logDebug(const char* tag, const char* format, ...) { QUIL_FORWARD_TAGGED(QUIL_LOG_DEBUG, ""); }
void Logger::logInfo(const char* tag, const char* format, ...) { QUIL_FORWARD_TAGGED(QUIL_LOG_INFO, ""); }
void Logger::logWarn(const char* tag, const char* extra, const char* format, ...) {
  if (extra == nullptr) return;
  QUIL_FORWARD_TAGGED(QUIL_LOG_WARN, extra);
}
void Logger::logError(const char* tag, const char* extra, const char* format, ...) {
  if (extra == nullptr) return;
  QUIL_FORWARD_TAGGED(QUIL_LOG_ERROR, extra);
}
void Logger::logFatal(const char* tag, const char* extra, const char* format, ...) {
  if (extra == nullptr) return;
  QUIL_FORWARD_TAGGED(QUIL_LOG_FATAL, extra);
}

#undef QUIL_FORWARD_TAGGED

}  // namespace quil
