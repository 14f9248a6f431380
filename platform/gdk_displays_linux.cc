/*
 * Lists the monitors over a display connection that is opened and closed within one call, with the
 * graphics lock held throughout. Only plain values leave the function, and with no display to open
 * the list is empty.
 */
#include <gdk/gdk.h>

#include <mutex>

#include "platform/internal/graphics_linux.h"

namespace platform::internal {

std::mutex& GraphicsLock() {
  static std::mutex lock;
  return lock;
}

std::vector<DisplayInfo> ListGdkDisplays() {
  std::lock_guard<std::mutex> guard(GraphicsLock());
  std::vector<DisplayInfo> displays;
  // A connection of our own: the application's default display belongs to its main loop.
  GdkDisplay* display = gdk_display_open(nullptr);
  if (display == nullptr) return displays;
  int count = gdk_display_get_n_monitors(display);
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  for (int index = 0; index < count; ++index) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, index);
    if (monitor == nullptr) continue;
    DisplayInfo info;
    GdkRectangle geometry{};
    gdk_monitor_get_geometry(monitor, &geometry);
    info.scaleFactor = gdk_monitor_get_scale_factor(monitor);
    if (info.scaleFactor < 1) info.scaleFactor = 1;
    // GDK gives the geometry in logical pixels, so 1920 x 1080 at scale 2 is written as "3840 x
    // 2160".
    int width = geometry.width * info.scaleFactor;
    int height = geometry.height * info.scaleFactor;
    if (width > 0 && height > 0) {
      info.resolutionText = std::to_string(width) + " x " + std::to_string(height);
      int refresh = gdk_monitor_get_refresh_rate(monitor);  // millihertz
      // Adding 500 rounds to the nearest hertz: 59940 gives 60440 / 1000 = 60, where plain
      // division would give 59.
      if (refresh > 0) info.resolutionText += " @ " + std::to_string((refresh + 500) / 1000) + " Hz";
    }
    // Without a primary monitor the first one is the main display.
    info.isMain = primary != nullptr ? monitor == primary : index == 0;
    displays.push_back(info);
  }
  gdk_display_close(display);
  return displays;
}

}  // namespace platform::internal
