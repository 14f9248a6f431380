/*
 * Turns text in the native encoding into JSON objects and back, converting to UTF-8 for the parser
 * and from it for results. Failures come back as false or an empty string.
 */
#include "mediator/internal/page_json.h"

#include <exception>

#include "foundation/outside_json.h"
#include "foundation/string_utils.h"

namespace mediator {
namespace {

const Json::Value* Member(const Json::Value& object, const char* name) {
  return object.find(name, name + std::char_traits<char>::length(name));
}

}  // namespace

// On false, out keeps its old value. A name in read may be missing or null, but an object or array
// under it rejects the whole text.
bool ParsePageObject(const std::string& text, Json::Value& out, std::initializer_list<const char*> read) {
  Json::Value parsed;
  if (!QUILUtils::ParseOutsideJson(StringUtils::NativeToUTF8(text), parsed) || !parsed.isObject()) return false;
  for (const char* name : read) {
    const Json::Value* member = Member(parsed, name);
    if (member != nullptr && (member->isObject() || member->isArray())) return false;
  }
  out = std::move(parsed);
  return true;
}

std::string MemberText(const Json::Value& object, const char* name) {
  try {
    if (!object.isObject()) return "";
    const Json::Value* member = Member(object, name);
    // Numbers and booleans become text, such as "true"; null gives "".
    if (member == nullptr || !(member->isString() || member->isNumeric() || member->isBool())) return "";
    return StringUtils::UTF8ToNative(member->asString());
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

}  // namespace mediator
