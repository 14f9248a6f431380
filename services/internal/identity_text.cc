/*
 * Small text and JSON helpers for building request addresses and bodies and for reading replies
 * without exceptions. The readers build on each other: StringMember asks JsonMember, which copes
 * with a value that is no object.
 */
#include "services/internal/identity_text.h"

#include <json/json.h>

#include <exception>
#include <memory>
#include <sstream>

#include "analytics/text_sanitizer.h"
#include "foundation/outside_json.h"
#include "foundation/string_utils.h"

std::string UrlEncoded(const std::string& value) {
  std::string text = StringUtils::IsValidUTF8(value) ? value : AnalyticsFramework::ToValidUTF8(value);
  StringUtils::GetURLEncodedString(text);
  return text;
}

void AppendQuerySeparator(std::string& url) {
  // Only the first "?" counts: "page" becomes "page?", "page?" stays, and "page?x=1" becomes
  // "page?x=1&".
  const size_t mark = url.find('?');
  if (mark == std::string::npos) {
    url += "?";
  } else if (mark + 1 != url.size()) {
    url += "&";
  }
}

std::string PlainGuid() {
  std::string guid;
  StringUtils::GUIDString(guid);
  StringUtils::Replace(guid, "{", "");
  StringUtils::Replace(guid, "}", "");
  StringUtils::Replace(guid, "-", "");
  return guid;
}

// A fragment is cut as well, so "a/b#c?d" gives "a/b"; with neither sign present the whole text
// comes back.
std::string WithoutQuery(const std::string& url) { return url.substr(0, url.find_first_of("?#")); }

bool ParseJson(const std::string& text, Json::Value& out) { return QUILUtils::ParseOutsideJson(text, out); }

std::string JsonText(const Json::Value& value) {
  try {
    if (value.isString() || value.isNumeric() || value.isBool()) return value.asString();
  } catch (const std::exception&) {
  }
  return "";
}

const Json::Value* JsonMember(const Json::Value& value, const std::string& name) {
  if (!value.isObject()) return nullptr;
  // The result points into value, so it is usable only while that document lives unchanged.
  return value.find(name.data(), name.data() + name.size());
}

std::string StringMember(const Json::Value& value, const std::string& name) {
  const Json::Value* member = JsonMember(value, name);
  return member != nullptr && member->isString() ? member->asString() : "";
}

std::string CompactJson(const Json::Value& value) {
  try {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    return Json::writeString(builder, value) + "\n";
  } catch (const std::exception&) {
    return "";
  }
}
