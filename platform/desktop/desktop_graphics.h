// The desktop half of the hardware sources: displays read through GDK and the graphics renderer of an EGL context
// (platform/hardware_sources.h). Library platform_desktop; only the processes that report displays link it, so
// that the platform layer alone pulls in no desktop libraries.
//
// Thread rules: install once at start, before other threads read the hardware sources. The installed graphics
// live until the process ends.
#pragma once

namespace platform {

// Makes GetHardwareSources() report the desktop's displays and renderer. Calling it again changes nothing.
void InstallDesktopGraphics();

}  // namespace platform
