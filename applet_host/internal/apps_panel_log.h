// The apps-panel host's log lines: tag "AppsPanelInterface".
#pragma once

#include "applet_host/internal/host_log.h"

namespace apps_panel_log {

inline constexpr char kTag[] = "AppsPanelInterface";
using host_log::kLevelDebug;
using host_log::kLevelError;
using host_log::kLevelInfo;
using host_log::kLevelTrace;
using host_log::kLevelWarn;
inline const host_log::TaggedLog Log{kTag};

}  // namespace apps_panel_log
