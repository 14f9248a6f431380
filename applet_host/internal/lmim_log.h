// The applet host's message manager's log lines: tag "LMIMMessageManager".
#pragma once

#include "applet_host/internal/host_log.h"

namespace lmim_log {

inline constexpr char kTag[] = "LMIMMessageManager";
using host_log::kLevelDebug;
using host_log::kLevelError;
using host_log::kLevelInfo;
using host_log::kLevelTrace;
using host_log::kLevelWarn;
inline const host_log::TaggedLog Log{kTag};

}  // namespace lmim_log
