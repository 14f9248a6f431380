// The survey against the context, audience-data and web-analytics stand-ins (https), with the user signed in on
// the identity stand-in: a whole survey and a second run that skips it, the context data in every shape, the
// page's answers, the beacon's exact address, values that need encoding, and the collection events.
#include "services/survey_manager.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <regex>
#include <string>
#include <vector>

#include "foundation/logger.h"
#include "foundation/string_utils.h"
#include "services/tests/content_test_support.h"
#include "testsupport/test_files.h"

namespace {

using namespace std::string_literals;

using content_test::ContentEnvironment;
using content_test::QueryFields;
using Endpoint = testsupport::LocalServices::Endpoint;
using Fields = std::vector<std::pair<std::string, std::string>>;

// Both the read (GET) and the write (POST) of the context go to this path, so tests tell them
// apart by method and position.
constexpr char kContextPath[] = "/morva-glim-external/core/v2/context";
constexpr char kAudiencePath[] = "/event";
// A prefix and not a whole path, because the report suites, the version and a generated id follow
// it in the target.
constexpr char kBeaconPrefix[] = "/b/ss/";
constexpr char kTag[] = "SurveyManager";
// The log hook is asked by numeric level: 40 for the warnings here, 30 for the lines that report
// the result of a send.
constexpr int kWarn = 40;

// The context service's answer holding this context data.
std::string ContextReply(const std::string& contextData) {
  // Escaped so that context data with markup characters stays text inside its element; a "<" in it
  // would otherwise open a new element and break the envelope.
  return "<context-response><context><context-data>" + StringUtils::XmlEscaped(contextData) +
         "</context-data></context></context-response>";
}

// The beacon's target with its generated id replaced by "<id>".
std::string WithoutId(const std::string& target) {
  // The id must be exactly 32 upper-case hexadecimal digits between the version and the "?". A
  // target with any other id comes back unchanged and then fails the comparison, so this checks
  // the form of the id as well as hiding its value.
  return std::regex_replace(target, std::regex("^(/b/ss/[^/]+/1/[^/]+/)[0-9A-F]{32}\\?"), "$1<id>?");
}

// Each test gets its own environment with a signed-in user. Tests that loop over rows share that
// environment between rows, but make a new SurveyManager for each row.
class SurveyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(env_.Start());
    // The name sent as "product" to the audience service and, in lower case, at the end of the
    // beacon's page name. It is not the product code "lmbrix" that keys the stored skill.
    env_.config().setValue("productNameForAnalytics", "Lumbrix");
    // Events recorded while the environment came up are dropped before the test body starts.
    env_.analytics().Clear();
  }
  void TearDown() override { env_.ExpectNoSecretLogged(); }

  // The part of the user id that both the audience event (d_dpuuid) and the beacon (v12) carry;
  // the context service gets the whole id.
  std::string LocalPart() { return env_.profile().getUserIdLocalPart(); }
  std::vector<testsupport::RecordedRequest> Beacons() { return env_.RequestsUnder(kBeaconPrefix); }

  ContentEnvironment env_;
};

