#include "mediator/json_message_data.h"

#include <json/json.h>

#include <cstdio>
#include <exception>

#include "foundation/outside_json.h"

namespace {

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
