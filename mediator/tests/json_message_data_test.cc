// The page message record: what it writes for the members it holds, what it reads back from JSON text, and that
// what it writes stays one JSON object whatever the values hold and reads back as the same record.
#include "mediator/json_message_data.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "foundation/string_utils.h"

namespace {

using Members = std::vector<std::pair<std::string, std::string>>;

TEST(JsonMessageDataTest, WritesQuotedMembersInKeyOrderThenRawOnes) {
  const struct {
    const char* name;
    Members quoted;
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
  EXPECT_TRUE(data.addRawValue("k", "1"));
  EXPECT_FALSE(data.addRawValue("k", "2"));
  EXPECT_EQ(data.getValue("k"), "first");
  EXPECT_EQ(data.toString(), "{\"k\":\"first\",\"k\":1}");
}

TEST(JsonMessageDataTest, ReadsAJsonObjectMemberByMember) {
  const struct {
    const char* name;
    std::string text;
    bool read;
    Members quoted;  // every member of the quoted map after reading
    Members raw;     // every member of the raw map
  } cases[] = {
      {"two members", "{\"a\":\"1\",\"b\":\"2\"}", true, {{"a", "1"}, {"b", "2"}}, {}},
      {"a comma in a value", "{\"k\":\"x,y\"}", true, {{"k", "x,y"}}, {}},
      {"a colon in a value", "{\"u\":\"https://h/p\"}", true, {{"u", "https://h/p"}}, {}},
      {"a backslash and a quote, escaped", "{\"p\":\"C:\\\\x \\\"q\\\"\"}", true, {{"p", "C:\\x \"q\""}}, {}},
      {"escapes of control characters and beyond ASCII", "{\"e\":\"a\\n\\u0001\\u00fc\"}", true,
       {{"e", "a\n\x01\xC3\xBC"}}, {}},
      {"a number, a boolean, an object and null are raw", "{\"n\":5,\"t\":true,\"o\":{\"a\":[1]},\"z\":null}", true,
       {}, {{"n", "5"}, {"o", "{\"a\":[1]}"}, {"t", "true"}, {"z", "null"}}},
      {"a repeated key keeps the later value", "{\"k\":\"1\",\"k\":\"2\"}", true, {{"k", "2"}}, {}},
      {"the splitter's pieces are not read", "{\"alone\"}", false, {}, {}},
      {"a comment is not read", "{\"a\":\"1\"} // more", false, {}, {}},
      {"a NUL and a second object after it are not read", std::string("{\"a\":\"1\"}") + '\0' + "{\"b\":\"2\"}",
       false, {}, {}},
      {"text that is not UTF-8 is not read", "{\"a\":\"caf\xE9\"}", false, {}, {}},
      {"no object", "[\"a\"]", false, {}, {}},
      {"empty text", "", false, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JsonMessageData data;
    EXPECT_EQ(data.parse(c.text), c.read);
    for (const auto& [key, value] : c.quoted) EXPECT_EQ(data.getValue(key), value) << key;
    // The maps hold exactly these members: rewriting them gives the same text.
    JsonMessageData expected;
    for (const auto& [key, value] : c.quoted) expected.addStringValue(key, value);
    for (const auto& [key, value] : c.raw) expected.addRawValue(key, value);
    if (c.quoted.empty()) {
      // Without a quoted member nothing is written: compare with one added on both sides.
      data.addStringValue("probe", "");
      expected.addStringValue("probe", "");
    }
    EXPECT_EQ(data.toString(), expected.toString());
  }
  JsonMessageData data;
  data.parse("{\"a\":\"1\",\"b\":\"2\"}");
  EXPECT_EQ(data.getValue("c"), "");
}

// A member JSON cannot carry (bytes that are not UTF-8 in a key or a value, a raw value that is no JSON value)
// costs itself alone: the record still reads back with every other member.
TEST(JsonMessageDataTest, AMemberJsonCannotCarryCostsItselfAlone) {
  const struct {
    const char* name;
    Members quoted;
    Members raw;
    Members quotedBack;  // every quoted member read back
    Members rawBack;     // every raw member read back
  } cases[] = {
      {"a Latin-1 file name goes empty, the locale stays", {{"locale", "en_US"}, {"path", "/home/u/caf\xE9"}}, {},
       {{"locale", "en_US"}, {"path", ""}}, {}},
      {"a value cut inside a character", {{"a", "\xC3"}, {"b", "\xC3\xBC"}}, {}, {{"a", ""}, {"b", "\xC3\xBC"}}, {}},
      {"a lone surrogate's bytes", {{"a", "\xED\xA0\x80"}, {"b", "2"}}, {}, {{"a", ""}, {"b", "2"}}, {}},
      {"a key that is not UTF-8 leaves its member out", {{"caf\xE9", "x"}, {"locale", "en_US"}}, {},
       {{"locale", "en_US"}}, {}},
      {"a raw key that is not UTF-8 leaves its member out", {{"k", "v"}}, {{"\xFF", "1"}, {"n", "2"}},
       {{"k", "v"}}, {{"n", "2"}}},
      {"raw values that are no JSON value go null", {{"k", "v"}},
       {{"members", "1,\"x\":2"},
        {"latin", "{\"a\":\"caf\xE9\"}"},
        {"comment", "{} // note"},
        {"nul", std::string("{}\0{}", 5)},
        {"empty", ""},
        {"fine", "[1]"}},
       {{"k", "v"}},
       {{"comment", "null"}, {"empty", "null"}, {"fine", "[1]"}, {"latin", "null"}, {"members", "null"},
        {"nul", "null"}}},
      {"every quoted key left out leaves the raw members", {{"\xFF", "x"}}, {{"n", "1"}}, {}, {{"n", "1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JsonMessageData data;
    for (const auto& [key, value] : c.quoted) data.addStringValue(key, value);
    for (const auto& [key, value] : c.raw) data.addRawValue(key, value);
    const std::string text = data.toString();
    JsonMessageData back;
    ASSERT_TRUE(back.parse(text)) << text;
    for (const auto& [key, value] : c.quotedBack) EXPECT_EQ(back.getValue(key), value) << key;
    // Exactly these members: rewriting them gives the same text.
    JsonMessageData expected;
    for (const auto& [key, value] : c.quotedBack) expected.addStringValue(key, value);
    for (const auto& [key, value] : c.rawBack) expected.addRawValue(key, value);
    back.addStringValue("probe", "");
    expected.addStringValue("probe", "");
    EXPECT_EQ(back.toString(), expected.toString());
  }
}

// Records of random members, their bytes drawn from JSON's own characters, controls and bytes that are not UTF-8:
// whatever toString writes, parse reads back, with every member whose key is UTF-8.
TEST(JsonMessageDataTest, AnyRecordItWritesReadsBackWithEveryMember) {
  const std::string pieces[] = {"a", "Z", "0", " ", "\"", "\\", "/", ",", ":", "{", "}", "[", "]", "\n",
                                std::string(1, '\0'), "\x01", "\x1F", "\x7F", "\xC3\xBC", "\xE2\x82\xAC",
                                "\xF0\x9F\x98\x80", "\xE9", "\xC3", "\xFF", "\xED\xA0\x80", "\\u0000"};
  std::mt19937 draw(20240611);
  auto text = [&] {
    std::string out;
    for (size_t n = draw() % 6; n > 0; --n) out += pieces[draw() % std::size(pieces)];
    return out;
  };
  for (int round = 0; round < 500; ++round) {
    JsonMessageData data;
    // One plain member, so the record never reads back empty.
    std::map<std::string, std::string> quoted = {{"plain", "1"}};
    data.addStringValue("plain", "1");
    for (size_t n = draw() % 5; n > 0; --n) {
      const std::string key = text();
      const std::string value = text();
      if (data.addStringValue(key, value)) quoted[key] = value;
    }
    const std::string written = data.toString();
    SCOPED_TRACE(written);
    JsonMessageData back;
    ASSERT_TRUE(back.parse(written));
    for (const auto& [key, value] : quoted) {
      if (!StringUtils::IsValidUTF8(key)) continue;
      EXPECT_EQ(back.getValue(key), StringUtils::IsValidUTF8(value) ? value : "") << key;
    }
    EXPECT_EQ(back.toString(), written);
  }
}

TEST(JsonMessageDataTest, RawMembersAreNotRead) {
  JsonMessageData data;
  data.addRawValue("n", "5");
  EXPECT_EQ(data.getValue("n"), "");
}

TEST(JsonMessageDataTest, WhatItWritesReadsBackAsTheSameRecord) {
  // Any text comes back the same, through a JSON parser and through the record's own reading, however often it is
  // written and read again.
  const struct {
    const char* name;
    std::string value;
  } cases[] = {
      {"plain", "Lumera 2024"},
      {"non-ASCII", "\xC3\xBC\xE2\x82\xAC"},
      {"a double quote", "say \"hi\""},
      {"a backslash", "C:\\Users"},
      {"a line break", "one\ntwo"},
      {"U+0001 and U+001F", std::string("a\x01z\x1f", 4)},
      {"an escape already written out", "\\u0022"},
      {"a comma and a colon", "https://h/p?a=1,b=2"},
      {"braces", "{\"x\":1}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JsonMessageData data;
    data.addStringValue("key", c.value);
    data.addStringValue("other", "x");
    data.addRawValue("count", "3");
    const std::string text = data.toString();

    Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value parsed;
    std::string errors;
    ASSERT_TRUE(reader->parse(text.data(), text.data() + text.size(), &parsed, &errors)) << text << errors;
    ASSERT_TRUE(parsed.isObject());
    EXPECT_EQ(parsed.size(), 3u);
    EXPECT_EQ(parsed["key"].asString(), c.value);
    EXPECT_EQ(parsed["other"].asString(), "x");

    std::string written = text;
    for (int round = 0; round < 3; ++round) {
      JsonMessageData back;
      ASSERT_TRUE(back.parse(written));
      EXPECT_EQ(back.getValue("key"), c.value) << "round " << round;
      EXPECT_EQ(back.getValue("other"), "x");
      EXPECT_EQ(back.toString(), text) << "round " << round;
      written = back.toString();
    }
  }
}

}  // namespace
