// Where the hardware summary's facts come from: the processor (/proc/cpuinfo), the memory size (/proc/meminfo),
// the volumes and their free space (statvfs), the displays (GDK, when a display exists) and the graphics renderer
// (an EGL context, when one can be made). The displays and the renderer come from the desktop graphics, which live
// in a library of their own (platform_desktop, platform/desktop/desktop_graphics.h) so that code linking the
// platform layer alone pulls in no desktop libraries; the process installs them at start. Without them there are
// no displays and no renderer.
//
// The values keep the shapes the summary code expects of the macOS system profiler (resolution texts such as
// "1920 x 1080 @ 60 Hz", video-memory texts such as "1536 MB"), so that the parsing stays with the summary.
//
// Thread rules: the Linux sources may be called from any thread. EGL work and displays of their own are serialised
// inside; when the process has a GDK display (the interactive run), its monitors are read on the main loop, which
// a worker thread waits for up to a limit (then it sees no displays). The sources are replaced (tests) before other
// threads use them; a replacement is not owned.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct ProcessorInfo {
  std::string brand;               // "model name"; empty when unknown
  std::optional<int> physicalCores;
  std::optional<uint64_t> frequencyHz;
};

struct DisplayInfo {
  std::string resolutionText;  // "<width> x <height> @ <refresh> Hz"; empty when the display reports none
  bool isMain = false;
  int scaleFactor = 1;         // device pixels per logical pixel
};

struct GraphicsDevice {
  std::string modelName;        // the renderer's name; empty when unknown
  std::string videoMemoryText;  // "<n> MB" or as the device reports it; empty when unknown
  std::vector<DisplayInfo> displays;
};

class HardwareSources {
 public:
  virtual ~HardwareSources() = default;
  virtual ProcessorInfo Processor() = 0;
  // Physical memory in bytes; nullopt when it cannot be read.
  virtual std::optional<uint64_t> PhysicalMemoryBytes() = 0;
  // The names of the volumes: the start-up volume and the entries of the volumes folder.
  virtual std::vector<std::string> VolumeNames() = 0;
  // Free space of a named volume (bytes available to users); nullopt when its attributes cannot be read.
  virtual std::optional<uint64_t> VolumeFreeBytes(const std::string& name) = 0;
  // The name of the volume that holds "/"; nullopt on error.
  virtual std::optional<std::string> StartupVolumeName() = 0;
  // The graphics devices with their displays; nullopt when no device can be found.
  virtual std::optional<std::vector<GraphicsDevice>> GraphicsDevices() = 0;
  // The highest major OpenGL version of the renderers; nullopt when no renderer can be queried.
  virtual std::optional<int> OpenGLMajorVersion() = 0;
  // The displays alone (none when no display exists).
  virtual std::vector<DisplayInfo> Displays() = 0;
};

HardwareSources& GetHardwareSources();

struct RendererInfo {
  std::string renderer;  // GL_RENDERER
  std::string version;   // GL_VERSION
};

// The desktop half of the Linux sources.
class DesktopGraphics {
 public:
  virtual ~DesktopGraphics() = default;
  // The monitors of the display, when one can be opened; none otherwise.
  virtual std::vector<DisplayInfo> Displays() = 0;
  // The desktop OpenGL renderer, when a context can be made.
  virtual std::optional<RendererInfo> Renderer() = 0;
};

// Installs the desktop half (not owned); nullptr removes it. Called before other threads read the sources.
void SetDesktopGraphics(DesktopGraphics* graphics);

// The main display's ratio of dots per inch to 72, as macOS counts a screen's resolution (72 dots per inch per
// device pixel of a point): its scale factor, 1 without a display.
float MainDisplayDpiRatio();

// Tests only: replaces the sources; nullptr restores the Linux ones.
void SetHardwareSourcesForTesting(HardwareSources* sources);

// The start-up volume's name in the volume list.
inline constexpr char kStartupVolumeName[] = "/";

// Parsers of the Linux sources, public for tests.
ProcessorInfo ParseCpuInfo(const std::string& text);
std::optional<uint64_t> ParseMemTotal(const std::string& meminfo);
// The leading major number of a GL_VERSION text ("4.5 (Compatibility Profile) Mesa" gives 4).
std::optional<int> MajorVersionOf(const std::string& glVersion);

}  // namespace platform
