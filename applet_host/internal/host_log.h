// The applet host's log lines: through the application log hook, domain "ZEPHB", under the tag of the part that
// writes them (`Log(level, format, ...)` on a quil::TaggedLog made with the tag alone).
//
// Thread rules: any thread.
#pragma once

#include "foundation/tagged_log.h"

namespace host_log {

inline constexpr int kLevelTrace = 10;
inline constexpr int kLevelDebug = 20;
inline constexpr int kLevelInfo = 30;
inline constexpr int kLevelWarn = 40;
inline constexpr int kLevelError = 50;

using TaggedLog = quil::TaggedLog;

}  // namespace host_log
