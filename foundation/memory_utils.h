// Memory size and volumes with their free space, for the hardware summary. Stateless; any thread.
#pragma once

#include <map>
#include <string>

namespace QUILUtils::HardwareUtils::MemoryUtils {

// Adds volume name -> free space in gigabytes of 10^9 bytes ("%.2lf") for every readable volume; false when
// there are no volumes.
bool GetFreeSpaceOnHD(std::map<std::string, std::string>& volumes, void* logger);

// Physical memory in units of 2^30 bytes, truncated, as decimal text; false when it cannot be read.
bool GetMachineRAM(std::string& memorySize, void* logger);

// The name of the volume that holds "/"; false on error.
bool GetSystemDrive(std::string& volumeName, void* logger);

}  // namespace QUILUtils::HardwareUtils::MemoryUtils
