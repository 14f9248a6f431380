// Both back ends against a misbehaving stand-in, odd text, an authenticating proxy and a stalled service.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "analytics/tests/back_end_fixture.h"

namespace {

using namespace AnalyticsFramework;
using analytics_test::kApiKey;
using testsupport::AnalyticsStandIn;
using Reply = AnalyticsStandIn::Reply;
using namespace std::chrono_literals;

// Each helper takes one event through create, set and send and returns the result of the send, so
// that a test judges only that number. Create and set failures are reported inside the helper.
class BackEndRepliesTest : public analytics_test::BackEndTest {
 protected:
  int SendCollection(const std::vector<std::pair<const char*, const char*>>& properties = {}) {
    const char* handle = nullptr;
    EXPECT_EQ(ravixCreateEvent(&handle, kApiKey, "dravel"), 0);
    for (const auto& [name, value] : properties) EXPECT_EQ(ravixSetEventProperty(handle, name, value), 0);
    return ravixSendEvent(kApiKey, handle, EVENT_SEND_SYNC);
  }
  // With EVENT_SEND_ASYNC the result says only that the event was queued: it is 0 even when the
  // service cannot be reached.
  int SendTracking(const char* cad, const std::vector<std::pair<const char*, const char*>>& properties = {},
                   Event_SendMode mode = EVENT_SEND_SYNC) {
    const char* handle = nullptr;
    EXPECT_EQ(qeltCreateEvent(&handle, "CODE", "SUB", nullptr, nullptr, nullptr, nullptr), 0);
    for (const auto& [name, value] : properties) EXPECT_EQ(qeltSetEventProperty(handle, name, value), 0);
    return qeltSendEvent(cad, handle, mode);
  }
};

// The two back ends repeat a post for different reasons. Collection posts a second time after a
// failed reply and then returns the error. Tracking does not repeat a failed post, but posts again
// when a 200 reply lacks the acknowledgement of its event, and still returns 0 after the second
// one.
TEST_F(BackEndRepliesTest, EachReplyGivesEachBackEndItsResultAndNumberOfPosts) {
  struct Case {
    const char* name;
    Reply reply;
    int collectionResult;
    size_t collectionPosts;
    int trackingResult;
    size_t trackingPosts;
  } cases[] = {
      {"200", Reply::kNormal, 0, 1, 0, 1},
      {"302", Reply::kRedirect, -1, 2, -1, 1},
      {"500", Reply::kServerError, -1, 2, -1, 1},
      {"ack of another GUID", Reply::kAckOtherGuid, 0, 1, 0, 2},
      {"no ack", Reply::kAckNone, 0, 1, 0, 2},
      {"ack not XML", Reply::kAckNotXml, 0, 1, 0, 2},
      {"empty ack", Reply::kAckEmpty, 0, 1, 0, 2},
      {"past the time-out", Reply::kStall, -5, 2, -5, 1},
      {"hang-up", Reply::kHangUp, -1, 2, -1, 1},
  };
  // Five seconds lie far beyond the fixture's 600 ms for a post, so the stalled row ends by
  // time-out with -5 and not by a late answer.
  standIn_.SetStall(5s);
  ASSERT_EQ(ravixInit(Logger(), RAVIX_ENV_PRODUCTION, nullptr, nullptr), 0);
  ASSERT_EQ(qeltInit(Logger(), QELT_ENV_PRODUCTION, nullptr, nullptr), 0);
  const char* cad = Descriptor();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standIn_.SetReply(c.reply);
    size_t before = standIn_.CollectionPosts().size();
    EXPECT_EQ(SendCollection(), c.collectionResult);
    EXPECT_EQ(standIn_.CollectionPosts().size() - before, c.collectionPosts);
    before = standIn_.TrackingPosts().size();
    EXPECT_EQ(SendTracking(cad), c.trackingResult);
    EXPECT_EQ(standIn_.TrackingPosts().size() - before, c.trackingPosts);
  }
  EXPECT_TRUE(testing_log::Logged(logger_, "Ravix: Retrial also failed; Ignoring this event..."));
  EXPECT_TRUE(testing_log::Logged(logger_, "QELT: Retrial also failed; Ignoring this event..."));
}

