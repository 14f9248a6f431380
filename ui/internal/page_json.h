// JSON as the view mediators exchange it with the pages (JsonCpp): page data read as a flat object of text
// members, and native data written in JsonCpp's compact form.
//
// Thread rules: no state; any thread.
#pragma once

#include <json/json.h>

#include <string>

namespace ui {

// Page data of the messages that carry JSON: an object whose members are all texts. False for anything else (no
// JSON, another root, a member that is an object, array, number, boolean or null): such data is not the page's.
bool ParsePageObject(const std::string& text, Json::Value& out);
// The text of a member; "" when the value is no object, the member is absent or it is not a text.
std::string MemberText(const Json::Value& object, const char* name);
// The value in JsonCpp's compact form, followed by a line break, as the pages receive native data; non-ASCII
// characters are written as \u escapes.
std::string CompactJson(const Json::Value& value);

}  // namespace ui
