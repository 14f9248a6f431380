/*
 * Turns a printf-style message into text and hands it to the tagged line writer, returning before
 * any formatting when there is no logger.
 */
#include "app/app_log.h"

#include <cstdarg>
#include <string>

#include "foundation/tagged_log.h"
#include "foundation/text_format.h"

void appLog(quil::AbstractLogger* logger, quil::Log_Level level, const char* tag, const char* code,
            const char* format, ...) {
  if (logger == nullptr) return;
  va_list args;
  va_start(args, format);
  const std::string text = QUILUtils::FormatV(format, args);
  va_end(args);
  quil::WriteTaggedLine(logger, level, tag, code, text);
}
