#include <gdk/gdk.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/desktop/graphics_linux.h"

namespace platform::internal {

std::mutex& GraphicsLock() {
  static std::mutex lock;
  return lock;
}

namespace {

std::vector<DisplayInfo> ListMonitors(GdkDisplay* display) {
  std::vector<DisplayInfo> displays;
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
    int width = geometry.width * info.scaleFactor;
    int height = geometry.height * info.scaleFactor;
    if (width > 0 && height > 0) {
      info.resolutionText = std::to_string(width) + " x " + std::to_string(height);
      int refresh = gdk_monitor_get_refresh_rate(monitor);  // millihertz
      if (refresh > 0) info.resolutionText += " @ " + std::to_string((refresh + 500) / 1000) + " Hz";
    }
    // Without a primary monitor the first one is the main display.
    info.isMain = primary != nullptr ? monitor == primary : index == 0;
    displays.push_back(info);
  }
  return displays;
}

// One question handed to the main loop; shared so that a caller that stops waiting leaves it valid.
struct MainLoopQuery {
  std::mutex lock;
  std::condition_variable answered;
  bool done = false;
  std::vector<DisplayInfo> displays;
};

gboolean AnswerOnMainLoop(gpointer data) {
  std::unique_ptr<std::shared_ptr<MainLoopQuery>> query(static_cast<std::shared_ptr<MainLoopQuery>*>(data));
  std::vector<DisplayInfo> displays;
  if (GdkDisplay* display = gdk_display_get_default()) displays = ListMonitors(display);
  std::lock_guard<std::mutex> guard((*query)->lock);
  (*query)->displays = std::move(displays);
  (*query)->done = true;
  (*query)->answered.notify_all();
  return G_SOURCE_REMOVE;
}

}  // namespace

std::vector<DisplayInfo> ListGdkDisplays(const DisplayQueryLimits& limits) {
  // The application's display belongs to its main loop: ask there (inline on the main thread).
  if (gdk_display_get_default() != nullptr) {
    // GTK lives on the process's main thread.
    if (gettid() == getpid()) return ListMonitors(gdk_display_get_default());
    auto query = std::make_shared<MainLoopQuery>();
    // Always queued (never run here, as an invoke on an unowned context would be).
    g_idle_add_full(G_PRIORITY_DEFAULT, AnswerOnMainLoop, new std::shared_ptr<MainLoopQuery>(query), nullptr);
    std::unique_lock<std::mutex> guard(query->lock);
    query->answered.wait_for(guard, limits.mainLoopWait, [&] { return query->done; });
    return query->displays;
  }
  // No display in this process yet: a connection of our own, closed again.
  std::lock_guard<std::mutex> guard(GraphicsLock());
  GdkDisplay* display = nullptr;
  {
    const DriverAllocationsScope driverLoad;
    display = gdk_display_open(nullptr);
  }
  if (display == nullptr) return {};
  std::vector<DisplayInfo> displays = ListMonitors(display);
  gdk_display_close(display);
  return displays;
}

}  // namespace platform::internal
