#include "package_manager/internal/xml_number.h"

#include <cctype>

#include "foundation/xml_parser.h"
#include "package_manager/internal/pdm_log.h"

namespace morva::PackageDownloadManager::internal {

std::optional<uint64_t> ReadNumber(const std::string& text, uint64_t max) {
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
  if (!digits || (negative && value != 0)) return std::nullopt;
  return value;
}

std::optional<uint64_t> ReadPositiveNumber(const std::string& text, uint64_t max) {
  const std::optional<uint64_t> value = ReadNumber(text, max);
  if (!value || *value == 0) return std::nullopt;
  return value;
}

std::optional<uint64_t> ReadRequiredNumber(QUILUtils::XMLParser& parser, const char* query, uint64_t max,
                                           const char* tag, const char* absentMessage, const char* invalidFormat) {
  std::string text;
  if (!parser.stringValueForXQuery(query, text)) {
    LogWarn(tag, "%s", absentMessage);
    return std::nullopt;
  }
  const std::optional<uint64_t> value = ReadPositiveNumber(text, max);
  if (!value) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
    LogWarn(tag, invalidFormat, text.c_str());
#pragma GCC diagnostic pop
  }
  return value;
}

}  // namespace morva::PackageDownloadManager::internal
