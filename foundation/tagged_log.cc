/*
 * Turns a printf-style call into one finished line and picks where it goes. The public calls only
 * pack their variable arguments for write, which either hands them unformatted to the application
 * hook or asks the lookup for a logger, formats, trims and passes the text on. Finished text
 * travels as the argument of a "%s" format, so percent signs in it are not read as conversions.
 */
#include "foundation/tagged_log.h"

#include <cstdarg>
#include <string>

#include "foundation/application_log_hook.h"
#include "foundation/text_format.h"

namespace quil {
namespace {

// A line under the logger's own component: the tag as the extra of WARN and above.
void WriteUntaggedLine(AbstractLogger* logger, Log_Level level, const char* tag, const std::string& text) {
  switch (level) {
    case QUIL_LOG_TRACE:
      logger->trace("%s", text.c_str());
      break;
    case QUIL_LOG_DEBUG:
      logger->debug("%s", text.c_str());
      break;
    case QUIL_LOG_INFO:
      logger->info("%s", text.c_str());
      break;
    case QUIL_LOG_WARN:
      logger->warn(tag, "%s", text.c_str());
      break;
    case QUIL_LOG_ERROR:
      logger->error(tag, "%s", text.c_str());
      break;
    // Takes QUIL_LOG_FATAL and also any number outside the named levels, since callers pass the
    // level as a plain int.
    default:
      logger->fatal(tag, "%s", text.c_str());
      break;
  }
}

}  // namespace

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

void TaggedLog::write(int level, const char* code, const char* format, va_list args) const {
  if (!lookup_) {
    // Reading a va_list uses it up, so this route returns and the formatting below never sees the
    // same arguments.
    QUILUtils::LogToApplicationV(level, tag_, code, format, args);
    return;
  }
  AbstractLogger* logger = lookup_();
  if (logger == nullptr) return;
  std::string text = QUILUtils::FormatV(format, args);
  // With a limit of 8, a text of 8 bytes or more is cut to 7 and one of 7 passes whole. Testing
  // for 0 first also keeps the subtraction from wrapping.
  if (textLimit_ > 0 && text.size() >= textLimit_) text.resize(textLimit_ - 1);
  if (tagAsExtra_) {
    WriteUntaggedLine(logger, static_cast<Log_Level>(level), tag_, text);
  } else {
    WriteTaggedLine(logger, static_cast<Log_Level>(level), tag_, code, text);
  }
}

void TaggedLog::operator()(int level, const char* format, ...) const {
  va_list args;
  va_start(args, format);
  write(level, nullptr, format, args);
  va_end(args);
}

void TaggedLog::coded(int level, const char* code, const char* format, ...) const {
  va_list args;
  va_start(args, format);
  write(level, code, format, args);
  va_end(args);
}

}  // namespace quil
