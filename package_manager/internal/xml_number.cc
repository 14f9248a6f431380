/*
 * Turns text from an XML document into a bounded unsigned number. ReadNumber scans the digits,
 * ReadPositiveNumber narrows its result by refusing 0, and ReadRequiredNumber fetches the text by
 * query and logs a different warning for an absent node than for an unusable value. Failure
 * travels up as nullopt, so a partly read number never reaches a caller.
 */
#include "package_manager/internal/xml_number.h"

#include <cctype>

#include "download_engine/logger_bridge.h"
#include "foundation/tagged_log.h"
#include "foundation/xml_parser.h"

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
    // Tested before the multiplication, so value cannot wrap. With max 255 and value 25, digit 5
    // gives 250 / 10 = 25 and passes as 255; digit 6 gives 249 / 10 = 24 and is refused.
    if (value > (max - digit) / 10) return std::nullopt;  // beyond the field
    value = value * 10 + digit;
  }
  // "-0" still reads as 0.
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
  const auto log = quil::TaggedLog::UnderLoggerComponent(tag, LoggerBridge::HandedOverLogger);
  std::string text;
  if (!parser.stringValueForXQuery(query, text)) {
    log(quil::QUIL_LOG_WARN, "%s", absentMessage);
    return std::nullopt;
  }
  const std::optional<uint64_t> value = ReadPositiveNumber(text, max);
  if (!value) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
    log(quil::QUIL_LOG_WARN, invalidFormat, text.c_str());
#pragma GCC diagnostic pop
  }
  return value;
}

}  // namespace morva::PackageDownloadManager::internal
