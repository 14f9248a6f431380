// The GDK and EGL halves of the Linux hardware sources. Each call opens its own connection and closes it before
// returning; calls are serialised by one lock of the implementation.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/hardware_sources.h"

namespace platform::internal {

// The monitors of the display, when one can be opened; none otherwise.
std::vector<DisplayInfo> ListGdkDisplays();

struct RendererInfo {
  std::string renderer;  // GL_RENDERER
  std::string version;   // GL_VERSION
};
// The desktop OpenGL renderer of an EGL context (surfaceless when possible), when one can be made.
std::optional<RendererInfo> QueryEglRenderer();

// The leading major number of a GL_VERSION text ("4.5 (Compatibility Profile) Mesa" gives 4).
std::optional<int> MajorVersionOf(const std::string& glVersion);

}  // namespace platform::internal
