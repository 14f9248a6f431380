/*
 * Turns what the platform reports about the system, from the os-release data and uname, into
 * version numbers, a display name, a bitness and an architecture. Each call reads its source
 * afresh and keeps nothing between calls. The two version readers fill the same three-field
 * structure, so CompareOSVersion can order either result, and the kernel check is built from
 * exactly that pair.
 */
#include "foundation/os_utils.h"

#include <cstdio>
#include <optional>
#include <vector>

#include "foundation/string_utils.h"
#include "platform/os_info.h"

namespace QUILUtils {
namespace {

// A version field stops growing here: a release of absurd digits still compares as a large number.
constexpr int64_t kMaximumVersionField = 1000000000;

}  // namespace

bool OSUtils::GetCurrentOSVersion(OSVersion& version) {
  platform::OsRelease release;
  if (!platform::ReadOsRelease(release) || release.versionId.empty()) return false;
  std::vector<std::string> pieces;
  StringUtils::SplitStrings(pieces, release.versionId, kDot);
  int64_t fields[3] = {0, 0, 0};
  // Fields without a piece stay 0 and pieces past the third are dropped, so "12" gives 12.0.0.
  for (size_t i = 0; i < pieces.size() && i < 3; ++i) fields[i] = StringUtils::UTF8ToLong(pieces[i]);
  version.major = fields[0];
  version.minor = fields[1];
  version.patch = fields[2];
  return true;
}

bool OSUtils::GetKernelVersion(OSVersion& version) {
  std::optional<platform::UnameInfo> info = platform::Uname();
  if (!info) return false;
  // Up to three dot-separated numbers, ended by anything else ("-18-amd64", "+", "_rc1").
  int64_t fields[3] = {0, 0, 0};
  size_t at = 0;
  int count = 0;
  const std::string& release = info->release;
  while (count < 3 && at < release.size() && release[at] >= '0' && release[at] <= '9') {
    int64_t value = 0;
    // The cap is tested before each multiplication, so a field ends at 9,999,999,999 at most and
    // cannot overflow int64_t. Digits left over are not a dot, so they end the parsing below.
    while (at < release.size() && release[at] >= '0' && release[at] <= '9' && value < kMaximumVersionField) {
      value = value * 10 + (release[at] - '0');
      ++at;
    }
    fields[count++] = value;
    // In "6.1.0-18-amd64" the dots lead on to 1 and 0, and the "-" ends the reading. "5.4" runs
    // out of text after 4, leaving the third field 0.
    if (at >= release.size() || release[at] != '.') break;
    ++at;
  }
  if (count == 0) return false;
  version.major = fields[0];
  version.minor = fields[1];
  version.patch = fields[2];
  return true;
}

bool OSUtils::IsRequiredKernelRunning() {
  OSVersion kernel;
  return GetKernelVersion(kernel) && CompareOSVersion(kernel, kRequiredKernelVersion) >= 0;
}

bool OSUtils::GetCurrentOSName(const OSVersion& version, std::string& name) {
  platform::OsRelease release;
  // Parsing empty text supplies a fallback name, so the caller still gets a usable string.
  if (!platform::ReadOsRelease(release)) release = platform::ParseOsRelease("");
  char text[96];
  std::snprintf(text, sizeof(text), "%ld.%ld.%ld", static_cast<long>(version.major), static_cast<long>(version.minor),
                static_cast<long>(version.patch));
  name = release.name + " " + text;
  return true;
}

bool OSUtils::GetOSVersionStringFromOSVersion(const OSVersion& version, std::string& text) {
  std::string major, minor, patch;
  StringUtils::LongToNativeString(version.major, major);
  StringUtils::LongToNativeString(version.minor, minor);
  StringUtils::LongToNativeString(version.patch, patch);
  text = StringUtils::CombineStrings({major, minor, patch}, kDot);
  return true;
}

int OSUtils::CompareOSVersion(const OSVersion& a, const OSVersion& b) {
  const int64_t left[] = {a.major, a.minor, a.patch};
  const int64_t right[] = {b.major, b.minor, b.patch};
  // The first differing field decides: 5.10.0 against 5.3.9 returns 1 at minor, and patch is not
  // looked at.
  for (int i = 0; i < 3; ++i) {
    if (left[i] < right[i]) return -1;
    if (left[i] > right[i]) return 1;
  }
  return 0;
}

bool OSUtils::GetCurrentOSBitness(OSBitness& bitness) {
  std::optional<platform::UnameInfo> info = platform::Uname();
  if (!info) return false;
  bitness = platform::Is32BitMachine(info->machine) ? OS_BITNESS_32 : OS_BITNESS_64;
  return true;
}

bool OSUtils::GetCurrentOSArchitecture(OSArchitecture& architecture) {
  // Set before uname is asked, so a failed call reports Intel.
  architecture = OS_ARCH_INTEL;
  std::optional<platform::UnameInfo> info = platform::Uname();
  if (info && platform::IsArmMachine(info->machine)) architecture = OS_ARCH_ARM;
  return true;
}

}  // namespace QUILUtils
