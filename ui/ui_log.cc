/*
 * Formats a printf-style message and passes it to the registered context's logger, or drops it
 * unformatted when there is none.
 */
#include "ui/ui_log.h"

#include <cstdarg>
#include <string>

#include "app/app_log.h"
#include "app/application_context_interface.h"
#include "foundation/text_format.h"

namespace ui {

void UiLog(quil::Log_Level level, const char* tag, const char* format, ...) {
  ApplicationContextInterface* context = getRegisteredApplicationContext();
  quil::AbstractLogger* logger = context != nullptr ? context->getLogger() : nullptr;
  if (logger == nullptr) return;
  va_list args;
  va_start(args, format);
  const std::string text = QUILUtils::FormatV(format, args);
  va_end(args);
  // The text goes in as an argument, so a percent sign in it is not formatted again.
  appLog(logger, level, tag, "", "%s", text.c_str());
}

}  // namespace ui
