// The hardware summary: one JSON document describing the operating system and the hardware, which the
// compatibility check hands to a product's compatibility script.
//
// Collected from the graphics, processor and memory queries (gpu_utils.h, cpu_utils.h, memory_utils.h), the
// operating-system information and the main screen's ratio; a marker file "HWCheckMarker.trace" in the summary
// folder replaces the whole collection. Each collected summary is also written to "hardwareConfig.json" there.
//
// Stateless; runs on the compatibility check's worker thread (any thread will do). Nothing throws.
#pragma once

#include <string>

namespace QUILUtils::HardwareUtils {

// Replaces `summary` with the summary text (compact JSON ending in "\n"); sets *incomplete (when not null) to
// true when a part of it is missing, never to false. False only when the collection as a whole failed.
bool FetchHardwareSummary(std::string& summary, void* logger, bool* incomplete = nullptr);

}  // namespace QUILUtils::HardwareUtils
