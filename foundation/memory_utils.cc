/*
 * Reads volume, memory and startup-drive facts from platform::HardwareSources and turns them into
 * text for the caller, writing an output only for a value that was read.
 */
#include "foundation/memory_utils.h"

#include <cstdio>

#include "platform/hardware_sources.h"

namespace QUILUtils::HardwareUtils::MemoryUtils {

bool GetFreeSpaceOnHD(std::map<std::string, std::string>& volumes, void* /*logger*/) {
  platform::HardwareSources& sources = platform::GetHardwareSources();
  std::vector<std::string> names = sources.VolumeNames();
  if (names.empty()) return false;
  for (const std::string& name : names) {
    std::optional<uint64_t> freeBytes = sources.VolumeFreeBytes(name);
    // An unreadable volume is skipped without failing the call, so true may come with no entry
    // added.
    if (!freeBytes) continue;
    float gigabytes = static_cast<float>(static_cast<double>(*freeBytes) / 1e9);
    char text[64];
    std::snprintf(text, sizeof text, "%.2lf", static_cast<double>(gigabytes));
    // For example, 499963174912 bytes become "499.96"; an entry already under this name is
    // overwritten.
    volumes[name] = text;
  }
  return true;
}

bool GetMachineRAM(std::string& memorySize, void* /*logger*/) {
  std::optional<uint64_t> bytes = platform::GetHardwareSources().PhysicalMemoryBytes();
  if (!bytes) return false;
  // The shift drops the remainder: 17179869184 bytes give "16", one byte less gives "15".
  memorySize = std::to_string(*bytes >> 30);
  return true;
}

bool GetSystemDrive(std::string& volumeName, void* /*logger*/) {
  std::optional<std::string> name = platform::GetHardwareSources().StartupVolumeName();
  if (!name) return false;
  volumeName = *name;
  return true;
}

}  // namespace QUILUtils::HardwareUtils::MemoryUtils
