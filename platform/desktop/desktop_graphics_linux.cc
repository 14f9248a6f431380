/*
 * Joins the GDK monitor listing and the EGL renderer query into one graphics source for the
 * hardware sources.
 */
#include "platform/desktop/desktop_graphics.h"

#include "platform/desktop/graphics_linux.h"
#include "platform/hardware_sources.h"

namespace platform {
namespace {

class GdkEglGraphics : public DesktopGraphics {
 public:
  std::vector<DisplayInfo> Displays() override { return internal::ListGdkDisplays(); }
  std::optional<RendererInfo> Renderer() override { return internal::QueryEglRenderer(); }
};

}  // namespace

void InstallDesktopGraphics() {
  // Static because only its address is handed on.
  static GdkEglGraphics graphics;
  SetDesktopGraphics(&graphics);
}

}  // namespace platform
