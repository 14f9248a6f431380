// JSON from outside read as the format defines it: what is read, what is refused, and that a refused document
// leaves the caller's value as it was.
#include "foundation/outside_json.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <string>

namespace {

using namespace std::string_literals;

// Each row pairs a text with the expected verdict. The value is preset to a marker before the
// call, so a parser that wrote part of a refused document into it would be noticed.
TEST(OutsideJsonTest, ReadsJsonAndRefusesEverythingElse) {
  const struct {
    const char* name;
    // Held as std::string because several rows carry a NUL inside. A plain char pointer would end
    // at that NUL, and "12\0" "3"s would arrive as a readable 12 instead of four bytes. That
    // literal is in two pieces because \03 would be read as one octal escape.
    std::string text;
    bool readable;
  } rows[] = {
      {"an object", "{\"a\":\"1\",\"n\":2,\"list\":[true,null]}", true},
      {"blanks around it", " \n{\"a\":\"1\"}\t\r\n", true},
      {"a value that is no object", "\"text\"", true},
      {"escaped characters", "{\"a\":\"\\u00fc \\ud83d\\ude00 \\\" \\\\\"}", true},
      {"UTF-8 text", "{\"a\":\"\xC3\xBC\xE2\x82\xAC\"}", true},
      {"a line comment", "{\"a\":\"1\" // note\n}", false},
      {"a block comment", "{/* note */\"a\":\"1\"}", false},
      {"a comment after the document", "{\"a\":\"1\"} // note", false},
      {"a second document", "{\"a\":\"1\"}{\"b\":\"2\"}", false},
      {"text after the document", "{\"a\":\"1\"} x", false},
      {"a trailing comma", "{\"a\":\"1\",}", false},
      {"single quotes", "{'a':'1'}", false},
      {"a special number", "{\"a\":NaN}", false},
      {"a byte that is not UTF-8 in a string", "{\"a\":\"\xC3\"}", false},
      {"Latin-1 text", "{\"a\":\"caf\xE9\"}", false},
      {"an overlong form", "{\"a\":\"\xC0\xAF\"}", false},
      {"a lone high surrogate", "{\"a\":\"\\ud83d\"}", false},
      {"a lone low surrogate", "{\"a\":\"\\ude00\"}", false},
      {"a lone surrogate in a member name", "{\"\\udc00\":\"1\"}", false},
      {"a byte order mark", "\xEF\xBB\xBF{\"a\":\"1\"}", false},
      {"a NUL after the document", "{\"a\":\"1\"}\0"s, false},
      {"a NUL and a comment after the document", "{\"a\":\"1\"}\0// note"s, false},
      {"a NUL and a second document", "{\"a\":\"1\"}\0{\"b\":\"2\"}"s, false},
      {"a NUL after an array", "[1,2]\0x"s, false},
      {"a NUL after a number", "12\0" "3"s, false},
      {"a NUL after a text", "\"text\"\0\"more\""s, false},
      {"a NUL after blanks after the document", "{\"a\":\"1\"} \n\0x"s, false},
      {"a NUL between members", "{\"a\":\"1\",\0\"b\":\"2\"}"s, false},
      {"a NUL before the document", "\0{\"a\":\"1\"}"s, false},
      {"a NUL alone", "\0"s, false},
      {"a NUL written as an escape", "{\"a\":\"x\\u0000y\"}", true},
      {"nothing", "", false},
      {"cut short", "{\"a\":", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Made anew for each row, so a document read in one row cannot pass for a change made by the
    // next.
    Json::Value value("kept");
    EXPECT_EQ(QUILUtils::ParseOutsideJson(row.text, value), row.readable);
    // For readable rows only the return value is checked here; the next test compares content.
    if (!row.readable) {
      EXPECT_EQ(value, Json::Value("kept"));
    }
  }
}

TEST(OutsideJsonTest, WhatIsReadWritesBackAsTheSameDocument) {
  Json::Value value;
  // Stops the test on failure, since the comparison below would then only describe an unfilled
  // value.
  ASSERT_TRUE(QUILUtils::ParseOutsideJson("{\"b\":[1,2.5,\"x\"],\"a\":{\"c\":false}}", value));
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  // JsonCpp keeps object members sorted by name, so "a" comes out before "b" although the input
  // has them the other way round. Array elements keep their order.
  EXPECT_EQ(Json::writeString(builder, value), "{\"a\":{\"c\":false},\"b\":[1,2.5,\"x\"]}");
}

}  // namespace
