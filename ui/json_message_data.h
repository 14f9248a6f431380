// JsonMessageData: the flat record in which native code builds, and from which it reads back, the data of a page
// message that is a JSON object of text members. It writes its own JSON text and reads with its own splitter: one
// level of members, texts only.
//
// Two maps ordered by key (byte by byte): quoted values, written as JSON strings, and raw values, written as they
// are stored (a number, true, an object already in JSON form). A key may stand in both. toString writes the quoted
// members first, then the raw ones, without blanks; it is empty while there is no quoted member. In keys and quoted
// values `"`, `\` and the control characters U+0000-U+001F are escaped, so a quote in a product name or a URL
// cannot end the string early; text without them is written byte for byte. parse is the plain splitter the pages'
// answers are read with: it splits at every comma and each piece at its last colon, keeps what lies between the
// first pair of double quotes of each part, and takes no escapes (a value holding a comma or a colon does not read
// back whole).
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
  // Fills the quoted members from a flat JSON object text (a repeated key keeps the later value). Always true.
  bool parse(const std::string& text);
  std::string toString() const;

 private:
  void storePiece(const std::string& piece);

  std::map<std::string, std::string> quotedValues_;
  std::map<std::string, std::string> rawValues_;
};
