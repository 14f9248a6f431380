#include "app/app_log.h"

#include "foundation/text_format.h"

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

void appLog(quil::AbstractLogger* logger, quil::Log_Level level, const char* tag, const char* code,
            const char* format, ...) {
  if (logger == nullptr) return;
  va_list args;
  va_start(args, format);
  const std::string text = QUILUtils::FormatV(format, args);
  va_end(args);
  const char* extra = code != nullptr ? code : "";
  switch (level) {
    case quil::QUIL_LOG_TRACE: logger->logTrace(tag, "%s", text.c_str()); break;
    case quil::QUIL_LOG_DEBUG: logger->logDebug(tag, "%s", text.c_str()); break;
    case quil::QUIL_LOG_INFO: logger->logInfo(tag, "%s", text.c_str()); break;
    case quil::QUIL_LOG_WARN: logger->logWarn(tag, extra, "%s", text.c_str()); break;
    case quil::QUIL_LOG_ERROR: logger->logError(tag, extra, "%s", text.c_str()); break;
    default: logger->logFatal(tag, extra, "%s", text.c_str()); break;
  }
}
