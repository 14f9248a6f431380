// The personalised carousel against the personalisation stand-in (https), with the user signed in on the
// identity stand-in: the request as the service received it, the card address, the analytics parameters, bad
// replies and failed requests with their events.
#include "services/personalized_carousel_manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "foundation/logger.h"
#include "services/tests/content_test_support.h"
#include "testsupport/test_files.h"

namespace {

using content_test::ContentEnvironment;
using content_test::Params;
using Endpoint = testsupport::LocalServices::Endpoint;

// Expected in the x-api-key header. It is written out here rather than read from the manager, so a
// changed id in the product fails the test.
constexpr char kInstallerClientId[] = "FkkurbgsbBpqtNoikzzwab_l7_6";
// The address and the id of the first card in the fixture carousel.json. They must change together
// with that file, as the "landed reply" row reads it from disk.
constexpr char kFirstCardContent[] = "https://carousel.example.test/cards/welcome.html";
constexpr char kFirstCardId[] = "card-welcome-01";

// The analytics parameters the landed reply gives (its one empty value left out).
const Params kFixtureParams = {{"activity.id", "271828"},       {"cardControl.variant", "B"},
                               {"container.id", "tavrin-main"}, {"container.position", "1"},
                               {"experience.id", "3"},          {"cardID", kFirstCardId}};

// GoogleTest builds a new fixture object for each test, so the recorded requests and events of one
// test do not reach the counts of the next.
class CarouselTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(env_.Start());
    // Drops whatever Start() recorded, so that the exact event counts in the tests hold just what
    // the carousel sent.
    env_.analytics().Clear();
  }
  // Runs even when an ASSERT ended the body early, so the log check covers failing runs as well.
  void TearDown() override { env_.ExpectNoSecretLogged(); }

  // Makes a manager that has no reply yet. Tests that need a new request call this again, since a
  // manager that has read a reply does not ask twice.
  std::unique_ptr<PersonalizedCarouselManager> Carousel() {
    auto carousel = std::make_unique<PersonalizedCarouselManager>(env_.profile(), &env_.context());
    PersonalizedCarouselTimings timings;
    timings.requestSeconds = 10;
    // Ten units of 50 ms make 500 ms, far below the 20 seconds by which the time-out row delays
    // its reply, so that row fails quickly.
    timings.connector.timeoutUnit = std::chrono::milliseconds(50);  // a time-out of half a second
    carousel->setTimings(timings);
    return carousel;
  }
  std::string ServiceUrl() { return env_.services().BaseUrl() + testsupport::LocalServices::kPersonalizationPath; }
  // Counts from the start of the test, not from the last call; tests that loop over rows must
  // subtract an earlier count.
  size_t ServiceRequests() { return env_.RequestsTo(testsupport::LocalServices::kPersonalizationPath).size(); }

  ContentEnvironment env_;
};

// Follows one successful fetch from end to end: the request on the wire, the success event, the
// second call served without a request, and the line in the log file.
TEST_F(CarouselTest, TheSignedInUsersRequestIsSentOnceAndItsFirstCardIsTheAddress) {
  // The installer's log file at TRACE, so that the connector's request lines are written too.
  Logger::getInstance()->setLogLevel(Logger::LOG_TRACE, "Carousel", "session");
  // Swaps the recording logger of the environment for the file logger, because the end of this
  // test reads QZApp.log.
  env_.context().logger = Logger::getInstance();
  auto carousel = Carousel();

  EXPECT_EQ(carousel->getUrlFromBrenn(), kFirstCardContent);
  EXPECT_EQ(carousel->getCardID(), kFirstCardId);
  const auto requests = env_.RequestsTo(testsupport::LocalServices::kPersonalizationPath);
  // Fatal, since the reference to requests[0] below would be out of range on an empty list.
  ASSERT_EQ(requests.size(), 1u);
  const testsupport::RecordedRequest& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.Header("x-api-key").value_or(""), kInstallerClientId);
  EXPECT_EQ(request.Header("Content-Type").value_or(""), "application/json");
  EXPECT_EQ(request.Header("Accept").value_or(""), "application/json");
  EXPECT_EQ(request.Header("Authorization").value_or(""), "Bearer " + env_.profile().getAccessToken());
  // Compared as exact text, so the order of the members and the line break at the end count too.
  EXPECT_EQ(request.body,
            "{\"clientCode\":\"tavrin\",\"contextualParams\":{\"clientLanguage\":\"en_US\",\"countryCode\":\"DE\","
            "\"productCode\":\"LMBRIX\"},\"surfaceID\":[\"tavrin\"]}\n");

  // One success event; the reply is kept, so a second call asks nothing.
  const auto ravix = env_.analytics().Events("ravix");
  ASSERT_EQ(ravix.size(), 1u);
  EXPECT_EQ(ravix[0].Property("event.context_guid"), "brix-brenn-call");
  EXPECT_EQ(ravix[0].Property("event.subcategory"), "Carousel");
  EXPECT_EQ(ravix[0].Property("event.type"), "success");
  EXPECT_EQ(ravix[0].Property("event.subtype"), "brenn");
  // The property must be absent, not just empty, which is why Has is asked and not Property.
  EXPECT_FALSE(ravix[0].Has("event.value"));
  // A success sends nothing to qelt; a failed request is reported there as well as to ravix.
  EXPECT_TRUE(env_.analytics().Events("qelt").empty());
  EXPECT_EQ(carousel->getUrlFromBrenn(), kFirstCardContent);
  EXPECT_EQ(ServiceRequests(), 1u);
  // Events() without a name counts the events of all back ends, so a second success event would
  // show here whichever one received it.
  EXPECT_EQ(env_.analytics().Events().size(), 1u);

  const std::string written = testsupport::ReadFile(env_.identity().sandbox().logFolder() + "/QZApp.log");
  EXPECT_NE(written.find("Returning contentUrl from brenn " + std::string(kFirstCardContent)), std::string::npos);
}

