#include "platform/property_list.h"

#include <gtest/gtest.h>

namespace {

using platform::PlistValue;

TEST(PropertyListTest, RoundTripsEveryKind) {
  PlistValue root = PlistValue::MakeDictionary();
  root.Set("name", PlistValue::String("a & <b>"));
  root.Set("count", PlistValue::Integer(-42));
  root.Set("ratio", PlistValue::Real(1.5));
  root.Set("on", PlistValue::Boolean(true));
  root.Set("off", PlistValue::Boolean(false));
  root.Set("blob", PlistValue::Data(std::string("\x00\x01\xff", 3)));
  root.Set("when", PlistValue::Date("2026-01-02T03:04:05Z"));
  PlistValue list = PlistValue::MakeArray();
  list.Append(PlistValue::String("x"));
  list.Append(PlistValue::MakeDictionary());
  root.Set("list", list);

  auto parsed = platform::ParsePropertyList(platform::WritePropertyList(root).value_or(""));
  ASSERT_TRUE(parsed && parsed->IsDictionary());
  EXPECT_EQ(parsed->FindString("name"), "a & <b>");
  EXPECT_EQ(parsed->Find("count")->integer(), -42);
  EXPECT_DOUBLE_EQ(parsed->Find("ratio")->real(), 1.5);
  EXPECT_TRUE(parsed->Find("on")->boolean());
  EXPECT_FALSE(parsed->Find("off")->boolean());
  EXPECT_EQ(parsed->Find("blob")->text(), std::string("\x00\x01\xff", 3));
  EXPECT_EQ(parsed->Find("when")->kind(), PlistValue::Kind::kDate);
  ASSERT_EQ(parsed->Find("list")->array().size(), 2u);
  EXPECT_TRUE(parsed->Find("list")->array()[1].IsDictionary());
  // Keys keep document order.
  EXPECT_EQ(parsed->dictionary().front().first, "name");
  EXPECT_EQ(parsed->dictionary().back().first, "list");
}

TEST(PropertyListTest, RejectsMalformedDocuments) {
  const char* cases[] = {
      "",
      "<plist><dict><key>a</key></dict></plist>",               // key without value
      "<plist><dict><string>a</string></dict></plist>",         // value without key
      "<plist><unknown/></plist>",
      "<plist><dict><key>a</key><string>x</string></dict>",     // not well formed
  };
  for (const char* xml : cases) EXPECT_FALSE(platform::ParsePropertyList(xml)) << xml;
}

// The writer writes exactly the nesting the reader takes: the deepest readable value round-trips, one level more
// is refused by both, so nothing written is unreadable.
TEST(PropertyListTest, WriterAndReaderAgreeOnTheDeepestNesting) {
  struct Case {
    const char* name;
    bool arrays;  // nested arrays, else nested dictionaries
    int depth;    // of the innermost value
    bool written;
  };
  const Case cases[] = {
      {"arrays at the deepest level", true, platform::kMaxPropertyListDepth, true},
      {"arrays one level deeper", true, platform::kMaxPropertyListDepth + 1, false},
      {"dictionaries at the deepest level", false, platform::kMaxPropertyListDepth, true},
      {"dictionaries one level deeper", false, platform::kMaxPropertyListDepth + 1, false},
      {"arrays deeper than the XML parser takes", true, 300, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlistValue value = PlistValue::String("inner");
    for (int level = 0; level < c.depth; ++level) {
      value = c.arrays ? PlistValue::MakeArray({value}) : PlistValue::MakeDictionary({{"k", value}});
    }
    const std::optional<std::string> xml = platform::WritePropertyList(value);
    ASSERT_EQ(xml.has_value(), c.written);
    if (xml) {
      EXPECT_TRUE(platform::ParsePropertyList(*xml).has_value());
    }
    // What the writer refuses, the reader refuses too.
    std::string deep = "<plist>";
    for (int level = 0; level < c.depth; ++level) deep += c.arrays ? "<array>" : "<dict><key>k</key>";
    deep += "<string>inner</string>";
    for (int level = 0; level < c.depth; ++level) deep += c.arrays ? "</array>" : "</dict>";
    EXPECT_EQ(platform::ParsePropertyList(deep + "</plist>").has_value(), c.written);
  }
}

TEST(PropertyListTest, LookupsOnNonDictionaries) {
  PlistValue text = PlistValue::String("x");
  EXPECT_EQ(text.Find("a"), nullptr);
  EXPECT_FALSE(text.FindString("a"));
  PlistValue dict = PlistValue::MakeDictionary();
  dict.Set("n", PlistValue::Integer(1));
  EXPECT_FALSE(dict.FindString("n"));  // present but not a string
}

}  // namespace
