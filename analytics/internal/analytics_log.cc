/*
 * Formats a printf-style message once and passes the finished text to the quil logger method for
 * its level; without a logger it returns before it reads any argument.
 */
#include "analytics/internal/analytics_log.h"

#include "foundation/text_format.h"

#include <cstdarg>
#include <cstdio>
#include <string>

namespace AnalyticsFramework {
namespace internal {

void Log(void* logger, quil::Log_Level level, const char* context, const char* format, ...) {
  if (logger == nullptr) return;
  va_list args;
  va_start(args, format);
  const std::string text = QUILUtils::FormatV(format, args);
  va_end(args);
  auto* target = static_cast<quil::AbstractLogger*>(logger);
  switch (level) {
    case quil::QUIL_LOG_DEBUG:
      // Passed through "%s", so a percent sign in the finished text is not read as a format again.
      target->debug("%s", text.c_str());
      break;
    case quil::QUIL_LOG_INFO:
      target->info("%s", text.c_str());
      break;
    case quil::QUIL_LOG_WARN:
      target->warn(context, "%s", text.c_str());
      break;
    default:
      target->error(context, "%s", text.c_str());
      break;
  }
}

}  // namespace internal
}  // namespace AnalyticsFramework
