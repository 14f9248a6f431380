// The GDK and EGL halves of the Linux hardware sources (library platform_desktop). EGL and a display of our own are opened per call and closed
// before it returns, serialised by one lock. When the process already has a GDK display (the interactive run), its
// monitors are read on the main loop, which owns it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/hardware_sources.h"  // DisplayInfo, RendererInfo

namespace platform::internal {

struct DisplayQueryLimits {
  // How long a worker thread waits for the main loop to answer; none when it does not.
  std::chrono::milliseconds mainLoopWait{5000};
};

// The monitors of the display, when one can be opened; none otherwise.
std::vector<DisplayInfo> ListGdkDisplays(const DisplayQueryLimits& limits = {});

// The desktop OpenGL renderer of an EGL context (surfaceless when possible), when one can be made.
std::optional<RendererInfo> QueryEglRenderer();

}  // namespace platform::internal
