/*
 * Holds the hook in one atomic pointer; the logging functions all end in the overload that takes a
 * code, which formats the text and calls the hook.
 */
#include "foundation/application_log_hook.h"

#include <atomic>
#include <cstdarg>
#include <string>

#include "foundation/text_format.h"

namespace QUILUtils {
namespace {

std::atomic<ApplicationLogHookFn> g_hook{nullptr};

}  // namespace

ApplicationLogHookFn ApplicationLogHook() { return g_hook.load(); }

void SetApplicationLogHook(ApplicationLogHookFn hook) { g_hook.store(hook); }

void LogToApplicationV(int level, const char* tag, const char* code, const char* format, va_list args) {
  // Loaded once, so removing the hook after the test cannot lead to a null call.
  ApplicationLogHookFn hook = g_hook.load();
  if (hook == nullptr) return;
  const std::string text = FormatV(format, args);
  // Passed through "%s" so that a percent sign in the finished text is not read as a format again.
  hook(level, kApplicationLogDomain, tag, "", code != nullptr ? code : "", "%s", text.c_str());
}

void LogToApplicationV(int level, const char* tag, const char* format, va_list args) {
  LogToApplicationV(level, tag, nullptr, format, args);
}

void LogToApplication(int level, const char* tag, const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogToApplicationV(level, tag, format, args);
  va_end(args);
}

}  // namespace QUILUtils
