/*
 * Finds the OpenGL renderer and version strings by building a throwaway EGL context, asking it,
 * and tearing everything down before returning. The query takes the process-wide graphics lock,
 * opens a display, picks a configuration, makes a context current and only then reads the strings,
 * since GL answers only with a current context. A failure along the way yields nullopt, and the
 * display holder cleans up whatever exists by then.
 */
#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <cctype>
#include <cstdlib>
#include <mutex>

#include "platform/desktop/graphics_linux.h"

namespace platform::internal {

std::mutex& GraphicsLock();

namespace {

constexpr unsigned kGlVendorRenderer = 0x1F01;  // GL_RENDERER
constexpr unsigned kGlVersion = 0x1F02;         // GL_VERSION
using GetStringFn = const unsigned char* (*)(unsigned);

// Terminates the EGL display when the holder goes (contexts and surfaces go with it).
struct EglDisplay {
  EGLDisplay display = EGL_NO_DISPLAY;
  // The context is released first: eglTerminate only marks a context for deletion while it is
  // still current on a thread.
  ~EglDisplay() {
    if (display != EGL_NO_DISPLAY) {
      eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
      eglTerminate(display);
    }
  }
};

EGLDisplay OpenDisplay() {
  // Declared at the top so that both attempts to initialise a display, and each return, fall
  // inside it.
  const DriverAllocationsScope driverLoad;
  // Surfaceless first: it needs no window system, so it works on servers and under any display server.
  auto getPlatformDisplay =
      reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
  if (getPlatformDisplay != nullptr) {
    EGLDisplay display = getPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    // A display that is found but fails to initialise falls through to the default display instead
    // of ending the query.
    if (display != EGL_NO_DISPLAY && eglInitialize(display, nullptr, nullptr)) return display;
  }
  EGLDisplay display = eglGetDisplay(EGL_DEFAULT_DISPLAY);
  if (display != EGL_NO_DISPLAY && eglInitialize(display, nullptr, nullptr)) return display;
  return EGL_NO_DISPLAY;
}

std::string GlString(GetStringFn getString, unsigned name) {
  const unsigned char* text = getString(name);
  return text != nullptr ? reinterpret_cast<const char*>(text) : "";
}

}  // namespace

std::optional<RendererInfo> QueryEglRenderer() {
  std::lock_guard<std::mutex> guard(GraphicsLock());
  // Declared after the guard, so it is destroyed first: the display is terminated while the lock
  // is still held.
  EglDisplay egl;
  egl.display = OpenDisplay();
  if (egl.display == EGL_NO_DISPLAY || !eglBindAPI(EGL_OPENGL_API)) return std::nullopt;
  const EGLint configAttributes[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT,
                                     EGL_NONE};
  EGLConfig config = nullptr;
  EGLint found = 0;
  // eglChooseConfig can succeed with zero matches, so the count is checked too.
  bool haveConfig = eglChooseConfig(egl.display, configAttributes, &config, 1, &found) && found > 0;
  if (!haveConfig) {
    // Surfaceless displays may offer configurations without pbuffers; a context without a surface suffices.
    const EGLint anyAttributes[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT, EGL_NONE};
    haveConfig = eglChooseConfig(egl.display, anyAttributes, &config, 1, &found) && found > 0;
  }
  // With no matching configuration at all, a context without one is tried; a driver that does not
  // support this returns EGL_NO_CONTEXT and the query ends.
  EGLContext context = eglCreateContext(egl.display, haveConfig ? config : EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT,
                                        nullptr);
  if (context == EGL_NO_CONTEXT) return std::nullopt;
  EGLSurface surface = EGL_NO_SURFACE;
  if (haveConfig) {
    const EGLint pbufferAttributes[] = {EGL_WIDTH, 1, EGL_HEIGHT, 1, EGL_NONE};
    // If this fails, surface is EGL_NO_SURFACE again and the next call tries to make the context
    // current without a surface.
    surface = eglCreatePbufferSurface(egl.display, config, pbufferAttributes);
  }
  if (!eglMakeCurrent(egl.display, surface, surface, context)) return std::nullopt;
  auto getString = reinterpret_cast<GetStringFn>(eglGetProcAddress("glGetString"));
  if (getString == nullptr) return std::nullopt;
  RendererInfo info{GlString(getString, kGlVendorRenderer), GlString(getString, kGlVersion)};
  // GlString turns a null answer into an empty string, so an empty version means GL gave no
  // answer. An empty renderer name alone does not discard the result.
  if (info.version.empty()) return std::nullopt;
  return info;
}

}  // namespace platform::internal
