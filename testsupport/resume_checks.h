// What tests of a killed and resumed download read: a repeatable payload, the segments a resume state file records
// whole, the whole segment a ranged answer carried, and the local services' request log.
//
// Thread rules: no shared state; any thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport/test_files.h"

namespace testsupport {

// `size` bytes of a fixed pseudo-random sequence (the same for the same seed).
inline std::string NoiseBytes(size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (char& byte : bytes) {
    seed = seed * 1103515245u + 12345u;
    byte = static_cast<char>(seed >> 16);
  }
  return bytes;
}

// The segments (of `segment` bytes) of a `fileSize`-byte download that its resume state file records whole; read
// without opening the file for writing.
inline std::set<uint64_t> WholeSegmentsOnDisk(const std::string& statePath, uint64_t fileSize, uint64_t segment) {
  constexpr uint64_t kFirstSlot = 18;
  constexpr uint64_t kSlotWidth = 21;
  std::set<uint64_t> whole;
  const std::string text = ReadFile(statePath);
  const uint64_t count = (fileSize + segment - 1) / segment;
  for (uint64_t index = 0; index < count; ++index) {
    const uint64_t at = kFirstSlot + kSlotWidth * index;
    if (text.size() < at + kSlotWidth) break;
    const std::string slot = text.substr(at, kSlotWidth);
    const size_t digit = slot.find_first_of("0123456789");
    if (digit == std::string::npos) continue;
    if (std::stoull(slot.substr(digit)) == std::min(segment, fileSize - index * segment)) whole.insert(index);
  }
  return whole;
}

// The segment a 206 answer to `range` ("bytes=a-b") carried whole, from its first byte, with `sent` body bytes;
// none for any other answer (the rest of a segment a killed run had begun does not count).
inline std::optional<uint64_t> WholeSegmentSent(const std::string& range, uint64_t sent, uint64_t fileSize,
                                                uint64_t segment) {
  if (range.rfind("bytes=", 0) != 0 || range.find('-') == std::string::npos) return std::nullopt;
  const uint64_t first = std::stoull(range.substr(6));
  const uint64_t last = std::stoull(range.substr(range.find('-') + 1));
  if (last < first) return std::nullopt;
  const uint64_t length = last - first + 1;
  if (length > 2 && first % segment == 0 && first < fileSize && length == std::min(segment, fileSize - first) &&
      sent == length) {
    return first / segment;
  }
  return std::nullopt;
}

// One line of the local services' request log:
// <ordinal> <connection> <method> <target> <Range> <If-Range> <status> <bytes>, separated by tabs.
struct ServicesLogLine {
  size_t ordinal = 0;
  std::string method;
  std::string target;
  std::string range;
  std::string ifRange;
  int status = 0;
  uint64_t sent = 0;
};

inline std::vector<ServicesLogLine> ReadServicesLog(const std::string& path) {
  std::vector<ServicesLogLine> lines;
  std::istringstream text(ReadFile(path));
  for (std::string row; std::getline(text, row);) {
    std::vector<std::string> fields;
    std::istringstream cells(row);
    for (std::string cell; std::getline(cells, cell, '\t');) fields.push_back(cell);
    if (fields.size() != 8) continue;
    lines.push_back({std::stoul(fields[0]), fields[2], fields[3], fields[4], fields[5], std::stoi(fields[6]),
                     std::stoull(fields[7])});
  }
  return lines;
}

}  // namespace testsupport
