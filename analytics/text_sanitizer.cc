/*
 * Copies text one code point at a time and writes U+FFFD where the bytes are not well-formed or,
 * for XML, where the character is not allowed. Both public functions run the same loop in Repair,
 * which relies on Decode for each sequence.
 */
#include "analytics/text_sanitizer.h"

#include <cstdint>

namespace AnalyticsFramework {
namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

// The code point of the well-formed UTF-8 sequence at text[pos] and its length; length 0 when it is not one.
uint32_t Decode(const std::string& text, size_t pos, size_t& length) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  length = 0;
  if (lead < 0x80) {
    length = 1;
    return lead;
  }
  size_t need;
  uint32_t cp;
  uint32_t minimum;
  // C0 and C1 are left out because they could only begin overlong forms of ASCII.
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1, cp = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2, cp = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3, cp = lead & 0x07, minimum = 0x10000;
  } else {
    return 0;
  }
  // The sequence is cut off by the end of the text: at pos 3 of 5 bytes, a lead needing 2 more
  // gives 3 + 2 >= 5.
  if (pos + need >= text.size()) return 0;
  for (size_t i = 1; i <= need; ++i) {
    const unsigned char next = byte(pos + i);
    if ((next & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (next & 0x3F);
  }
  // The minimum rejects overlong forms: E0 80 80 decodes to 0, below 0x800.
  if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  length = need + 1;
  return cp;
}

bool IsXMLChar(uint32_t cp) {
  return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) ||
         (cp >= 0x10000 && cp <= 0x10FFFF);
}

std::string Repair(const std::string& text, bool forXML) {
  std::string out;
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    size_t length = 0;
    const uint32_t cp = Decode(text, pos, length);
    // Only one byte is skipped, so valid text after a broken sequence survives: E2 82 41 becomes
    // two U+FFFD and then "A".
    if (length == 0) {
      out += kReplacement;
      ++pos;
      continue;
    }
    if (forXML && !IsXMLChar(cp)) {
      out += kReplacement;
    } else {
      out.append(text, pos, length);
    }
    pos += length;
  }
  return out;
}

}  // namespace

std::string ToValidUTF8(const std::string& text) { return Repair(text, false); }

std::string ToXMLText(const std::string& text) { return Repair(text, true); }

}  // namespace AnalyticsFramework
