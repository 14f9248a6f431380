// The applet host's log lines: through the application log hook, domain "ZEPHB", under the tag of the part that
// writes them (`Log(level, format, ...)` on a TaggedLog).
//
// Thread rules: any thread.
#pragma once

#include "foundation/application_log_hook.h"

namespace host_log {

inline constexpr int kLevelTrace = 10;
inline constexpr int kLevelDebug = 20;
inline constexpr int kLevelInfo = 30;
inline constexpr int kLevelWarn = 40;
inline constexpr int kLevelError = 50;

struct TaggedLog {
  const char* tag;

  template <typename... Args>
  void operator()(int level, const char* format, Args... args) const {
    if (ApplicationLogHookFn hook = QUILUtils::ApplicationLogHook()) {
      hook(level, QUILUtils::kApplicationLogDomain, tag, "", "", format, args...);
    }
  }
};

}  // namespace host_log
