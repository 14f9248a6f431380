/*
 * Turns a rule's range text into two bounds, sets a version against each bound, and only then
 * judges whether it lies inside. ParseVersionRange, CompareWithRange and IsInside run in that
 * order, each taking the previous one's result, so a caller can also see which bound a version
 * failed. No state is kept between calls.
 */
#include "applet_host/internal/version_range.h"

#include <vector>

#include "foundation/string_utils.h"

namespace applet_host_internal {

namespace {

constexpr char kInclusiveOpening = '[';
constexpr char kInclusiveClosing = ']';
constexpr char kBoundSeparator = '-';

size_t FieldCount(const std::string& version) {
  std::vector<std::string> fields;
  return static_cast<size_t>(StringUtils::SplitStrings(fields, version, "."));
}

}  // namespace

std::optional<VersionRange> ParseVersionRange(const std::string& rule) {
  if (rule.size() < 2) return std::nullopt;
  // Starting at index 1 keeps a "-" in the bracket's place from being the separator. For
  // "[10.13.0-11.0.0)", 16 characters long, it is found at 8, giving lower = substr(1, 7) and
  // upper = substr(9, 6).
  const size_t separator = rule.find(kBoundSeparator, 1);
  if (separator == std::string::npos || separator >= rule.size() - 1) return std::nullopt;
  VersionRange range;
  range.lower = rule.substr(1, separator - 1);
  range.upper = rule.substr(separator + 1, rule.size() - separator - 2);
  range.lowerInclusive = rule.front() == kInclusiveOpening;
  range.upperInclusive = rule.back() == kInclusiveClosing;
  return range;
}

int CompareVersions(const std::string& a, const std::string& b) {
  // The shorter one is padded with zero fields, so that a prefix is not taken for a lower version.
  std::string left = a;
  std::string right = b;
  // At most one of the two loops adds anything: "2.0" against "2.0.0" grows once on the left, and
  // the second loop then finds equal counts.
  for (size_t fields = FieldCount(left); fields < FieldCount(right); ++fields) left += ".0";
  for (size_t fields = FieldCount(right); fields < FieldCount(left); ++fields) right += ".0";
  return StringUtils::CompareNumericalVersionStrings(left, right);
}

RangeComparison CompareWithRange(const VersionRange& range, const std::string& version) {
  RangeComparison comparison;
  // The version is the second argument here and the first below, so that -1 means "inside" for
  // both bounds.
  if (!range.lower.empty()) comparison.lowerResult = CompareVersions(range.lower, version);
  if (!range.upper.empty()) comparison.upperResult = CompareVersions(version, range.upper);
  return comparison;
}

bool IsInside(const VersionRange& range, const RangeComparison& comparison) {
  const bool lowerOk = comparison.lowerResult == -1 || (comparison.lowerResult == 0 && range.lowerInclusive);
  const bool upperOk = comparison.upperResult == -1 || (comparison.upperResult == 0 && range.upperInclusive);
  return lowerOk && upperOk;
}

}  // namespace applet_host_internal