// Goes through the calls in the order of a real run: fetch, on-load beacon, the page's answers,
// submit. A second manager then reads what the first one stored.
TEST_F(SurveyTest, AWholeSurveyIsStoredAndTheNextRunSkipsIt) {
  Logger::getInstance()->setLogLevel(Logger::LOG_TRACE, "Survey", "session");
  env_.context().logger = Logger::getInstance();
  const std::string bearer = "Bearer " + env_.profile().getAccessToken();
  SurveyManager survey(env_.profile(), &env_.context());

  // The landed context is an empty object: context data present, nothing answered.
  EXPECT_EQ(survey.fetchSurvey(), SurveyManager::kContextDataPresent);
  // Lower case, as it names the member of the context data that holds this product's skill.
  EXPECT_EQ(survey.getProductCode(), "lmbrix");
  EXPECT_EQ(survey.getContextData(), "{}");
  auto requests = env_.RequestsTo(kContextPath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].Query(), "producerId=zkui_survey");
  EXPECT_EQ(requests[0].Header("Authorization").value_or(""), bearer);
  EXPECT_EQ(requests[0].Header("x-morva-app-id").value_or(""), "zkui_survey");
  EXPECT_EQ(requests[0].Header("Accept").value_or(""), "application/xml");

  // Sent before the answers arrive, which makes it the first of the two beacons checked below.
  survey.sendWebAnalyticsBeacon(true);
  // "other" is there to show that unknown members of the page are ignored: it is missing from the
  // context data below.
  survey.getSurveyData("{\"skill\":\"Beginner\",\"job\":\"Designer\",\"purpose\":\"Work\",\"other\":\"x\"}");
  EXPECT_EQ(survey.getSkill(), "Beginner");
  EXPECT_EQ(survey.getJob(), "Designer");
  EXPECT_EQ(survey.getPurpose(), "Work");
  // The skill goes under the product code, while job and purpose sit at the top and are shared
  // between products. The writer sorts the members and ends with a line break, and both matter
  // here because the text is compared exactly.
  const std::string contextData =
      "{\"job\":\"Designer\",\"lmbrix\":{\"skill\":\"Beginner\"},\"purpose\":\"Work\",\"version\":\"1.0\"}\n";
  EXPECT_EQ(survey.getContextData(), contextData);

  // One call sends three things: the audience event, the context by POST, and the on-submit
  // beacon.
  survey.submitSurvey();
  const auto audience = env_.RequestsTo(kAudiencePath);
  ASSERT_EQ(audience.size(), 1u);
  EXPECT_EQ(audience[0].target,
            "/event?&d_dpid=813&d_dpuuid=" + LocalPart() + "&skill=Beginner&job=Designer&purpose=Work&product=Lumbrix");
  // Fetched again, since the earlier list was read before the POST; the GET stays at index 0 and
  // the POST follows it.
  requests = env_.RequestsTo(kContextPath);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].Query(), "");
  EXPECT_EQ(requests[1].Header("Authorization").value_or(""), bearer);
  EXPECT_EQ(requests[1].Header("x-morva-app-id").value_or(""), "zkui_survey");
  EXPECT_EQ(requests[1].Header("Content-Type").value_or(""), "application/json");
  // The context data travels as a string inside the JSON body, hence the second level of escaping
  // and the escaped line break before its closing quote.
  EXPECT_EQ(requests[1].body,
            "{\"context-data\":\"{\\\"job\\\":\\\"Designer\\\",\\\"lmbrix\\\":{\\\"skill\\\":\\\"Beginner\\\"},"
            "\\\"purpose\\\":\\\"Work\\\",\\\"version\\\":\\\"1.0\\\"}\\n\",\"context-key\":\"" +
                env_.profile().getUserId() + "\",\"delete-on-access\":false}\n");
  const auto beacons = Beacons();
  ASSERT_EQ(beacons.size(), 2u);
  EXPECT_NE(beacons[0].target.find(":OnLoad:"), std::string::npos);
  EXPECT_NE(beacons[1].target.find(":OnSubmit:"), std::string::npos);
  // Here the order is job, skill, purpose, whereas the audience event above has skill first.
  EXPECT_NE(beacons[1].target.find("&v31=job=Designer:skill=Beginner:purpose=Work&"), std::string::npos);

  // Another run of the installer finds the skill for this product in the stored context.
  SurveyManager next(env_.profile(), &env_.context());
  EXPECT_EQ(next.fetchSurvey(), SurveyManager::kSkillKnown);
  EXPECT_EQ(next.getContextData(), contextData);
  EXPECT_EQ(next.getSkill(), "Beginner");
  EXPECT_EQ(next.getJob(), "Designer");
  EXPECT_EQ(next.getPurpose(), "Work");
}

