// The applet host's log lines: through the application log hook, domain "ZEPHB", tag "LMIMMessageManager", with an
// optional code ("2" for the core's failures).
//
// Thread rules: any thread.
#pragma once

#include "foundation/application_log_hook.h"

namespace lmim_log {

inline constexpr char kTag[] = "LMIMMessageManager";
inline constexpr int kLevelTrace = 10;
inline constexpr int kLevelDebug = 20;
inline constexpr int kLevelInfo = 30;
inline constexpr int kLevelWarn = 40;
inline constexpr int kLevelError = 50;

template <typename... Args>
void Log(int level, const char* format, Args... args) {
  if (ApplicationLogHookFn hook = QUILUtils::ApplicationLogHook()) {
    hook(level, QUILUtils::kApplicationLogDomain, kTag, "", "", format, args...);
  }
}

}  // namespace lmim_log
