/*
 * Passes each message to the shared logging core together with the logger's identifier and context
 * fields. Both write and logLine replace null text with empty strings before the core sees it, and
 * differ in whose sub-domain and component they send.
 */
#include "foundation/quil_logger.h"

#include "foundation/logging_core.h"

namespace quil {

Logger::Logger(const char* identifierText) : core(LoggingCore::getInstance()) {
  // Building a std::string from null is undefined, so a null argument leaves the field empty, here
  // and in the longer constructor.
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

void Logger::write(const LogCall& call, const char* format, va_list args) {
  if (format == nullptr) return;
  if (!call.tagged) {
    core->log(identifier.c_str(), call.level, sessionId.c_str(), domain.c_str(), subDomain.c_str(), component.c_str(),
              call.extra1 ? call.extra1 : "", call.extra2 ? call.extra2 : "", format, args, 0);
    return;
  }
  // A tagged call sends its tag in the component's place and leaves the second extra empty, even
  // if the call carries one.
  if (call.tag == nullptr || call.extra1 == nullptr) return;
  core->log(identifier.c_str(), call.level, sessionId.c_str(), domain.c_str(), subDomain.c_str(), call.tag,
            call.extra1, "", format, args, 0);
}

void Logger::logLine(Log_Level level, const char* lineSubDomain, const char* lineComponent, const char* extra1,
                     const char* extra2, const char* format, va_list args) {
  if (format == nullptr) return;
  // A null sub-domain or component is sent as empty text; the logger's own value is not used
  // instead.
  core->log(identifier.c_str(), level, sessionId.c_str(), domain.c_str(), lineSubDomain ? lineSubDomain : "",
            lineComponent ? lineComponent : "", extra1 ? extra1 : "", extra2 ? extra2 : "", format, args, 0);
}

}  // namespace quil
