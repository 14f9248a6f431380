/*
 * Answers the hardware summary's questions from /proc, sysfs, statvfs and the installed desktop
 * graphics. GetHardwareSources picks the test replacement or the Linux object; the latter reads a
 * whole /proc file and hands its text to parsers that touch no files themselves. The shared state
 * is two atomic pointers, one to the replacement and one to the desktop half, and neither object
 * is owned, so both must outlive their use. No answers are kept here: a repeated question reads
 * its source again.
 */
#include <dirent.h>
#include <sys/statvfs.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/file_bytes.h"
#include "platform/hardware_sources.h"
#include "platform/well_known_folders.h"

namespace platform {
namespace {

constexpr char kCpuInfoPath[] = "/proc/cpuinfo";
constexpr char kMemInfoPath[] = "/proc/meminfo";
constexpr char kDrmFolder[] = "/sys/class/drm";

std::optional<std::string> ReadText(const std::string& path) {
  std::string text;
  if (!ReadFileBytes(path, text)) return std::nullopt;
  return text;
}

// The keys in /proc/cpuinfo are padded with tabs before the colon, so "model name\t" has to become
// "model name" before it is compared.
std::string Trim(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return "";
  size_t end = text.find_last_not_of(" \t\r");
  return text.substr(begin, end - begin + 1);
}

// The dedicated video memory of the first DRM card that reports it (amdgpu and similar drivers), as "<n> MB".
std::string VideoMemoryText() {
  DIR* dir = opendir(kDrmFolder);
  if (dir == nullptr) return "";
  std::set<std::string> cards;
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    // Connectors sit in the same folder as the cards: "card0" is kept, while "card0-HDMI-A-1" is
    // dropped for its hyphen.
    if (name.rfind("card", 0) == 0 && name.find('-') == std::string::npos) cards.insert(name);
  }
  closedir(dir);
  for (const std::string& card : cards) {
    std::optional<std::string> bytes = ReadText(std::string(kDrmFolder) + "/" + card + "/device/mem_info_vram_total");
    if (!bytes) continue;
    // Parsing stops at the newline. Text without a number gives 0, and the next card is tried.
    unsigned long long total = std::strtoull(bytes->c_str(), nullptr, 10);
    // Decimal megabytes, rounded down: 8589934592 bytes become "8589 MB".
    if (total > 0) return std::to_string(total / 1000000ULL) + " MB";
  }
  return "";
}

std::string VolumesFolder() {
  std::string folder;
  // When the folder is unknown the empty path makes opendir fail, and VolumeNames then lists the
  // start-up volume alone.
  return GetFolder(Folder::kVolumes, folder) ? folder : std::string();
}

// Joins the name unchecked; VolumeFreeBytes rejects names that would leave the folder before it
// calls this.
std::string VolumePath(const std::string& name) {
  if (name == kStartupVolumeName) return "/";
  return VolumesFolder() + "/" + name;
}

// How macOS counts a screen's resolution: dots per inch per device pixel of a point.
constexpr int kPointsPerInch = 72;

std::atomic<DesktopGraphics*> desktopGraphics{nullptr};

class LinuxHardwareSources : public HardwareSources {
 public:
  ProcessorInfo Processor() override {
    std::optional<std::string> text = ReadText(kCpuInfoPath);
    return text ? ParseCpuInfo(*text) : ProcessorInfo{};
  }

  std::optional<uint64_t> PhysicalMemoryBytes() override {
    std::optional<std::string> text = ReadText(kMemInfoPath);
    return text ? ParseMemTotal(*text) : std::nullopt;
  }

  std::vector<std::string> VolumeNames() override {
    // The start-up volume comes first whatever the folder holds; the set puts the others in name
    // order.
    std::vector<std::string> names{kStartupVolumeName};
    if (DIR* dir = opendir(VolumesFolder().c_str())) {
      std::set<std::string> sorted;
      while (dirent* entry = readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
          sorted.insert(entry->d_name);
        }
      }
      closedir(dir);
      names.insert(names.end(), sorted.begin(), sorted.end());
    }
    return names;
  }

  std::optional<uint64_t> VolumeFreeBytes(const std::string& name) override {
    struct statvfs status {};
    bool entryName = name != "." && name != ".." && name.find('/') == std::string::npos;
    // The start-up volume's name is itself a slash, so it is let through separately from the
    // entry-name test.
    if (name.empty() || (name != kStartupVolumeName && !entryName)) return std::nullopt;
    if (statvfs(VolumePath(name).c_str(), &status) != 0) return std::nullopt;
    // f_bavail counts blocks of f_frsize bytes, so 1000 blocks of 4096 give 4096000. Widening
    // first keeps the product in 64 bits.
    return static_cast<uint64_t>(status.f_bavail) * status.f_frsize;
  }

  std::optional<std::string> StartupVolumeName() override {
    struct statvfs status {};
    // The call only proves that "/" can be queried; the name returned is a constant.
    if (statvfs("/", &status) != 0) return std::nullopt;
    return std::string(kStartupVolumeName);
  }

