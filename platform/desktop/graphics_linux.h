// The GDK and EGL halves of the Linux hardware sources (library platform_desktop). EGL and a display of our own are opened per call and closed
// before it returns, serialised by one lock. When the process already has a GDK display (the interactive run), its
// monitors are read on the main loop, which owns it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/hardware_sources.h"  // DisplayInfo, RendererInfo

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace platform::internal {

// While it lives, what this thread allocates is not reported by LeakSanitizer (sanitizer builds; elsewhere it does
// nothing). It spans the calls that load Mesa's GL driver (opening a display, initialising EGL): the driver keeps
// one-time state it never frees and is unloaded when the connection closes, so the block is reported with no
// trace of its owner, and no frame a suppression could name (the driver is gone, and it keeps no frame pointers).
class DriverAllocationsScope {
 public:
  DriverAllocationsScope() {
#if defined(__SANITIZE_ADDRESS__)
    __lsan_disable();
#endif
  }
  ~DriverAllocationsScope() {
#if defined(__SANITIZE_ADDRESS__)
    __lsan_enable();
#endif
  }
  DriverAllocationsScope(const DriverAllocationsScope&) = delete;
  DriverAllocationsScope& operator=(const DriverAllocationsScope&) = delete;
};

struct DisplayQueryLimits {
  // How long a worker thread waits for the main loop to answer; none when it does not.
  std::chrono::milliseconds mainLoopWait{5000};
};

// The monitors of the display, when one can be opened; none otherwise.
std::vector<DisplayInfo> ListGdkDisplays(const DisplayQueryLimits& limits = {});

// The desktop OpenGL renderer of an EGL context (surfaceless when possible), when one can be made.
std::optional<RendererInfo> QueryEglRenderer();

}  // namespace platform::internal
