// The GDK and EGL halves of the Linux hardware sources. EGL and a display of our own are opened per call and closed
// before it returns, serialised by one lock. When the process already has a GDK display (the interactive run), its
// monitors are read on the main loop, which owns it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/hardware_sources.h"

namespace platform::internal {

struct DisplayQueryLimits {
  // How long a worker thread waits for the main loop to answer; none when it does not.
  std::chrono::milliseconds mainLoopWait{5000};
};

// The monitors of the display, when one can be opened; none otherwise.
std::vector<DisplayInfo> ListGdkDisplays(const DisplayQueryLimits& limits = {});

struct RendererInfo {
  std::string renderer;  // GL_RENDERER
  std::string version;   // GL_VERSION
};
// The desktop OpenGL renderer of an EGL context (surfaceless when possible), when one can be made.
std::optional<RendererInfo> QueryEglRenderer();

// The leading major number of a GL_VERSION text ("4.5 (Compatibility Profile) Mesa" gives 4).
std::optional<int> MajorVersionOf(const std::string& glVersion);

}  // namespace platform::internal