// Nothing listens where the services should be (a development run without its services): the first post of the
// run warns once, no post is tried twice, and no line of the run is an error.
TEST_F(BackEndRepliesTest, AServiceThatCannotBeReachedIsOneWarningAndNoRetry) {
  ASSERT_EQ(ravixInit(Logger(), RAVIX_ENV_PRODUCTION, nullptr, nullptr), 0);
  ASSERT_EQ(qeltInit(Logger(), QELT_ENV_PRODUCTION, nullptr, nullptr), 0);
  const char* cad = Descriptor();
  standIn_.Stop();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(SendCollection(), -1);
    EXPECT_EQ(SendTracking(cad), -1);
    EXPECT_EQ(SendTracking(cad, {}, EVENT_SEND_ASYNC), 0);
  }
  // Gives the queued posts up to 20 x 20 ms = 400 ms, so that the log read below also covers the
  // asynchronous sends.
  EXPECT_EQ(qeltDiscardAllQueuedEventsAfterTimeout(20), 0);
  int warnings = 0;
  for (const testing_log::RecordingLogger::Entry& line : logger_.entries()) {
    // Levels rise with severity, so anything below QUIL_LOG_ERROR passes, the one warning
    // included.
    EXPECT_LT(line.level, quil::QUIL_LOG_ERROR) << line.text;
    warnings += line.level == quil::QUIL_LOG_WARN;
  }
  EXPECT_EQ(warnings, 1);
  EXPECT_EQ(logger_.CountContaining("cannot be reached (HTTPConnectorResponse 65): this run's events to it are not sent"), 1);
  EXPECT_FALSE(testing_log::Logged(logger_, "trying once again"));
}

// Each text is sent both as a value and as a property name, since both have to be encoded. The
// control character 1 survives in the JSON of collection, but XML 1.0 does not allow it, so
// tracking carries U+FFFD in its place. Byte FF is not valid UTF-8 and is replaced in both.
TEST_F(BackEndRepliesTest, OddTextArrivesAsSentOrAsReplacementCharacters) {
  const std::string fffd = "\xEF\xBF\xBD";
  // Some literals below are split after a hex escape because the b that follows is itself a hex
  // digit and would be read as part of the escape.
  struct Case {
    const char* name;
    std::string value;
    std::string collection;
    std::string tracking;
  } cases[] = {
      {"quote and backslash", "a\"b\\c", "a\"b\\c", "a\"b\\c"},
      {"markup", "<x>&amp;]]>", "<x>&amp;]]>", "<x>&amp;]]>"},
      {"tab and line feed", "a\tb\nc", "a\tb\nc", "a\tb\nc"},
      {"control", std::string("a\x01" "b"), std::string("a\x01" "b"), "a" + fffd + "b"},
      {"byte FF", "a\xFF" "b", "a" + fffd + "b", "a" + fffd + "b"},
      {"accent and emoji", "\xC3\xA9\xF0\x9F\x98\x80", "\xC3\xA9\xF0\x9F\x98\x80", "\xC3\xA9\xF0\x9F\x98\x80"},
  };
  ASSERT_EQ(ravixInit(Logger(), RAVIX_ENV_PRODUCTION, nullptr, nullptr), 0);
  ASSERT_EQ(qeltInit(Logger(), QELT_ENV_PRODUCTION, nullptr, nullptr), 0);
  const char* cad = Descriptor();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(SendCollection({{"odd", c.value.c_str()}, {c.value.c_str(), "as name"}}), 0);
    const auto collection = standIn_.CollectionPosts();
    ASSERT_TRUE(collection.back().parsed) << collection.back().request.body;
    const Json::Value& data = collection.back().body["events"][0]["data"];
    EXPECT_EQ(data["odd"].asString(), c.collection);
    EXPECT_EQ(data[c.collection].asString(), "as name");
    ASSERT_EQ(SendTracking(cad, {{"odd", c.value.c_str()}, {c.value.c_str(), "as name"}}), 0);
    const auto tracking = standIn_.TrackingPosts();
    // Each row sends one event to each service, so equal totals mean that no tracking post was
    // repeated.
    ASSERT_EQ(tracking.size(), collection.size()) << "acknowledged at once";
    ASSERT_TRUE(tracking.back().parsed) << tracking.back().request.body;
    // The caller's properties lead the list in the order they were set, ahead of those added at
    // send time.
    EXPECT_EQ(tracking.back().params[0], std::make_pair(std::string("odd"), c.tracking));
    EXPECT_EQ(tracking.back().params[1], std::make_pair(c.tracking, std::string("as name")));
  }
}

