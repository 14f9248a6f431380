// JsonMessageData: the flat record in which native code builds, and from which it reads back, the data of a page
// message that is a JSON object. It writes its own JSON text and reads JSON with JsonCpp, so that what it writes
// reads back as the same record.
//
// Two maps ordered by key (byte by byte): quoted values, written as JSON strings, and raw values, written as they
// are stored (a number, true, an object already in JSON form). A key may stand in both. toString writes the quoted
// members first, then the raw ones, without blanks; it is empty while there is no quoted member. In keys and quoted
// values `"`, `\` and the control characters U+0000-U+001F are escaped, so a quote in a product name or a URL
// cannot end the string early; text without them is written byte for byte. A member JSON cannot carry costs
// itself alone, never its neighbours (one WARN each): a quoted value that is not UTF-8 is written empty, a raw
// value that does not read back as one JSON value is written null, and a member whose key is not UTF-8 is left
// out; so every member toString writes, parse reads back. parse reads a JSON object strictly
// (foundation/outside_json.h): its string members become quoted values, every other member a raw value in JSON's
// compact form; text that is not such an object is not read. JSON keeps one member per name, so a key written in
// both maps reads back as the later (raw) one.
//
//   JsonMessageData data;
//   data.addStringValue("progress", "40");
//   data.addStringValue("isCancelEnabled", "true");
//   data.toString();  // {"isCancelEnabled":"true","progress":"40"}
//
// Thread rules: a plain value; one thread at a time per record.
#pragma once

#include <map>
#include <string>

class JsonMessageData {
 public:
  JsonMessageData();
  ~JsonMessageData();

  // Inserts the member and returns true; a key already there keeps its value and gives false.
  bool addStringValue(const std::string& key, const std::string& value);
  bool addRawValue(const std::string& key, const std::string& value);
  // The quoted member's value, "" when absent (raw members are not consulted).
  std::string getValue(const std::string& key) const;
  // Adds the members of a JSON object text (a repeated key keeps the later value); false, the record unchanged,
  // when the text is not one.
  bool parse(const std::string& text);
  std::string toString() const;

 private:
  std::map<std::string, std::string> quotedValues_;
  std::map<std::string, std::string> rawValues_;
};