// Replies the service may send, each read by a fresh manager: the address, the card id, the DEBUG line that
// says which address was taken, and what the analytics parameters then hold.
TEST_F(CarouselTest, RepliesOfEveryShapeGiveAnAddressOrNoneWithoutFailing) {
  // In a row, an empty url or cardId means the manager has none to give. The params member tells
  // two cases apart: nullopt when the reply could not be parsed, and a map with an empty cardID
  // when it could but held no usable card.
  struct Row {
    const char* name;
    std::string reply;
    std::string url;
    std::string cardId;
    std::optional<std::string> debugStart;  // a DEBUG line of the manager that begins so
    std::optional<Params> params;           // after populateCarouselAnalyticsParam; nullopt: none added
  };
  // The address to fall back on: with an empty contentURL the manager returns the card's
  // actionURL.
  const std::string actionOnly = "https://carousel.example.test/actions/only";
  const Row rows[] = {
      {"not JSON", "this is not JSON", "", "", "personalizedjson json Parsing unsuccessful in getUrlFromBrenn.",
       std::nullopt},
      {"root array", "[{\"cards\":[]}]", "", "", "personalizedjson json Parsing unsuccessful", std::nullopt},
      {"a NUL and a second reply after the reply",
       std::string("{\"cards\":[{\"cardID\":\"c1\",\"contentURL\":\"https://c.test/\"}]}") + '\0' +
           "{\"cards\":[]}",
       "", "", "personalizedjson json Parsing unsuccessful", std::nullopt},
      {"cards absent", "{\"analyticsParams\":{\"a\":\"1\"}}", "", "", "contentUrl is empty.So returning actionUrl",
       Params{{"a", "1"}, {"cardID", ""}}},
      {"cards an object", "{\"cards\":{\"cardID\":\"x\",\"contentURL\":\"https://c.test/\"}}", "", "",
       "contentUrl is empty.", Params{{"cardID", ""}}},
      {"cards empty", "{\"cards\":[]}", "", "", "contentUrl is empty.", Params{{"cardID", ""}}},
      {"card not an object", "{\"cards\":[\"https://c.test/\"]}", "", "", "contentUrl is empty.",
       Params{{"cardID", ""}}},
      {"empty content URL",
       "{\"cards\":[{\"cardID\":\"c1\",\"contentURL\":\"\",\"actionURL\":\"" + actionOnly + "\"}]}", actionOnly, "c1",
       "contentUrl is empty.So returning actionUrl from brenn " + actionOnly, Params{{"cardID", "c1"}}},
      {"members not texts", "{\"cards\":[{\"cardID\":5,\"contentURL\":{},\"actionURL\":[\"https://c.test/\"]}]}", "",
       "", "contentUrl is empty.", Params{{"cardID", ""}}},
      {"landed reply", testsupport::ReadFile(LOCAL_SERVICES_FIXTURES "/carousel.json"), kFirstCardContent, kFirstCardId,
       "Returning contentUrl from brenn", kFixtureParams},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    env_.services().SetFault(Endpoint::kPersonalization, {.body = row.reply});
    // Several rows expect the same start of a line, such as "contentUrl is empty.", so a line left
    // by the row before could satisfy this one.
    env_.logger().Clear();
    auto carousel = Carousel();
    EXPECT_EQ(carousel->getUrlFromBrenn(), row.url);
    EXPECT_EQ(carousel->getCardID(), row.cardId);
    if (row.debugStart) {
      // Compares the start alone, as some rows give just the first words of the line.
      EXPECT_TRUE(env_.logger().HasStart(quil::QUIL_LOG_DEBUG, *row.debugStart));
    }
    // The reply is kept for the analytics parameters, whatever its shape.
    Params params;
    carousel->populateCarouselAnalyticsParam(params);
    // A row with nullopt expects the map to stay empty: after an unparsed reply not even cardID is
    // added.
    EXPECT_EQ(params, row.params.value_or(Params{}));
  }
}

