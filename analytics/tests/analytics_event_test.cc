/*
 * Checks the exact text that events and the client descriptor turn into, along with the helpers
 * for text repair, time stamps, GUIDs and bounded copies. Attributes and fields are set on an
 * event, and toJSONString or toXMLString then renders them; the result is compared whole, so a
 * change of spacing or member order fails a test. The cases share no objects. Only the time stamp
 * case touches process state, the TZ variable, and it puts that back.
 */
#include "analytics/analytics_event.h"

#include <gtest/gtest.h>
#include <json/json.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <regex>

#include "analytics/analytics_helpers.h"
#include "analytics/client_app_descriptor.h"
#include "analytics/qelt_event.h"
#include "analytics/ravix_event.h"
#include "analytics/text_sanitizer.h"

namespace {

using namespace AnalyticsFramework;

TEST(AnalyticsEventTest, SettingANameAgainMovesItToTheEndAndEmptyCountsAsAbsent) {
  AnalyticsEvent event;
  EXPECT_TRUE(event.setEventAttribute("a", "1"));
  EXPECT_TRUE(event.setEventAttribute("b", "2"));
  EXPECT_TRUE(event.setEventAttribute("a", "3"));
  EXPECT_FALSE(event.setEventAttribute(nullptr, "x"));
  EXPECT_FALSE(event.setEventAttribute("x", nullptr));
  // The second setting of "a" drops the pair ("a", "1") and appends ("a", "3"), so "b" now leads.
  // The two calls with a null leave the list alone.
  const std::vector<std::pair<std::string, std::string>> expected = {{"b", "2"}, {"a", "3"}};
  EXPECT_EQ(event.attributes, expected);
  event.setEventAttribute("empty", "");
  EXPECT_TRUE(event.IsEventParamPresent("a"));
  EXPECT_FALSE(event.IsEventParamPresent("empty"));
  EXPECT_FALSE(event.IsEventParamPresent("missing"));
  EXPECT_FALSE(event.IsEventParamPresent(nullptr));
  // The base event has no rendering of its own: both calls report false and must not touch the
  // caller's string.
  std::string untouched = "keep";
  EXPECT_FALSE(event.toJSONString(untouched));
  EXPECT_FALSE(event.toXMLString(untouched));
  EXPECT_EQ(untouched, "keep");
}

TEST(AnalyticsEventTest, CollectionEventIsCompactJSONWithSortedKeysAndAttributesOverFixedMembers) {
  RavixEvent event("proj", "dravel", RAVIX_ENV_STAGE);
  event.guid = "11111111-2222-3333-4444-555555555555";
  event.setEventAttribute("b", "2");
  // Same name as a member the event fills from guid. The attribute wins, so the 1111... GUID never
  // reaches the JSON.
  event.setEventAttribute("event.guid", "from-attribute");
  event.setEventAttribute("a", "1");
  std::string json;
  ASSERT_TRUE(event.toJSONString(json));
  // "a" was set after "b" yet precedes it, because keys are sorted at each level. The unset time
  // still yields its three members, as empty strings.
  EXPECT_EQ(json,
            "{\"events\":[{\"data\":{\"a\":\"1\",\"b\":\"2\",\"event.dts_end\":\"\",\"event.dts_start\":\"\","
            "\"event.guid\":\"from-attribute\"},\"environment\":\"STAGE\",\"project\":\"proj\",\"ravixtype\":"
            "\"dravel\",\"time\":\"\"}]}\n");
  // The one time field feeds three places: "T" comes out as event.dts_start, event.dts_end and
  // time. The reused string is replaced, not appended to.
  RavixEvent production("p", "t", RAVIX_ENV_PRODUCTION);
  production.time = "T";
  ASSERT_TRUE(production.toJSONString(json));
  EXPECT_EQ(json,
            "{\"events\":[{\"data\":{\"event.dts_end\":\"T\",\"event.dts_start\":\"T\",\"event.guid\":\"\"},"
            "\"environment\":\"PROD\",\"project\":\"p\",\"ravixtype\":\"t\",\"time\":\"T\"}]}\n");
}

TEST(AnalyticsEventTest, TrackingEventXMLHasOnlyNonEmptyFieldsThenItsParameters) {
  QELTEvent event("CODE", "SUB");
  event.guid = "g";
  event.eventDts = "dts";
  event.userGuid = "u";
  event.setEventAttribute("a", "1");
  event.setEventAttribute("b", "2");
  event.setEventAttribute("a", "3");
  std::string xml;
  ASSERT_TRUE(event.toXMLString(xml));
  // Attributes come first in their list order, "a" behind "b" after its second setting, followed
  // by parameters derived from the fields. The GUID therefore appears twice, as an element and as
  // a parameter.
  EXPECT_EQ(xml,
            "<?xml version=\"1.0\"?>\n<HostedServicesEvent>\n  <eventGuid>g</eventGuid>\n  <eventDts>dts</eventDts>\n"
            "  <eventCode>CODE</eventCode>\n  <eventSubCode>SUB</eventSubCode>\n  <userGuid>u</userGuid>\n"
            "  <eventParamData>\n    <eventParam name=\"b\">2</eventParam>\n    <eventParam name=\"a\">3</eventParam>\n"
            "    <eventParam name=\"event.guid\">g</eventParam>\n    <eventParam name=\"event.dts_end\">dts</eventParam>\n"
            "    <eventParam name=\"event.user_guid\">u</eventParam>\n  </eventParamData>\n</HostedServicesEvent>\n");
  // With no guid, eventDts or userGuid, both their elements and their derived parameters vanish,
  // but eventParamData stays as an empty element.
  QELTEvent bare("C", "S");
  ASSERT_TRUE(bare.toXMLString(xml));
  EXPECT_EQ(xml,
            "<?xml version=\"1.0\"?>\n<HostedServicesEvent>\n  <eventCode>C</eventCode>\n  <eventSubCode>S</eventSubCode>\n"
            "  <eventParamData/>\n</HostedServicesEvent>\n");
}

TEST(AnalyticsEventTest, DescriptorXMLHasAllThreeChildrenEvenWhenEmpty) {
  ClientAppDescriptor descriptor;
  descriptor.clientAppName = "Lumera";
  std::string xml;
  ASSERT_TRUE(descriptor.toXMLString(xml));
  EXPECT_EQ(xml,
            "<?xml version=\"1.0\"?>\n<ClientAppDescriptor>\n  <clientAppName>Lumera</clientAppName>\n"
            "  <clientAppVersion/>\n  <qeltPrefix/>\n</ClientAppDescriptor>\n");
}

TEST(AnalyticsEventTest, TextThatXMLCannotCarryBecomesReplacementCharacters) {
  const std::string replacement = "\xEF\xBF\xBD";
  // json is the result expected of ToValidUTF8, xml that of ToXMLText, which also replaces valid
  // UTF-8 that XML 1.0 forbids, such as \x01 and U+FFFF. Neither escapes markup. Broken input is
  // replaced byte by byte: the three bytes of the encoded surrogate give three replacement
  // characters.
  struct Case {
    const char* name;
    std::string in;
    std::string json;
    std::string xml;
  } cases[] = {
      {"plain", "a\"b\\c<&]]>", "a\"b\\c<&]]>", "a\"b\\c<&]]>"},
      {"blanks", "\t\n\r", "\t\n\r", "\t\n\r"},
      {"control", std::string("x\x01y"), std::string("x\x01y"), "x" + replacement + "y"},
      {"bad byte", "x\xFFy", "x" + replacement + "y", "x" + replacement + "y"},
      {"truncated", "x\xC3", "x" + replacement, "x" + replacement},
      {"surrogate", "\xED\xA0\x80", replacement + replacement + replacement, replacement + replacement + replacement},
      {"non-character", "\xEF\xBF\xBF", "\xEF\xBF\xBF", replacement},
      {"accent and emoji", "\xC3\xA9\xF0\x9F\x98\x80", "\xC3\xA9\xF0\x9F\x98\x80", "\xC3\xA9\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ToValidUTF8(c.in), c.json);
    EXPECT_EQ(ToXMLText(c.in), c.xml);
  }
}

TEST(AnalyticsEventTest, TimeStampsAreLocalWithAColonInTheOffset) {
  const char* saved = getenv("TZ");
  const std::string previous = saved ? saved : "";
  // 2021-03-04T14:03:07.123Z
  const auto instant = std::chrono::system_clock::time_point(std::chrono::milliseconds(1614866587123LL));
  // POSIX zone strings count hours west of Greenwich, so their sign is the reverse of the printed
  // offset: EST5 turns 14:03 into 09:03-05:00.
  struct Case {
    const char* zone;
    const char* expected;
  } cases[] = {
      {"UTC0", "2021-03-04T14:03:07.123+00:00"},
      {"EST5", "2021-03-04T09:03:07.123-05:00"},
      {"IST-5:30", "2021-03-04T19:33:07.123+05:30"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zone);
    setenv("TZ", c.zone, 1);
    tzset();
    EXPECT_EQ(FormatAnalyticsTime(instant), c.expected);
    std::string now;
    getCurrentTimeStr(now);
    // 23 characters up to the milliseconds plus 6 for the offset.
    EXPECT_EQ(now.size(), 29u) << now;
  }
  // A TZ that was unset must be unset again, since an empty value is not the same as none.
  if (saved) {
    setenv("TZ", previous.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(AnalyticsEventTest, GUIDsAreLowerCaseAndCopiesBounded) {
  std::string guid;
  ASSERT_TRUE(getGUIDString(guid));
  EXPECT_TRUE(std::regex_match(guid, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")))
      << guid;
  // Starts without a terminator, so copyStr has to write it: four bytes hold "abc" and the null. A
  // cut copy still counts as success, while an empty source returns false yet clears the buffer.
  char buffer[4] = {'x', 'x', 'x', 'x'};
  EXPECT_TRUE(copyStr(buffer, sizeof buffer, "abcdef"));
  EXPECT_STREQ(buffer, "abc");
  EXPECT_FALSE(copyStr(buffer, sizeof buffer, ""));
  EXPECT_STREQ(buffer, "");
  EXPECT_FALSE(copyStr(nullptr, 4, "a"));
  EXPECT_FALSE(copyStr(buffer, 4, nullptr));
}

}  // namespace
