// The operating-system range of a self-update rule: one opening bracket character, the lower bound, "-", the upper
// bound, one closing bracket character ("[10.13.0-11.0.0)", "(10.13.0-]"). "[" opens inclusively (any other first
// character exclusively), "]" closes inclusively (any other last character exclusively); an empty bound is no
// bound. Versions compare field by field as numbers, a missing field counting as 0 ("2.0" equals "2.0.0").
//
// Thread rules: plain functions and values. Ownership: none.
#pragma once

#include <optional>
#include <string>

namespace applet_host_internal {

struct VersionRange {
  std::string lower;
  std::string upper;
  bool lowerInclusive = false;
  bool upperInclusive = false;
};

// The range of a rule; nullopt when the rule has fewer than two characters or no "-" between its first and last.
std::optional<VersionRange> ParseVersionRange(const std::string& rule);

// -1, 0 or 1 as a is lower than, equal to or higher than b.
int CompareVersions(const std::string& a, const std::string& b);

// What the rule's bounds say of a version: each -1 (inside that bound), 0 (on it) or 1 (beyond it); an empty bound
// gives -1.
struct RangeComparison {
  int lowerResult = -1;  // lower against the version
  int upperResult = -1;  // the version against upper
};
RangeComparison CompareWithRange(const VersionRange& range, const std::string& version);
// Inside: each result -1, or 0 on an inclusive bound.
bool IsInside(const VersionRange& range, const RangeComparison& comparison);

}  // namespace applet_host_internal
