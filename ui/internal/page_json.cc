/*
 * Converts between the native text encoding and JsonCpp's UTF-8 at the edges of parsing and
 * writing, so callers pass and get native text. What JsonCpp throws while parsing, looking up or
 * writing ends as false or an empty string.
 */
#include "ui/internal/page_json.h"

#include <memory>

#include "foundation/string_utils.h"

namespace ui {

bool ParsePageObject(const std::string& text, Json::Value& out) {
  const std::string utf8 = StringUtils::NativeToUTF8(text);
  try {
    Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value parsed;
    std::string errors;
    if (!reader->parse(utf8.data(), utf8.data() + utf8.size(), &parsed, &errors) || !parsed.isObject()) return false;
    for (const std::string& name : parsed.getMemberNames()) {
      if (!parsed[name].isString()) return false;
    }
    // Set only after each member has passed, so a refused text leaves the caller's value as it
    // was.
    out = std::move(parsed);
    return true;
  } catch (const std::exception&) {
    // JsonCpp throws, for one, on nesting beyond its stack limit.
    return false;
  }
}

std::string MemberText(const Json::Value& object, const char* name) {
  try {
    if (!object.isObject()) return "";
    const Json::Value* member = object.find(name, name + std::char_traits<char>::length(name));
    return member != nullptr && member->isString() ? StringUtils::UTF8ToNative(member->asString()) : "";
  } catch (const std::exception&) {
    return "";
  }
}

std::string CompactJson(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = false;
  try {
    return StringUtils::UTF8ToNative(Json::writeString(builder, value) + "\n");
  } catch (const std::exception&) {
    return "";
  }
}

}  // namespace ui