  std::optional<std::vector<GraphicsDevice>> GraphicsDevices() override {
    std::optional<RendererInfo> renderer = Renderer();
    std::vector<DisplayInfo> displays = Displays();
    // Either half is enough for a device: a renderer alone gives one without displays, and
    // displays alone give one with an empty model name. All displays go to that single device.
    if (!renderer && displays.empty()) return std::nullopt;
    GraphicsDevice device;
    if (renderer) device.modelName = renderer->renderer;
    device.videoMemoryText = VideoMemoryText();
    device.displays = std::move(displays);
    return std::vector<GraphicsDevice>{device};
  }

  std::optional<int> OpenGLMajorVersion() override {
    std::optional<RendererInfo> renderer = Renderer();
    if (!renderer) return std::nullopt;
    return MajorVersionOf(renderer->version);
  }

  std::vector<DisplayInfo> Displays() override {
    DesktopGraphics* graphics = desktopGraphics.load();
    return graphics != nullptr ? graphics->Displays() : std::vector<DisplayInfo>{};
  }

 private:
  static std::optional<RendererInfo> Renderer() {
    // Loaded into a local so that the test and the call use the same pointer.
    DesktopGraphics* graphics = desktopGraphics.load();
    return graphics != nullptr ? graphics->Renderer() : std::nullopt;
  }
};

std::atomic<HardwareSources*> overrideSources{nullptr};

}  // namespace

ProcessorInfo ParseCpuInfo(const std::string& text) {
  ProcessorInfo info;
  // Hardware threads of one core share a pair and count once: 2 sockets of 4 cores with 2 threads
  // each make 16 processor entries but 8 pairs. Core ids repeat between sockets, hence the
  // physical id in the pair.
  std::set<std::pair<std::string, std::string>> cores;  // (physical id, core id)
  std::string physicalId;
  int processors = 0;
  bool firstFrequency = true;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = Trim(line.substr(0, colon));
    std::string value = Trim(line.substr(colon + 1));
    if (key == "processor") {
      ++processors;
      // A new processor block must not inherit the previous block's socket. This also means that
      // "physical id" has to come before "core id" within a block, as the kernel writes them.
      physicalId.clear();
    } else if (key == "model name" && info.brand.empty()) {
      info.brand = value;
    } else if (key == "physical id") {
      physicalId = value;
    } else if (key == "core id") {
      cores.emplace(physicalId, value);
    } else if (key == "cpu MHz" && firstFrequency) {
      // Cleared even when the value turns out unusable, so later processors' frequencies are not
      // consulted.
      firstFrequency = false;
      double mhz = std::strtod(value.c_str(), nullptr);
      // The cast truncates, so the half rounds to the nearest hertz: "2400.000" gives 2400000000.
      if (mhz > 0) info.frequencyHz = static_cast<uint64_t>(mhz * 1e6 + 0.5);
    }
  }
  // Without topology lines (some virtual machines and other architectures) every processor counts as a core.
  if (!cores.empty()) {
    info.physicalCores = static_cast<int>(cores.size());
  } else if (processors > 0) {
    info.physicalCores = processors;
  }
  return info;
}

std::optional<uint64_t> ParseMemTotal(const std::string& meminfo) {
  std::istringstream lines(meminfo);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("MemTotal:", 0) != 0) continue;
    char* end = nullptr;
    // Skips the 9 characters of "MemTotal:". The kernel's "kB" here means 1024 bytes, so a value
    // of 16384 becomes 16777216.
    unsigned long long kib = std::strtoull(line.c_str() + 9, &end, 10);
    // No digits were read, which would otherwise pass for a size of 0.
    if (end == line.c_str() + 9) return std::nullopt;
    return static_cast<uint64_t>(kib) * 1024;
  }
  return std::nullopt;
}

std::optional<int> MajorVersionOf(const std::string& glVersion) {
  size_t start = 0;
  // "OpenGL ES 3.2 Mesa" style texts carry a prefix before the number.
  while (start < glVersion.size() && !std::isdigit(static_cast<unsigned char>(glVersion[start]))) ++start;
  if (start == glVersion.size()) return std::nullopt;
  // Stops at the first character that is not a digit, so "OpenGL ES 3.2 Mesa" gives 3.
  return std::atoi(glVersion.c_str() + start);
}

float MainDisplayDpiRatio() {
  // Stays in force when no display is marked as main, which makes the ratio 72 / 72 = 1.
  int dotsPerInch = kPointsPerInch;
  for (const DisplayInfo& display : GetHardwareSources().Displays()) {
    if (display.isMain) {
      // A scale factor of 2 gives 144 dots per inch, and so a ratio of 2.
      dotsPerInch = display.scaleFactor * kPointsPerInch;
      break;
    }
  }
  return static_cast<float>(dotsPerInch) / kPointsPerInch;
}

void SetDesktopGraphics(DesktopGraphics* graphics) { desktopGraphics.store(graphics); }

HardwareSources& GetHardwareSources() {
  // Made on the first call and kept until the process exits, so callers may hold on to the
  // reference.
  static LinuxHardwareSources linuxSources;
  HardwareSources* sources = overrideSources.load();
  return sources != nullptr ? *sources : linuxSources;
}

void SetHardwareSourcesForTesting(HardwareSources* sources) { overrideSources.store(sources); }

}  // namespace platform
