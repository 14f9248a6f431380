#include "foundation/cpu_utils.h"

#include <cstdio>

#include "platform/hardware_sources.h"

namespace QUILUtils::HardwareUtils::CPUUtils {
namespace {

constexpr char kNameKey[] = "name";
constexpr char kCoresKey[] = "numberOfCores";
constexpr char kFrequencyKey[] = "frequencyInGHz";

}  // namespace

bool GetCPUDetails(std::map<std::string, std::string>& record, void* /*logger*/) {
  platform::ProcessorInfo processor = platform::GetHardwareSources().Processor();
  if (!processor.brand.empty()) record[kNameKey] = processor.brand;
  if (processor.physicalCores) record[kCoresKey] = std::to_string(*processor.physicalCores);
  if (processor.frequencyHz) {
    char text[64];
    std::snprintf(text, sizeof text, "%.2lf", static_cast<double>(*processor.frequencyHz) / 1e9);
    record[kFrequencyKey] = text;
  }
  return true;
}

}  // namespace QUILUtils::HardwareUtils::CPUUtils
