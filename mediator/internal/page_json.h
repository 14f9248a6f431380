// JSON as the view mediators exchange it with the pages (JsonCpp): page data read strictly as an object whose
// members are read by their JSON type, and native data written in JsonCpp's compact form.
//
// Thread rules: no state; any thread.
#pragma once

#include <json/json.h>

#include <initializer_list>
#include <string>

namespace mediator {

// Page data of the messages that carry JSON: a JSON object, read strictly (no comments, nothing after it, UTF-8
// only: foundation/outside_json.h), whose members named in `read` (the ones the message uses) are absent or a
// text, a number, a boolean or null. False for anything else (no such JSON, another root, a member read that is
// an object or an array): such data is not the page's. Members the message does not read may be of any kind.
bool ParsePageObject(const std::string& text, Json::Value& out, std::initializer_list<const char*> read = {});
// A member by its JSON type: a text as it is, a number as JSON writes it, a boolean as "true" or "false"; "" when
// the value is no object, or the member is absent, null or of another kind.
std::string MemberText(const Json::Value& object, const char* name);
// The value in JsonCpp's compact form, followed by a line break, as the pages receive native data; non-ASCII
// characters are written as \u escapes.
std::string CompactJson(const Json::Value& value);

}  // namespace mediator
