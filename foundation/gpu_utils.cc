/*
 * Shapes the platform's raw facts about graphics devices into flat maps of text. `GetGPUDetails`
 * asks for the OpenGL version first and the devices second, fills a record with a device's own
 * values, then overlays the resolution of each display and appends a copy. The memory and
 * resolution texts are parsed by small helpers, and a text that does not split into two parts
 * leaves its keys as they were. Memory is converted by factors of 1000, not 1024.
 */
#include "foundation/gpu_utils.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "foundation/string_utils.h"
#include "platform/hardware_sources.h"

namespace QUILUtils::HardwareUtils::GPUUtils {
namespace {

constexpr char kModelKey[] = "gpuModelName";
constexpr char kVideoMemoryKey[] = "vRAMInMB";
constexpr char kWidthKey[] = "widthInPixels";
constexpr char kHeightKey[] = "heightInPixels";
constexpr char kPrimaryKey[] = "isPrimary";
constexpr char kResolutionSeparator[] = " x ";
constexpr char kRefreshSeparator[] = " @ ";

std::vector<std::string> Split(const std::string& text, const std::string& separator) {
  std::vector<std::string> parts;
  StringUtils::SplitStrings(parts, text, separator);
  return parts;
}

std::string Printed(const char* format, double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, format, value);
  return buffer;
}

// False for an empty text, a sign, a point or a blank, so "1.5" takes the numeric path of the
// conversion below.
bool AllDigits(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// Sets width and height from a "<width> x <height>[ @ <refresh>]" text.
void ApplyResolution(const std::string& resolution, std::map<std::string, std::string>& record) {
  if (resolution.empty()) return;
  std::vector<std::string> parts = Split(resolution, kResolutionSeparator);
  if (parts.size() != 2) return;
  // For "2560 x 1440 @ 60 Hz" the second part is "1440 @ 60 Hz", and the cut at " @ " leaves
  // "1440". Without a refresh part `find` gives npos and the whole text is kept.
  std::string height = parts[1].substr(0, parts[1].find(kRefreshSeparator));
  if (!parts[0].empty() && !height.empty()) {
    record[kWidthKey] = parts[0];
    record[kHeightKey] = height;
  }
}

}  // namespace

std::optional<std::string> VideoMemoryInMegabytes(const std::string& text) {
  std::vector<std::string> parts = Split(text, " ");
  if (parts.size() != 2) return std::nullopt;
  const std::string& number = parts[0];
  const std::string& unit = parts[1];
  if (unit == "GB") {
    // Appending zeros keeps whole numbers exact at any length: "2 GB" gives "2000" without passing
    // through a double.
    if (AllDigits(number)) return number + "000";
    // A fractional size ("1.5 GB") is scaled, not spliced: 1500.
    char* end = nullptr;
    double gigabytes = std::strtod(number.c_str(), &end);
    if (number.empty() || *end != '\0' || !std::isfinite(gigabytes)) return number + "000";
    double megabytes = gigabytes * 1000;
    if (megabytes == std::floor(megabytes)) return Printed("%.0f", megabytes);
    return Printed("%f", megabytes);
  }
  if (unit == "KB") return Printed("%f", std::strtod(number.c_str(), nullptr) / 1000);
  // A unit other than GB and KB passes the number through unchanged: "1536 MB" gives "1536".
  return number;
}

bool GetGPUDetails(std::vector<std::map<std::string, std::string>>& records, std::string& openGLVersion,
                   void* /*logger*/) {
  platform::HardwareSources& sources = platform::GetHardwareSources();
  std::optional<int> major = sources.OpenGLMajorVersion();
  // Set before the device query, so the caller has a version even when the result is false.
  openGLVersion = std::to_string(major && *major > 0 ? *major : 0);

  std::optional<std::vector<platform::GraphicsDevice>> devices = sources.GraphicsDevices();
  if (!devices || devices->empty()) return false;
  for (const platform::GraphicsDevice& device : *devices) {
    // A device about which nothing is known gives no record, so a true result can come with
    // nothing appended.
    if (device.modelName.empty() && device.videoMemoryText.empty() && device.displays.empty()) continue;
    std::map<std::string, std::string> record;
    if (!device.modelName.empty()) record[kModelKey] = device.modelName;
    if (!device.videoMemoryText.empty()) {
      if (std::optional<std::string> megabytes = VideoMemoryInMegabytes(device.videoMemoryText)) {
        record[kVideoMemoryKey] = *megabytes;
      }
    }
    // Defaults that keep these three keys present when a device has no display or a resolution
    // text cannot be split.
    record[kWidthKey] = "0";
    record[kHeightKey] = "0";
    record[kPrimaryKey] = "false";
    // Values of one display stay in the record for the next display of the same device unless it sets them.
    for (const platform::DisplayInfo& display : device.displays) {
      if (display.isMain) record[kPrimaryKey] = "true";
      ApplyResolution(display.resolutionText, record);
      records.push_back(record);
    }
    if (device.displays.empty()) records.push_back(record);
  }
  return true;
}

}  // namespace QUILUtils::HardwareUtils::GPUUtils