// fetchSurvey on every kind of context reply: the result and the answers taken.
TEST_F(SurveyTest, ContextRepliesOfEveryShapeGiveTheirResult) {
  // A marker that the loop recognises by its address, not by its text. A row must therefore name
  // kNotXml itself to get the body that is not XML.
  constexpr char kNotXml[] = "";
  struct Row {
    const char* name;
    int status;         // the service's answer
    const char* reply;  // the context data inside the service's envelope; kNotXml: a body that is not XML
    int result;
    std::string skill, job, purpose;
    std::string contextData;  // kept as the context data
  };
  // Data that is not a JSON object is read as pairs split at ":", each cut at its first "=". So
  // "job=dev::purpose=:foo=bar" gives job "dev", an empty purpose and no foo, and "purpose=a=b"
  // gives "a=b". Data read as pairs sets answers but leaves getContextData() empty. A skill counts
  // when it is a text in an object under this product's code; otherwise the result stays
  // kContextDataPresent. The row with status 500 shows that a failed answer is not read, even
  // though it holds a skill.
  const Row rows[] = {
      {"not XML", 200, kNotXml, SurveyManager::kNothingKnown, "", "", "", ""},
      {"server error", 500, "{\"lmbrix\":{\"skill\":\"Expert\"}}", SurveyManager::kNothingKnown, "", "", "", ""},
      {"empty context data", 200, "", SurveyManager::kNothingKnown, "", "", "", ""},
      {"pairs with an empty value and an unknown key", 200, "job=dev::purpose=:foo=bar",
       SurveyManager::kContextDataPresent, "", "dev", "", ""},
      {"pairs whose value holds \"=\"", 200, "purpose=a=b", SurveyManager::kContextDataPresent, "", "", "a=b", ""},
      {"another product's skill", 200, R"({"job":"j","purpose":"p","other":{"skill":"s"}})",
       SurveyManager::kContextDataPresent, "", "j", "p", R"({"job":"j","purpose":"p","other":{"skill":"s"}})"},
      {"this product's skill", 200, R"({"lmbrix":{"skill":"Expert"}})", SurveyManager::kSkillKnown, "Expert", "", "",
       R"({"lmbrix":{"skill":"Expert"}})"},
      {"product member null", 200, R"({"lmbrix":null})", SurveyManager::kContextDataPresent, "", "", "",
       R"({"lmbrix":null})"},
      {"product member a number", 200, R"({"lmbrix":3})", SurveyManager::kContextDataPresent, "", "", "",
       R"({"lmbrix":3})"},
      {"product member an array", 200, R"({"lmbrix":[{"skill":"x"}]})", SurveyManager::kContextDataPresent, "", "", "",
       R"({"lmbrix":[{"skill":"x"}]})"},
      {"skill not a text", 200, R"({"lmbrix":{"skill":5},"job":7})", SurveyManager::kContextDataPresent, "", "", "",
       R"({"lmbrix":{"skill":5},"job":7})"},
      {"root an array", 200, "[]", SurveyManager::kContextDataPresent, "", "", "", ""},
      // Not JSON: read as pairs, and none of them is one.
      {"an object with a comment", 200, "{\"job\":\"j\" // note\n}", SurveyManager::kContextDataPresent, "", "", "",
       ""},
      {"an object with text after it", 200, R"({"job":"j"} {"job":"k"})", SurveyManager::kContextDataPresent, "", "",
       "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testsupport::LocalServices::Fault fault;
    fault.status = row.status;
    fault.body = ContextReply(row.reply);
    // Compares two pointers, which is what makes kNotXml work as a marker.
    fault.notXml = row.reply == kNotXml;
    env_.services().SetFault(Endpoint::kContext, fault);
    // A new manager for each row, so that answers taken from one reply cannot pass for those of
    // the next.
    SurveyManager survey(env_.profile(), &env_.context());
    EXPECT_EQ(survey.fetchSurvey(), row.result);
    EXPECT_EQ(survey.getSkill(), row.skill);
    EXPECT_EQ(survey.getJob(), row.job);
    EXPECT_EQ(survey.getPurpose(), row.purpose);
    EXPECT_EQ(survey.getContextData(), row.contextData);
  }
  // An envelope without the context data element.
  env_.services().SetFault(Endpoint::kContext, {.body = "<context-response><context/></context-response>"});
  // Well-formed XML without the element gives the same result as a body that is not XML, and
  // leaves a warning.
  SurveyManager survey(env_.profile(), &env_.context());
  EXPECT_EQ(survey.fetchSurvey(), SurveyManager::kNothingKnown);
  EXPECT_TRUE(env_.hook().Has(kWarn, kTag, "Survey context response could not be read"));
}

// getSurveyData after a fetched context: the answers kept and the context data written.
TEST_F(SurveyTest, ThePagesAnswersFillWhatIsNotKnownYet) {
  // Answers already known from the context win over the page, which fills just the gaps. With
  // skill "Expert" and job "Dev" stored, a page saying "Beginner", "Other" and "Fun" adds the
  // purpose alone. The stored version "0.9" and unknown members such as "keep" survive the
  // rewrite.
  struct Row {
    const char* name;
    std::string context;  // the context data the service holds ("" for none)
    std::string pageData;
    std::string skill, job, purpose;
    std::string contextData;
    // Defaults to false, so that rows which expect no warning can leave it out.
    bool noDataLogged = false;
  };
  // An empty page leaves the context data untouched and warns, while an unreadable page takes no
  // answers but still writes the version. A stored value of the wrong type counts as unknown: the
  // purpose 7 becomes "Fun" and the lmbrix 3 becomes an object. In the row that is not UTF-8 the
  // literal is split after \xE9, because the "b" that follows would be read as one more
  // hexadecimal digit. The s suffix keeps the text after the NUL in the string.
  const Row rows[] = {
      {"empty context data: the non-empty answers, the version and the product member", "",
       R"({"skill":"Beginner","job":"","purpose":"Fun"})", "Beginner", "", "Fun",
       "{\"lmbrix\":{\"skill\":\"Beginner\"},\"purpose\":\"Fun\",\"version\":\"1.0\"}\n"},
      {"a known skill is kept and its product member left as it is",
       R"({"lmbrix":{"skill":"Expert","level":2},"job":"Dev","version":"0.9","keep":[1]})",
       R"({"skill":"Beginner","job":"Other","purpose":"Fun"})", "Expert", "Dev", "Fun",
       "{\"job\":\"Dev\",\"keep\":[1],\"lmbrix\":{\"level\":2,\"skill\":\"Expert\"},\"purpose\":\"Fun\","
       "\"version\":\"0.9\"}\n"},
      {"an empty page", R"({"job":"Dev"})", "", "", "Dev", "", R"({"job":"Dev"})", true},
      {"a page that is not JSON takes nothing", "", "skill=Beginner", "", "", "", "{\"version\":\"1.0\"}\n"},
      {"a page member that is not a text is not taken", "", R"({"skill":5,"job":"Dev"})", "", "Dev", "",
       "{\"job\":\"Dev\",\"version\":\"1.0\"}\n"},
      {"a product member that is not an object is replaced", R"({"lmbrix":3,"purpose":7})",
       R"({"skill":"Beginner","purpose":"Fun"})", "Beginner", "", "Fun",
       "{\"lmbrix\":{\"skill\":\"Beginner\"},\"purpose\":\"Fun\",\"version\":\"1.0\"}\n"},
      {"a page with a comment takes nothing", "", "{\"skill\":\"Beginner\" /* x */}", "", "", "",
       "{\"version\":\"1.0\"}\n"},
      {"a page that is not UTF-8 takes nothing", "", "{\"skill\":\"D\xE9" "butant\"}", "", "", "", "{\"version\":\"1.0\"}\n"},
      {"a page with a NUL and text after it takes nothing", "", "{\"skill\":\"Beginner\"}\0// x"s, "",
       "", "", "{\"version\":\"1.0\"}\n"},
      {"a context with a comment is not written back", "{\"job\":\"Dev\" // known\n}", R"({"skill":"Beginner"})",
       "Beginner", "", "", "{\"lmbrix\":{\"skill\":\"Beginner\"},\"version\":\"1.0\"}\n"},
      {"pairs: the answers from them, an object written", "job=dev", R"({"job":"Other","skill":"Beginner"})",
       "Beginner", "dev", "", "{\"job\":\"dev\",\"lmbrix\":{\"skill\":\"Beginner\"},\"version\":\"1.0\"}\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    env_.services().SetFault(Endpoint::kContext, {.body = ContextReply(row.context)});
    SurveyManager survey(env_.profile(), &env_.context());
    survey.fetchSurvey();
    // Drops what the fetch logged, so the warning looked for below can come from getSurveyData
    // alone.
    env_.hook().Clear();
    survey.getSurveyData(row.pageData);
    EXPECT_EQ(survey.getSkill(), row.skill);
    EXPECT_EQ(survey.getJob(), row.job);
    EXPECT_EQ(survey.getPurpose(), row.purpose);
    EXPECT_EQ(survey.getContextData(), row.contextData);
    // Compared with the flag rather than just expected, so a warning in a row that should have
    // none fails too.
    EXPECT_EQ(env_.hook().Has(kWarn, kTag, "No survey data found."), row.noDataLogged);
  }
}

// The beacon's whole address for plain values, both report-suite sets, with and without the optional parts.
TEST_F(SurveyTest, TheBeaconAddressIsExactForPlainValues) {
  struct Row {
    const char* name;
    const char* environment;
    const char* mid;
    const char* aid;
    const char* version;
    bool onLoad;
    std::string expected;  // the target, its id as "<id>"
  };
  // Taken from the profile, because the expected v12 value depends on the signed-in user.
  const std::string local = LocalPart();
  const std::string prodSuites = "/b/ss/qrsuitedeskprod,qrsuitedotcomtm/1/";
  const std::string qaSuites = "/b/ss/qrsuitedeskqa,qrsuitedotcomtm/1/";
  const std::string onLoad = "ZEPH:DownloadCenter:DownloadSurvey:OnLoad:lumbrix";
  const std::string onSubmit = "ZEPH:DownloadCenter:DownloadSurvey:OnSubmit:lumbrix";
  // Ends in "c5=en_us:" so that a row can append the page name, which the beacon carries twice: as
  // pageName and after the locale in c5.
  const std::string tail = "&ch=ZEPH&server=ZEPH&c3=ZEPH&c4=en_us&c5=en_us:";
  // An empty mid or aid leaves its parameter out, and an empty version is sent as 1.6. The
  // production suites go with PROD in upper or lower case; STAGE and also PRODUCTION get the qa
  // suites. The v31 answers appear on submit but not on load, though they are known in both cases.
  const Row rows[] = {
      {"production, on load", "PROD", "M1", "A1", "", true,
       prodSuites + "1.6/<id>?AQB=1&mid=M1&aid=A1&pageName=" + onLoad + tail + onLoad + "&v12=" + local + "&AQE=1"},
      {"production in lower case", "prod", "", "", "5.3.0.48", true,
       prodSuites + "5.3.0.48/<id>?AQB=1&pageName=" + onLoad + tail + onLoad + "&v12=" + local + "&AQE=1"},
      {"stage, on submit, no mid", "STAGE", "", "A1", "", false,
       qaSuites + "1.6/<id>?AQB=1&aid=A1&pageName=" + onSubmit + tail + onSubmit + "&v12=" + local +
           "&v31=job=Dev:skill=Expert:purpose=Work&AQE=1"},
      {"production spelled out is not PROD", "PRODUCTION", "M1", "", "", false,
       qaSuites + "1.6/<id>?AQB=1&mid=M1&pageName=" + onSubmit + tail + onSubmit + "&v12=" + local +
           "&v31=job=Dev:skill=Expert:purpose=Work&AQE=1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    env_.config().setEnvironment(row.environment);
    env_.config().setValue("mid", row.mid);
    env_.config().setValue("aid", row.aid);
    env_.config().setValue("VintrelVersion", row.version);
    // The job and purpose come from the stored pairs and the skill from the page, so v31 joins
    // answers from two sources.
    env_.services().SetFault(Endpoint::kContext, {.body = ContextReply("job=Dev:purpose=Work")});
    SurveyManager survey(env_.profile(), &env_.context());
    survey.fetchSurvey();
    survey.getSurveyData(R"({"skill":"Expert"})");
    // Beacons of earlier rows stay recorded, so the row expects one more than before and looks at
    // the last.
    const size_t before = Beacons().size();
    survey.sendWebAnalyticsBeacon(row.onLoad);
    const auto beacons = Beacons();
    ASSERT_EQ(beacons.size(), before + 1);
    EXPECT_EQ(WithoutId(beacons.back().target), row.expected);
    EXPECT_EQ(beacons.back().method, "GET");
  }
}

// Answers and a product name that a URL cannot carry as they are arrive whole, and add no parameters.
TEST_F(SurveyTest, ValuesThatNeedEncodingArriveWhole) {
  // The space, "&" and "#" would each cut or split an address if they were sent as they are.
  env_.config().setValue("productNameForAnalytics", "Lum Brix & Co #1");
  env_.context().locale = "pt_BR";
  // The values hold ":" and "=", the separators of the pair form and of v31, besides "&", "#", "/"
  // and "%", which have a meaning in addresses.
  const std::string skill = "new to it: a=b";
  const std::string job = "R&D lead";
  const std::string purpose = "fun #1 / 100%";
  SurveyManager survey(env_.profile(), &env_.context());
  survey.fetchSurvey();
  Json::Value page;
  page["skill"] = skill;
  page["job"] = job;
  page["purpose"] = purpose;
  // Written by the JSON library, so the test values need no escaping by hand.
  survey.getSurveyData(Json::writeString(Json::StreamWriterBuilder(), page));
  survey.submitSurvey();

  const auto audience = env_.RequestsTo(kAudiencePath);
  ASSERT_EQ(audience.size(), 1u);
  // The whole list is compared, so a value that leaked into the address shows up as an extra
  // field: an unencoded "R&D lead" would end job at "R" and start another parameter.
  EXPECT_EQ(QueryFields(audience[0].Query()), (Fields{{"d_dpid", "813"},
                                                      {"d_dpuuid", LocalPart()},
                                                      {"skill", skill},
                                                      {"job", job},
                                                      {"purpose", purpose},
                                                      {"product", "Lum Brix & Co #1"}}));
  const auto beacons = Beacons();
  // One beacon, as this test submits without sending the on-load beacon first.
  ASSERT_EQ(beacons.size(), 1u);
  // The product name is in lower case here but keeps its own case in the audience event.
  const std::string pageName = "ZEPH:DownloadCenter:DownloadSurvey:OnSubmit:lum brix & co #1";
  EXPECT_EQ(QueryFields(beacons[0].Query()), (Fields{{"AQB", "1"},
                                                     {"pageName", pageName},
                                                     {"ch", "ZEPH"},
                                                     {"server", "ZEPH"},
                                                     {"c3", "ZEPH"},
                                                     {"c4", "pt_br"},
                                                     {"c5", "pt_br:" + pageName},
                                                     {"v12", LocalPart()},
                                                     {"v31", "job=" + job + ":skill=" + skill + ":purpose=" + purpose},
                                                     {"AQE", "1"}}));
  // The context service keeps the answers as given.
  SurveyManager next(env_.profile(), &env_.context());
  // The answers were stored as JSON and not as pairs, so a skill with ":" and "=" in it can be
  // read back uncut.
  EXPECT_EQ(next.fetchSurvey(), SurveyManager::kSkillKnown);
  EXPECT_EQ(next.getSkill(), skill);
  EXPECT_EQ(next.getJob(), job);
  EXPECT_EQ(next.getPurpose(), purpose);
}

// With no hosts for the audience and analytics reports, both sends fail at once, and the answers
// must still reach the context service.
TEST_F(SurveyTest, WithoutReportHostsOnlyTheContextIsPosted) {
  env_.config().setServiceHosts(content_test::HostsAt(env_.services().BaseUrl(), false));
  SurveyManager survey(env_.profile(), &env_.context());
  survey.fetchSurvey();
  survey.getSurveyData(R"({"skill":"Expert"})");
  // Taken after the fetch, so that its GET is not counted among the requests of submitSurvey.
  const size_t before = env_.services().Requests().size();
  survey.submitSurvey();
  const auto requests = env_.services().Requests();
  ASSERT_EQ(requests.size(), before + 1);
  EXPECT_EQ(requests.back().method, "POST");
  EXPECT_EQ(requests.back().Path(), kContextPath);
  // Both sends are still tried and logged with result 4, the code the carousel's test also expects
  // when a host is missing.
  EXPECT_TRUE(env_.hook().Has(30, kTag, "Survey answers sent to the audience-data service, HTTPConnector result - 4"));
  EXPECT_TRUE(env_.hook().Has(30, kTag, "Survey beacon OnSubmit sent, HTTPConnector result - 4"));
}

// The three answers come from two places, job and purpose from the stored context and skill from
// the page; the order of the events does not follow that.
TEST_F(SurveyTest, TheContinueEventsGoOutInTheOrderSkillJobPurpose) {
  env_.services().SetFault(Endpoint::kContext, {.body = ContextReply("job=Dev:purpose=Work")});
  SurveyManager survey(env_.profile(), &env_.context());
  survey.fetchSurvey();
  survey.getSurveyData(R"({"skill":"Expert"})");
  // Cleared after the fetch and the answers, so the three events counted below come from
  // sendSurveyContinueEvent.
  env_.analytics().Clear();
  survey.sendSurveyContinueEvent();
  const auto events = env_.analytics().Events();
  // Fatal, because the loop uses the index of an event to read expected, which has three entries.
  ASSERT_EQ(events.size(), 3u);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"skill", "Expert"}, {"job", "Dev"}, {"purpose", "Work"}};
  for (size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE(expected[i].first);
    EXPECT_EQ(events[i].backEnd, "ravix");
    EXPECT_EQ(events[i].Property("event.context_guid"), "brix-survey-continue");
    EXPECT_EQ(events[i].Property("event.subcategory"), "Survey");
    EXPECT_EQ(events[i].Property("event.type"), "select");
    EXPECT_EQ(events[i].Property("event.subtype"), expected[i].first);
    EXPECT_EQ(events[i].Property("event.value"), expected[i].second);
  }
}

}  // namespace
