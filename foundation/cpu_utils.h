// The processor's description for the hardware summary and the analytics events. Stateless; any thread.
#pragma once

#include <map>
#include <string>

namespace QUILUtils::HardwareUtils::CPUUtils {

// Adds "name" (brand string), "numberOfCores" (physical cores) and "frequencyInGHz" ("%.2lf") when each has a
// value. Always true.
bool GetCPUDetails(std::map<std::string, std::string>& record, void* logger);

}  // namespace QUILUtils::HardwareUtils::CPUUtils
