// Reading JSON that comes from outside the installer (a service's reply, a page's message data) with JsonCpp, as
// the format defines it and nothing more: no comments (JsonCpp would keep them and write them back, and a line
// comment written inline swallows the rest of a document), nothing but blanks after the document (also no NUL
// byte, which JsonCpp would take for the end of the input), no trailing commas, no single quotes or special
// numbers, and UTF-8 text only, escapes included (a lone surrogate is not text). A document that is not such JSON
// is not readable.
//
// Thread rules: pure functions; any thread.
#pragma once

#include <string>

namespace Json {
class Value;
}

namespace QUILUtils {

// Parses `text` into `out`; false (out untouched, nothing thrown) when it is not readable as above.
bool ParseOutsideJson(const std::string& text, Json::Value& out);

}  // namespace QUILUtils
