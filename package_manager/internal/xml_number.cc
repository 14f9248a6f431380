#include "package_manager/internal/xml_number.h"

#include <cctype>

namespace morva::PackageDownloadManager::internal {

std::optional<uint64_t> ReadPositiveNumber(const std::string& text, uint64_t max) {
  size_t at = 0;
  while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  uint64_t value = 0;
  bool digits = false;
  for (; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at) {
    digits = true;
    const uint64_t digit = static_cast<uint64_t>(text[at] - '0');
    if (value > (max - digit) / 10) return std::nullopt;  // beyond the field
    value = value * 10 + digit;
  }
  if (!digits || value == 0 || negative) return std::nullopt;
  return value;
}

}  // namespace morva::PackageDownloadManager::internal
