#include "foundation/outside_json.h"

#include <json/json.h>

#include <exception>
#include <memory>

#include "foundation/string_utils.h"

namespace QUILUtils {
namespace {

// The blanks JSON allows between tokens.
constexpr char kJsonBlanks[] = " \t\n\r";

// Every member name and string of the document is UTF-8 (a \u escape of half a surrogate pair decodes to bytes that
// are not), and no comment stands anywhere: JsonCpp accepts comments in some places even when told not to, but
// attaches each one it reads to a value when it collects them.
bool PlainJson(const Json::Value& value) {
  for (const Json::CommentPlacement placement : {Json::commentBefore, Json::commentAfterOnSameLine, Json::commentAfter}) {
    if (value.hasComment(placement)) return false;
  }
  if (value.isString()) return StringUtils::IsValidUTF8(value.asString());
  if (value.isArray()) {
    for (const Json::Value& item : value) {
      if (!PlainJson(item)) return false;
    }
  } else if (value.isObject()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (!StringUtils::IsValidUTF8(it.name()) || !PlainJson(*it)) return false;
    }
  }
  return true;
}

// JsonCpp takes a NUL byte between tokens for the end of the input, so a document followed by a NUL and more text
// (a comment, a second document) passes its check for extra text. The document ends where its root value ends;
// only JSON's blanks may follow.
bool OnlyBlanksAfter(const std::string& text, const Json::Value& root) {
  const ptrdiff_t end = root.getOffsetLimit();
  if (end <= 0 || static_cast<size_t>(end) > text.size()) return false;
  return text.find_first_not_of(kJsonBlanks, static_cast<size_t>(end)) == std::string::npos;
}

}  // namespace

bool ParseOutsideJson(const std::string& text, Json::Value& out) {
  if (!StringUtils::IsValidUTF8(text)) return false;
  try {
    Json::CharReaderBuilder builder;
    // Comments are read and kept only to be found and refused below.
    builder["allowComments"] = true;
    builder["collectComments"] = true;
    builder["allowTrailingCommas"] = false;
    builder["allowDroppedNullPlaceholders"] = false;
    builder["allowNumericKeys"] = false;
    builder["allowSingleQuotes"] = false;
    builder["allowSpecialFloats"] = false;
    builder["failIfExtra"] = true;
    builder["skipBom"] = false;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value parsed;
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &parsed, &errors) || !PlainJson(parsed) ||
        !OnlyBlanksAfter(text, parsed)) {
      return false;
    }
    out = std::move(parsed);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace QUILUtils
