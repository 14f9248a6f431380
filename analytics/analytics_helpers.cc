/*
 * Turns instants into local time text, makes lower-case GUIDs and copies text into fixed arrays,
 * keeping no state between calls.
 */
#include "analytics/analytics_helpers.h"

#include <time.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "foundation/string_utils.h"

namespace AnalyticsFramework {

std::string FormatAnalyticsTime(std::chrono::system_clock::time_point instant) {
  using namespace std::chrono;
  const auto sinceEpoch = duration_cast<milliseconds>(instant.time_since_epoch());
  // floor rounds down for instants before 1970 too, so the milliseconds stay within 0 to 999: -1
  // ms becomes second -1 plus 999 ms.
  auto wholeSeconds = floor<seconds>(sinceEpoch);
  const long long millis = (sinceEpoch - wholeSeconds).count();
  const time_t seconds = static_cast<time_t>(wholeSeconds.count());
  struct tm local {};
  if (localtime_r(&seconds, &local) == nullptr) return {};
  char date[32];
  char zone[8];
  if (strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local) == 0) return {};
  if (strftime(zone, sizeof zone, "%z", &local) == 0) return {};
  char text[64];
  std::snprintf(text, sizeof text, "%s.%03lld%s", date, millis, zone);
  std::string out = text;
  // "+0100" becomes "+01:00".
  if (out.size() < 2) return out;
  // Built, not inserted: GCC 12 warns falsely on insert into a copy here.
  return out.substr(0, out.size() - 2) + ":" + out.substr(out.size() - 2);
}

void getCurrentTimeStr(std::string& out) { out = FormatAnalyticsTime(std::chrono::system_clock::now()); }

bool getGUIDString(std::string& out) {
  std::string guid;
  if (!StringUtils::GUIDString(guid) || guid.empty()) return false;
  // The cast is needed because tolower is undefined for a negative char value.
  for (char& c : guid) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  out = guid;
  return true;
}

bool copyStr(char* dest, int size, const char* src) {
  if (dest == nullptr || src == nullptr || size <= 0) return false;
  // Emptied before src is checked, so an empty src returns false but still leaves dest a
  // terminated string.
  dest[0] = '\0';
  if (src[0] == '\0') return false;
  // One place is kept for the NUL: size 5 and "abcdef" copy "abcd".
  const size_t length = std::min(std::strlen(src), static_cast<size_t>(size - 1));
  std::memcpy(dest, src, length);
  dest[length] = '\0';
  return true;
}

}  // namespace AnalyticsFramework
