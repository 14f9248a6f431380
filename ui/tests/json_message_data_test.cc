// The page message record: what it writes for the members it holds, what its splitter reads back from page text,
// and that what it writes stays one JSON object whatever the values hold.
#include "ui/json_message_data.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using Members = std::vector<std::pair<std::string, std::string>>;

// Rows add quoted members out of key order, such as progress before isCancelEnabled, so the
// expected text shows that order comes from the keys and not from insertion. The non-ASCII row
// follows the same rule: B is 0x42, b is 0x62 and the last key starts with 0xC3.
TEST(JsonMessageDataTest, WritesQuotedMembersInKeyOrderThenRawOnes) {
  const struct {
    const char* name;
    Members quoted;
    // Raw values go out with no quoting or escaping, so whoever adds one must supply valid JSON.
    // Without a quoted member the result is the empty string, not {}, even when a raw member is
    // present.
    Members raw;
    std::string expected;
  } cases[] = {
      {"nothing at all", {}, {}, ""},
      {"raw members alone write nothing", {}, {{"map", "{\"a\":1}"}}, ""},
      {"quoted members by key", {{"progress", "40"}, {"isCancelEnabled", "true"}}, {},
       "{\"isCancelEnabled\":\"true\",\"progress\":\"40\"}"},
      {"raw members after the quoted ones", {{"progress", "40"}, {"isCancelEnabled", "true"}}, {{"map", "{\"a\":1}"}},
       "{\"isCancelEnabled\":\"true\",\"progress\":\"40\",\"map\":{\"a\":1}}"},
      {"a key in both maps is written twice", {{"k", "v"}}, {{"k", "5"}}, "{\"k\":\"v\",\"k\":5}"},
      {"keys compare byte by byte", {{"b", "1"}, {"B", "2"}, {"\xC3\xA9", "3"}}, {},
       "{\"B\":\"2\",\"b\":\"1\",\"\xC3\xA9\":\"3\"}"},
      {"a quote in a value is escaped", {{"productName", "Lumera \"Pro\""}}, {},
       "{\"productName\":\"Lumera \\\"Pro\\\"\"}"},
      {"a backslash and control characters are escaped", {{"path", "C:\\x\n\t\x01"}}, {},
       "{\"path\":\"C:\\\\x\\n\\t\\u0001\"}"},
      {"a quote in a key is escaped", {{"a\"b", "c"}}, {}, "{\"a\\\"b\":\"c\"}"},
      {"raw values are written as stored", {{"k", "v"}}, {{"list", "[\"a\\\"b\"]"}},
       "{\"k\":\"v\",\"list\":[\"a\\\"b\"]}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JsonMessageData data;
    for (const auto& [key, value] : c.quoted) EXPECT_TRUE(data.addStringValue(key, value));
    for (const auto& [key, value] : c.raw) EXPECT_TRUE(data.addRawValue(key, value));
    EXPECT_EQ(data.toString(), c.expected);
  }
}

TEST(JsonMessageDataTest, AKeyAlreadyPresentKeepsItsFirstValue) {
  JsonMessageData data;
  EXPECT_TRUE(data.addStringValue("k", "first"));
  EXPECT_FALSE(data.addStringValue("k", "second"));
  // The duplicate check looks only within the map being added to, so the quoted k does not block a
  // raw k.
  EXPECT_TRUE(data.addRawValue("k", "1"));
  EXPECT_FALSE(data.addRawValue("k", "2"));
  EXPECT_EQ(data.getValue("k"), "first");
  EXPECT_EQ(data.toString(), "{\"k\":\"first\",\"k\":1}");
}

// Splitting happens at commas and colons even inside quotes. For {"k":"x,y"} the pieces are
// {"k":"x and y"}; the second has no colon, and what follows its quote, }, becomes both key and
// value. Unlike addStringValue, reading replaces the value of a repeated key.
TEST(JsonMessageDataTest, ReadsPageTextPieceByPiece) {
  const struct {
    const char* name;
    std::string text;
    std::map<std::string, std::string> expected;  // every key of the quoted map after reading
  } cases[] = {
      {"two members", "{\"a\":\"1\",\"b\":\"2\"}", {{"a", "1"}, {"b", "2"}}},
      {"a comma in a value splits the piece", "{\"k\":\"x,y\"}", {{"k", "x"}, {"}", "}"}}},
      {"a colon in a value loses the value", "{\"u\":\"https://h/p\"}", {{"u", "}"}}},
      {"an unquoted value keeps what follows", "{\"n\":5}", {{"n", "5}"}}},
      {"a repeated key keeps the later value", "{\"k\":\"1\",\"k\":\"2\"}", {{"k", "2"}}},
      {"a piece without a colon is key and value", "{\"alone\"}", {{"alone", "alone"}}},
      {"empty text", "", {{"", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JsonMessageData data;
    EXPECT_TRUE(data.parse(c.text));
    // getValue also gives an empty string for an absent key, so this cannot settle the empty text
    // row. The toString comparison does: one empty key writes {"":""}, no key writes nothing.
    for (const auto& [key, value] : c.expected) EXPECT_EQ(data.getValue(key), value) << key;
    // The quoted map holds exactly these keys: rewriting it gives the same members.
    JsonMessageData expected;
    for (const auto& [key, value] : c.expected) expected.addStringValue(key, value);
    EXPECT_EQ(data.toString(), expected.toString());
  }
  JsonMessageData data;
  data.parse("{\"a\":\"1\",\"b\":\"2\"}");
  EXPECT_EQ(data.getValue("c"), "");
}

TEST(JsonMessageDataTest, RawMembersAreNotRead) {
  JsonMessageData data;
  data.addRawValue("n", "5");
  // The lookup covers quoted members only, so a raw member looks the same as a missing one.
  EXPECT_EQ(data.getValue("n"), "");
}

TEST(JsonMessageDataTest, WhatItWritesReadsBackWhole) {
  // Plain texts come back through its own splitter; any text comes back through a JSON parser.
  const struct {
    const char* name;
    // In the U+0001 row the z ends the hex escape, which would otherwise absorb a following hex
    // digit. The written-out escape is six characters, and its backslash must be doubled or the
    // parser would return a double quote.
    std::string value;
    bool plain;
  } cases[] = {
      {"plain", "Lumera 2024", true},
      {"non-ASCII", "\xC3\xBC\xE2\x82\xAC", true},
      {"a double quote", "say \"hi\"", false},
      {"a backslash", "C:\\Users", false},
      {"a line break", "one\ntwo", false},
      {"U+0001 and U+001F", std::string("a\x01z\x1f", 4), false},
      {"an escape already written out", "\\u0022", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JsonMessageData data;
    data.addStringValue("key", c.value);
    data.addStringValue("other", "x");
    const std::string text = data.toString();

    Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value parsed;
    std::string errors;
    ASSERT_TRUE(reader->parse(text.data(), text.data() + text.size(), &parsed, &errors)) << text << errors;
    ASSERT_TRUE(parsed.isObject());
    // The count comes before the lookups because operator[] on a non-const Json::Value inserts a
    // null member for a missing key.
    EXPECT_EQ(parsed.size(), 2u);
    EXPECT_EQ(parsed["key"].asString(), c.value);
    EXPECT_EQ(parsed["other"].asString(), "x");

    if (c.plain) {
      JsonMessageData back;
      back.parse(text);
      EXPECT_EQ(back.getValue("key"), c.value);
      EXPECT_EQ(back.getValue("other"), "x");
    }
  }
}

}  // namespace
