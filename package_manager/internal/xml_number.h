// Numbers of the package XML documents: a leading decimal integer (leading blanks and a sign accepted, reading
// stops at the first non-digit). A count, size or sequence number is valid only when it is at least 1 and fits
// its field; 0, a negative value, a value beyond the field and text without digits are all invalid.
//
// Thread rules: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace QUILUtils {
class XMLParser;
}

namespace morva::PackageDownloadManager::internal {

// The number when it lies in 1..max, else nullopt.
std::optional<uint64_t> ReadPositiveNumber(const std::string& text, uint64_t max);
// The same for 0..max.
std::optional<uint64_t> ReadNumber(const std::string& text, uint64_t max);

// The number at `query` of the document. Absent: logs `absentMessage`; invalid: logs `invalidFormat` with the text
// (its one "%s", when it has one). Both at warning level with `tag`.
std::optional<uint64_t> ReadRequiredNumber(QUILUtils::XMLParser& parser, const char* query, uint64_t max,
                                           const char* tag, const char* absentMessage, const char* invalidFormat);

}  // namespace morva::PackageDownloadManager::internal
