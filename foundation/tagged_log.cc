#include "foundation/tagged_log.h"

#include <cstdarg>
#include <string>

#include "foundation/application_log_hook.h"
#include "foundation/text_format.h"

namespace quil {

void WriteTaggedLine(AbstractLogger* logger, Log_Level level, const char* tag, const char* code,
                     const std::string& text) {
  if (logger == nullptr) return;
  const char* extra = code != nullptr ? code : "";
  switch (level) {
    case QUIL_LOG_TRACE: logger->logTrace(tag, "%s", text.c_str()); break;
    case QUIL_LOG_DEBUG: logger->logDebug(tag, "%s", text.c_str()); break;
    case QUIL_LOG_INFO: logger->logInfo(tag, "%s", text.c_str()); break;
    case QUIL_LOG_WARN: logger->logWarn(tag, extra, "%s", text.c_str()); break;
    case QUIL_LOG_ERROR: logger->logError(tag, extra, "%s", text.c_str()); break;
    default: logger->logFatal(tag, extra, "%s", text.c_str()); break;
  }
}

void TaggedLog::operator()(int level, const char* format, ...) const {
  va_list args;
  va_start(args, format);
  if (!lookup_) {
    QUILUtils::LogToApplicationV(level, tag_, format, args);
  } else if (AbstractLogger* logger = lookup_()) {
    std::string text = QUILUtils::FormatV(format, args);
    if (textLimit_ > 0 && text.size() >= textLimit_) text.resize(textLimit_ - 1);
    WriteTaggedLine(logger, static_cast<Log_Level>(level), tag_, nullptr, text);
  }
  va_end(args);
}

}  // namespace quil
