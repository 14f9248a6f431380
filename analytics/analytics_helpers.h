// Helpers of the analytics events: send time stamps, event GUIDs and bounded copies into character arrays.
//
// Thread rules: stateless; any thread (the time zone is read through localtime_r).
#pragma once

#include <chrono>
#include <string>

namespace AnalyticsFramework {

// The current local time as "yyyy-MM-ddTHH:mm:ss.SSS+hh:mm" (29 characters), e.g. 2021-03-04T14:03:07.123+01:00.
void getCurrentTimeStr(std::string& out);
// The same text for a given instant.
std::string FormatAnalyticsTime(std::chrono::system_clock::time_point instant);

// A new GUID in lower case (8-4-4-4-12, no braces); false when none could be made.
bool getGUIDString(std::string& out);

// Copies at most size - 1 characters of src and a NUL into dest; false for a null dest or src or an empty src.
bool copyStr(char* dest, int size, const char* src);

}  // namespace AnalyticsFramework
