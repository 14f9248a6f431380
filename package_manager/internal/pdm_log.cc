/*
 * Turns printf-style log calls into finished text and hands it to the application's logger. Each
 * public function only packs its arguments and names a kind; one shared writer does the formatting
 * and picks the logger method. The logger is looked up again for every message, so a replaced
 * logger takes effect with the next one.
 */
#include "package_manager/internal/pdm_log.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "download_engine/logger_bridge.h"
#include "foundation/text_format.h"

namespace morva::PackageDownloadManager::internal {
quil::AbstractLogger* CurrentLogger() { return LoggerBridge::GetInstance()->getLoggerPtr(); }

namespace {

enum class Kind { kWarn, kError, kDebug, kInfo, kTrace };

void Write(Kind kind, const char* tag, const char* format, va_list args) {
  quil::AbstractLogger* logger = CurrentLogger();
  // Without a logger the message is dropped before any formatting is done.
  if (logger == nullptr) return;
  const std::string text = QUILUtils::FormatV(format, args);
  switch (kind) {
    case Kind::kWarn:
      // The finished text goes through "%s" because it may itself hold percent signs, such as
      // "50%", which must not be read as a format again.
      logger->warn(tag, "%s", text.c_str());
      break;
    case Kind::kError:
      logger->error(tag, "%s", text.c_str());
      break;
    case Kind::kDebug:
      logger->debug("%s", text.c_str());
      break;
    case Kind::kInfo:
      logger->info("%s", text.c_str());
      break;
    case Kind::kTrace:
      logger->trace("%s", text.c_str());
      break;
  }
}

}  // namespace

void LogWarn(const char* tag, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Write(Kind::kWarn, tag, format, args);
  va_end(args);
}

void LogError(const char* tag, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Write(Kind::kError, tag, format, args);
  va_end(args);
}

void LogInfo(const char* format, ...) {
  va_list args;
  va_start(args, format);
  // The tag is only a placeholder: the info, debug and trace branches never pass it on.
  Write(Kind::kInfo, "", format, args);
  va_end(args);
}

void LogTrace(const char* format, ...) {
  va_list args;
  va_start(args, format);
  Write(Kind::kTrace, "", format, args);
  va_end(args);
}

void LogDebug(const char* format, ...) {
  va_list args;
  va_start(args, format);
  Write(Kind::kDebug, "", format, args);
  va_end(args);
}

}  // namespace morva::PackageDownloadManager::internal
