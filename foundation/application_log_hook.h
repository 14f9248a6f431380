// The application's log hook: the one process-wide pointer through which code below the application core (the
// preferences wrapper, the applet host) writes into the application's log. It is null until the application core
// installs its hook; while it is null such messages go nowhere and nothing else changes.
//
// A call passes the level (10 TRACE … 50 ERROR), the log domain ("ZEPHB"), the tag (the class name), an empty
// text, a code (empty or an error word), the format and its arguments.
//
// Thread rules: any thread may log; the hook is installed once, before other threads log (the pointer is atomic).
#pragma once

#include <cstdarg>

using ApplicationLogHookFn = int (*)(int level, const char* domain, const char* tag, const char* empty,
                                     const char* code, const char* format, ...);

namespace QUILUtils {

// The log domain that application code passes to the hook.
inline constexpr char kApplicationLogDomain[] = "ZEPHB";

// The installed hook, or null.
ApplicationLogHookFn ApplicationLogHook();
// Installs a hook (the application core at start-up, tests); null removes it.
void SetApplicationLogHook(ApplicationLogHookFn hook);
// Formats the message and hands it to the installed hook under `tag` (no code); nothing when no hook is installed.
void LogToApplication(int level, const char* tag, const char* format, ...) __attribute__((format(printf, 3, 4)));
void LogToApplicationV(int level, const char* tag, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));
// The same with a code (null: none), the hook's code argument.
void LogToApplicationV(int level, const char* tag, const char* code, const char* format, va_list args)
    __attribute__((format(printf, 4, 0)));

}  // namespace QUILUtils
