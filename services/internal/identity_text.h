// The text rules the account services apply in one place: percent-encoding of values for queries and form
// bodies, the query separator rule, and reading the services' JSON strictly (foundation/outside_json.h).
//
// Thread rules: pure functions; any thread.
#pragma once

#include <string>

namespace Json {
class Value;
}

// The value percent-encoded for a query or a form body; bytes that are not UTF-8 are first replaced by U+FFFD,
// so that nothing is left unencoded.
std::string UrlEncoded(const std::string& value);

// Appends "?" when the URL is empty or has none, nothing when its first "?" is its last character, else "&".
void AppendQuerySeparator(std::string& url);

// A new GUID without braces and hyphens: 32 upper-case hexadecimal digits.
std::string PlainGuid();

// The URL up to its query, for log lines.
std::string WithoutQuery(const std::string& url);

// Parses a JSON document of a service or a page: JSON only, UTF-8 only, no comments and nothing after it; false
// (out untouched) when it is not such a document.
bool ParseJson(const std::string& text, Json::Value& out);
// A member's text: strings as they are, numbers and booleans written out, "" for everything else.
std::string JsonText(const Json::Value& value);
// The member `name` of an object; null when `value` is no object or has no such member.
const Json::Value* JsonMember(const Json::Value& value, const std::string& name);
// The member's text when it is a string; "" for anything else (absent, another type, `value` no object).
std::string StringMember(const Json::Value& value, const std::string& name);
// The document in JsonCpp's compact form with a line feed at the end.
std::string CompactJson(const Json::Value& value);
