#include "mediator/json_message_data.h"

#include <json/json.h>

#include <cstdio>
#include <exception>

#include "app/application_context_interface.h"
#include "foundation/outside_json.h"
#include "foundation/string_utils.h"
#include "foundation/tagged_log.h"

namespace {

constexpr char kTag[] = "JsonMessageData";
const quil::TaggedLog Log{kTag, getRegisteredApplicationLogger};
constexpr char kValueNotCarried[] = "The value of %s holds text JSON cannot carry; it is written empty.";
constexpr char kRawValueNotCarried[] = "The value of %s is no JSON value that can be read back; it is written null.";
constexpr char kNameNotCarried[] = "A member name holds text JSON cannot carry; the member is left out.";
// What a raw member that could not be read back is written as.
constexpr char kRawEmpty[] = "null";

// A key or quoted value as it stands inside a JSON string.
std::string Escaped(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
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

// JSON text is UTF-8 (parse reads nothing else); the control characters a string holds are escaped, so this is
// all a key or a quoted value needs.
bool CanCarry(const std::string& text) { return StringUtils::IsValidUTF8(text); }

// A raw value is carried when it reads back on its own as one JSON value.
bool CanCarryRaw(const std::string& value) {
  Json::Value ignored;
  return QUILUtils::ParseOutsideJson(value, ignored);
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
  Json::Value document;
  if (!QUILUtils::ParseOutsideJson(text, document) || !document.isObject()) return false;
  try {
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    writer["emitUTF8"] = true;
    for (auto it = document.begin(); it != document.end(); ++it) {
      if (it->isString()) {
        quotedValues_[it.name()] = it->asString();
      } else {
        rawValues_[it.name()] = Json::writeString(writer, *it);
      }
    }
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

std::string JsonMessageData::toString() const {
  if (quotedValues_.empty()) return "";
  // A member JSON cannot carry costs itself alone, never the record: its value goes empty (null for a raw one),
  // and a member whose name cannot be carried is left out.
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : quotedValues_) {
    if (!CanCarry(key)) {
      Log(quil::QUIL_LOG_WARN, "%s", kNameNotCarried);
      continue;
    }
    const bool carried = CanCarry(value);
    if (!carried) Log(quil::QUIL_LOG_WARN, kValueNotCarried, key.c_str());
    if (!first) out += ',';
    first = false;
    out += '"' + Escaped(key) + "\":\"" + (carried ? Escaped(value) : std::string()) + '"';
  }
  for (const auto& [key, value] : rawValues_) {
    if (!CanCarry(key)) {
      Log(quil::QUIL_LOG_WARN, "%s", kNameNotCarried);
      continue;
    }
    const bool carried = CanCarryRaw(value);
    if (!carried) Log(quil::QUIL_LOG_WARN, kRawValueNotCarried, key.c_str());
    out += (first ? "\"" : ",\"") + Escaped(key) + "\":" + (carried ? value : std::string(kRawEmpty));
    first = false;
  }
  return out + "}";
}