// populateCarouselAnalyticsParam over a manager's life: each step is a call with the caller's parameters and what
// they hold afterwards.
TEST_F(CarouselTest, AnalyticsParametersAreTakenOnceAndThenServedFromTheKeptCopy) {
  struct Step {
    bool fetchFirst;  // getUrlFromBrenn before this step
    Params given;
    Params expected;
  };
  // The steps of a row run on one manager, so what it kept in one step decides the next.
  struct Row {
    const char* name;
    std::optional<std::string> reply;  // nullopt: the landed reply
    std::vector<Step> steps;
  };
  // What the first call leaves: the reply's container.id "tavrin-main" replaces the caller's
  // "caller", and the caller's "own" stays.
  Params firstWithCaller = kFixtureParams;
  firstWithCaller["own"] = "mine";
  // What a later call leaves: the caller's container.id wins now, and "own" comes from the kept
  // copy. The third step passes an empty map and gets "tavrin-main" back, so the second caller's
  // value did not enter that copy.
  Params keptWithCaller = firstWithCaller;
  keptWithCaller["container.id"] = "caller";
  // In the row about later objects, "n" is set by the container, then the card control, then the
  // reply's own parameters, and ends as "reply". cardID is written last: "caller" and "fake" both
  // give way to "", because that reply has no cards.
  const Row rows[] = {
      {"first call overwrites the caller's name, later calls keep it and get the caller's own entries",
       std::nullopt,
       {{true, {{"container.id", "caller"}, {"own", "mine"}}, firstWithCaller},
        {false, {{"container.id", "caller"}}, keptWithCaller},
        {false, {}, firstWithCaller}}},
      {"no reply yet: nothing is added or kept, a later call takes it",
       std::nullopt,
       {{false, {{"own", "mine"}}, {{"own", "mine"}}}, {true, {}, kFixtureParams}, {false, {}, kFixtureParams}}},
      {"empty, non-text and non-object members are not copied",
       "{\"cardControl\":[{\"containers\":[{\"containerAnalyticsParams\":{\"a\":\"\",\"b\":5,\"c\":{},\"d\":\"kept\"}}]"
       ","
       "\"cardControlAnalyticsParams\":\"not an object\"}],\"analyticsParams\":[\"x\"],"
       "\"cards\":[{\"cardID\":\"c9\"}]}",
       {{true, {}, {{"d", "kept"}, {"cardID", "c9"}}}}},
      {"later objects win over earlier ones, the card id over all",
       "{\"cardControl\":[{\"containers\":[{\"containerAnalyticsParams\":{\"n\":\"container\",\"cardID\":\"fake\"}}],"
       "\"cardControlAnalyticsParams\":{\"n\":\"control\"}}],\"analyticsParams\":{\"n\":\"reply\"}}",
       {{true, {{"cardID", "caller"}}, {{"n", "reply"}, {"cardID", ""}}}}},
      {"containers and card control that are not arrays add nothing",
       "{\"cardControl\":{\"containers\":[]},\"analyticsParams\":{\"m\":\"1\"}}",
       {{true, {}, {{"m", "1"}, {"cardID", ""}}}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    env_.services().SetFault(Endpoint::kPersonalization, {.body = row.reply});
    auto carousel = Carousel();
    for (size_t i = 0; i < row.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i + 1));
      const Step& step = row.steps[i];
      // The address is not checked here. Without this call populateCarouselAnalyticsParam adds
      // nothing, although the service would answer: it does not fetch by itself.
      if (step.fetchFirst) carousel->getUrlFromBrenn();
      // A copy, because the call changes the map it is given and the rows are const.
      Params params = step.given;
      carousel->populateCarouselAnalyticsParam(params);
      EXPECT_EQ(params, step.expected);
    }
  }
}

