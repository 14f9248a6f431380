// The applet host's reading of JSON texts: parsing that never throws, and a scalar's value as element text.
//
// Thread rules: plain functions. Ownership: none.
#pragma once

#include <json/json.h>

#include <exception>
#include <memory>
#include <string>

namespace applet_host_internal {

// The JSON text parsed into `out`; false when it is no JSON.
inline bool ParseJson(const std::string& text, Json::Value& out) {
  try {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    return reader->parse(text.data(), text.data() + text.size(), &out, &errors);
  } catch (const std::exception&) {
    return false;
  }
}

// A string as it is, a number or a boolean as its text; anything else "".
inline std::string ScalarText(const Json::Value& value) {
  try {
    if (value.isString() || value.isNumeric() || value.isBool()) return value.asString();
  } catch (const std::exception&) {
  }
  return std::string();
}

}  // namespace applet_host_internal
