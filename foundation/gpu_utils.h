// Graphics devices and displays of the machine, for the hardware summary.
//
// Stateless; any thread may call it. The platform's hardware sources give the facts; this code shapes them into
// the summary's records. Logs nothing itself: failures show as a false result or missing keys.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace QUILUtils::HardwareUtils::GPUUtils {

// Appends one record per display ("gpuModelName", "vRAMInMB", "widthInPixels", "heightInPixels", "isPrimary"),
// and one per device without displays; sets `openGLVersion` to the highest major OpenGL version ("0" when the
// renderers cannot be queried). False when the device list cannot be obtained.
bool GetGPUDetails(std::vector<std::map<std::string, std::string>>& records, std::string& openGLVersion,
                   void* logger);

// A video-memory text ("2 GB", "1536 MB", "512 KB") in megabytes; nullopt unless it is a number and a unit.
std::optional<std::string> VideoMemoryInMegabytes(const std::string& text);

}  // namespace QUILUtils::HardwareUtils::GPUUtils