// A failed request: no address, the two events with the connector's result, and the next call asks again.
TEST_F(CarouselTest, FailedRequestsSendBothEventsAndAreTriedAgain) {
  struct Row {
    const char* name;
    testsupport::LocalServices::Fault fault;
    bool withHost;
    int32_t result;
    size_t requests;  // that reached the service
  };
  // The result is the HTTP status when the service answered, and a code of the connector's own
  // when it did not: 2 for the time-out, 4 without a host. The delayed request still counts as 1,
  // since it reached the service before the wait ran out.
  const Row rows[] = {
      {"server error", {.status = 500}, true, 500, 1},
      {"time-out", {.delay = std::chrono::seconds(20)}, true, 2, 1},
      {"refused token", {.status = 401}, true, 401, 1},
      {"no service host", {}, false, 4, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    env_.services().SetFault(Endpoint::kPersonalization, row.fault);
    // An empty host table takes the service address away, so the request fails before anything is
    // sent.
    env_.config().setServiceHosts(row.withHost ? content_test::HostsAt(env_.services().BaseUrl()) : ServiceHostTable());
    const std::string url = row.withHost ? ServiceUrl() : "";
    // Requests of earlier rows stay recorded. The first row adds a failed request and a repeated
    // one, so the second row starts from 2.
    const size_t before = ServiceRequests();
    env_.analytics().Clear();
    env_.logger().Clear();
    auto carousel = Carousel();

    EXPECT_EQ(carousel->getUrlFromBrenn(), "");
    EXPECT_EQ(carousel->getCardID(), "");
    EXPECT_EQ(ServiceRequests() - before, row.requests);
    const std::string code = std::to_string(row.result);
    EXPECT_TRUE(
        env_.logger().Has(quil::QUIL_LOG_WARN, "MPS service call failed, HTTPConnector error code - " + code + "!"));
    const auto qelt = env_.analytics().Events("qelt");
    ASSERT_EQ(qelt.size(), 1u);
    EXPECT_EQ(qelt[0].Property("eventType"), "brix-brenn-call-fail");
    EXPECT_EQ(qelt[0].Property("brenn-url"), url);
    EXPECT_EQ(qelt[0].Property("brenn-return-code"), code);
    const auto ravix = env_.analytics().Events("ravix");
    ASSERT_EQ(ravix.size(), 1u);
    EXPECT_EQ(ravix[0].Property("event.context_guid"), "brix-brenn-call");
    EXPECT_EQ(ravix[0].Property("event.subcategory"), "Carousel");
    EXPECT_EQ(ravix[0].Property("event.type"), "error");
    EXPECT_EQ(ravix[0].Property("event.subtype"), "brenn");
    EXPECT_EQ(ravix[0].Property("event.error_code"), code);
    EXPECT_EQ(ravix[0].Property("event.error_type"), "zeph");
    EXPECT_EQ(ravix[0].Property("event.error_desc"), url);
    Params params;
    carousel->populateCarouselAnalyticsParam(params);
    // No cardID entry either, unlike after a reply that parsed but had no cards.
    EXPECT_TRUE(params.empty());

    // The service answers again: the next call asks it.
    env_.services().SetFault(Endpoint::kPersonalization, {});
    // Needed after the row without a host, whose table is still empty at this point.
    env_.config().setServiceHosts(content_test::HostsAt(env_.services().BaseUrl()));
    // The same manager is asked again, which shows that a failure is not kept as if it were a
    // reply.
    EXPECT_EQ(carousel->getUrlFromBrenn(), kFirstCardContent);
    EXPECT_EQ(ServiceRequests() - before, row.requests + 1);
  }
}

// The broken profile lacks its closing brace. The request still goes out, with the token but
// without a body, and the log gets the length of the text instead of the text.
TEST_F(CarouselTest, AProfileThatIsNotJsonSendsAnEmptyBodyAndItsTextIsNotLogged) {
  const std::string token = env_.profile().getAccessToken();
  // The sign-in client keeps a document it cannot read; the token it signed in with stays.
  const std::string broken = "{\"access_token\":\"" + token + "\",\"countryCode\":\"DE\"";
  env_.profile().getUserProfileJson(broken, false);
  // Makes sure the profile really holds the unreadable text; otherwise the checks below would
  // prove nothing.
  ASSERT_EQ(env_.profile().getProfileJson(), broken);
  auto carousel = Carousel();

  EXPECT_EQ(carousel->getPersonalizedCarouselServiceBody(), "");
  EXPECT_TRUE(env_.logger().Has(quil::QUIL_LOG_DEBUG,
                                "userprofile json Parsing unsuccessful in getPersonalizedCarouselServiceBody. "
                                "userprofile length " +
                                    std::to_string(broken.size())));
  // The service refuses the empty body.
  EXPECT_EQ(carousel->getUrlFromBrenn(), "");
  const auto requests = env_.RequestsTo(testsupport::LocalServices::kPersonalizationPath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, "");
  EXPECT_EQ(requests[0].Header("Authorization").value_or(""), "Bearer " + token);
  // Looks for a piece of the document other than the token, so that a logged profile is found even
  // if its token were masked.
  for (const auto& entry : env_.logger().entries()) {
    EXPECT_EQ(entry.text.find("\"countryCode\":\"DE\""), std::string::npos) << entry.text;
  }
}

}  // namespace
