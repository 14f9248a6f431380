// Repairs text before it goes into an event body, so that one bad value never costs the whole event: byte
// sequences that are not UTF-8 become U+FFFD, and for XML also the characters XML 1.0 cannot carry (C0 controls
// other than tab, line feed and carriage return, U+FFFE and U+FFFF).
//
// Thread rules: pure functions; any thread.
#pragma once

#include <string>

namespace AnalyticsFramework {

std::string ToValidUTF8(const std::string& text);
std::string ToXMLText(const std::string& text);

}  // namespace AnalyticsFramework
