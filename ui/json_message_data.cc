/*
 * Writes a flat record out as JSON text and reads such text back with a simple splitter. The two
 * directions are not mirror images: writing escapes keys and quoted values, while reading removes
 * no escapes and puts everything it finds among the quoted values. Adding keeps the first value of
 * a key, whereas parsing overwrites it, and parsing does not clear what the record already held.
 */
#include "ui/json_message_data.h"

#include <cstdio>

namespace {

// A key or quoted value as it stands inside a JSON string.
std::string Escaped(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // Unsigned, so that UTF-8 bytes from 0x80 up do not turn negative and pass for control
    // characters.
    const auto byte = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (byte < 0x20) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u%04x", byte);
          out += escape;
        } else {
          out += ch;
        }
    }
  }
  return out;
}

// What lies between the part's first double quote and the next one (each end kept when its quote is missing).
std::string Unquoted(const std::string& part) {
  const size_t open = part.find('"');
  const std::string after = open == std::string::npos ? part : part.substr(open + 1);
  const size_t close = after.find('"');
  return close == std::string::npos ? after : after.substr(0, close);
}

}  // namespace

JsonMessageData::JsonMessageData() = default;
JsonMessageData::~JsonMessageData() = default;

bool JsonMessageData::addStringValue(const std::string& key, const std::string& value) {
  return quotedValues_.emplace(key, value).second;
}

bool JsonMessageData::addRawValue(const std::string& key, const std::string& value) {
  return rawValues_.emplace(key, value).second;
}

std::string JsonMessageData::getValue(const std::string& key) const {
  const auto found = quotedValues_.find(key);
  return found == quotedValues_.end() ? std::string() : found->second;
}

bool JsonMessageData::parse(const std::string& text) {
  std::string work = text;
  for (size_t comma = work.find(','); comma != std::string::npos; comma = work.find(',')) {
    // For {"a":"1","b":"2"} the pieces are {"a":"1" and "b":"2"}; the braces fall outside the
    // quotes and vanish in Unquoted.
    storePiece(work.substr(0, comma));
    work = work.substr(comma + 1);
  }
  storePiece(work);
  return true;
}

void JsonMessageData::storePiece(const std::string& piece) {
  // Without a colon the whole piece serves as both key and value, so empty text stores an empty
  // key.
  const size_t colon = piece.rfind(':');
  const std::string keyPart = colon == std::string::npos ? piece : piece.substr(0, colon);
  const std::string valuePart = colon == std::string::npos ? piece : piece.substr(colon + 1);
  quotedValues_[Unquoted(keyPart)] = Unquoted(valuePart);
}

std::string JsonMessageData::toString() const {
  // A quoted member is needed here because the raw ones below each begin with a comma.
  if (quotedValues_.empty()) return "";
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : quotedValues_) {
    if (!first) out += ',';
    first = false;
    out += '"' + Escaped(key) + "\":\"" + Escaped(value) + '"';
  }
  for (const auto& [key, value] : rawValues_) out += ",\"" + Escaped(key) + "\":" + value;
  return out + "}";
}