TEST_F(BackEndRepliesTest, CredentialsSetAfterInitPassTheProxyAndNeverReachTheLog) {
  const std::string password = "s3cr3t-Pw!";
  testsupport::AnalyticsStandIn proxy;
  // A failed ASSERT in a helper leaves only the helper, so the macro is needed to end the test
  // when the proxy could not be set up.
  ASSERT_NO_FATAL_FAILURE(RouteThroughProxy(proxy, "alice", password));
  ASSERT_EQ(ravixInit(Logger(), RAVIX_ENV_PRODUCTION, nullptr, nullptr), 0);
  ASSERT_EQ(qeltInit(Logger(), QELT_ENV_PRODUCTION, nullptr, nullptr), 0);
  const char* cad = Descriptor();

  size_t before = proxy.Requests().size();
  EXPECT_EQ(SendCollection(), -9);  // final: not tried again
  const size_t collectionRefusals = proxy.Requests().size() - before;
  before = proxy.Requests().size();
  EXPECT_EQ(SendTracking(cad), -9);
  // How many requests one refusal takes is left open, but both back ends must need the same
  // number. Collection would need more if it repeated the post as it does after other failures.
  EXPECT_EQ(proxy.Requests().size() - before, collectionRefusals);
  EXPECT_TRUE(proxy.CollectionPosts().empty());

  // Both back ends are already running; the next posts use the credentials without a new init.
  ASSERT_EQ(ravixSetProxyAuthentication("alice", password.c_str()), 0);
  ASSERT_EQ(qeltSetProxyAuthentication("alice", password.c_str()), 0);
  EXPECT_EQ(SendCollection(), 0);
  EXPECT_EQ(SendTracking(cad), 0);
  EXPECT_EQ(proxy.CollectionPosts().size(), 1u);
  EXPECT_EQ(proxy.TrackingPosts().size(), 1u);
  EXPECT_EQ(logger_.CountContaining(password), 0);
  // The text leaves out the two padding signs, so it would be found in the log with or without
  // them.
  EXPECT_EQ(logger_.CountContaining("YWxlD4D3grNkvhC3JLK3UN"), 0);  // Base64 of alice:password
  // An empty log would pass both checks above, so some lines must have been recorded.
  EXPECT_GT(logger_.entries().size(), 0u);
}

TEST_F(BackEndRepliesTest, AStalledServiceEndsTheDiscardAfterItsWaitAndShutdownAfterThePostInFlight) {
  // A post may take 3 s: on a loaded machine the connection alone can outlast the fixture's 600 ms, and the first
  // post would time out before the service saw it.
  AnalyticsLimits limits = CurrentAnalyticsLimits();
  // 150 x 20 ms = 3 s. The limits are a copy of the current ones, so the shortened second of the
  // fixture stays.
  limits.requestTimeoutSeconds = 150;
  SetAnalyticsLimitsForTesting(limits);
  standIn_.SetReply(Reply::kStall);
  standIn_.SetStall(120s);
  ASSERT_EQ(qeltInit(Logger(), QELT_ENV_PRODUCTION, nullptr, nullptr), 0);
  const char* cad = Descriptor();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(SendTracking(cad, {}, EVENT_SEND_ASYNC), 0);
  // Once the first post has reached the service, exactly two events are left in the queue, the
  // number the discard has to log. Without this wait all three could still be queued.
  ASSERT_TRUE(standIn_.WaitForRequests(1, 60s));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(qeltDiscardAllQueuedEventsAfterTimeout(5), 0);  // 5 x 20 ms
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  EXPECT_TRUE(testing_log::Logged(logger_, "Total 2 events will be discared"));
  EXPECT_EQ(qeltShutDown(), 0);  // the post in flight times out (3 s); nothing else is sent
  // The clock started before the discard, so the bound covers both calls: about 100 ms and then at
  // most 3 s, against the 120 s stall.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);  // well before the service's answer
  EXPECT_EQ(standIn_.TrackingPosts().size(), 1u);
  EXPECT_TRUE(testing_log::Logged(logger_, "Async thread is completed. Now exiting from function."));
}

}  // namespace
