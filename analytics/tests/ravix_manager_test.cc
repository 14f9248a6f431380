#include "analytics/ravix_manager.h"

#include <gtest/gtest.h>

#include <regex>

#include "analytics/ravix_event.h"
#include "analytics/tests/back_end_fixture.h"
#include "analytics/workflow_id.h"
#include "testsupport/test_files.h"

namespace {

using namespace AnalyticsFramework;
using analytics_test::kApiKey;
using testsupport::AnalyticsStandIn;

class RavixManagerTest : public analytics_test::BackEndTest {
 protected:
  // Uses EXPECT and not ASSERT because gtest's fatal assertions need a function that returns void.
  // A failed step is therefore reported while the handle, possibly still null, goes back to the
  // caller.
  const char* NewEvent(const std::vector<std::pair<const char*, const char*>>& properties = {}) {
    const char* handle = nullptr;
    EXPECT_EQ(ravixCreateEvent(&handle, kApiKey, "dravel"), 0);
    for (const auto& [name, value] : properties) EXPECT_EQ(ravixSetEventProperty(handle, name, value), 0);
    return handle;
  }
};

TEST_F(RavixManagerTest, PostsOneCompactJSONBatchWithTheKeyInQueryAndHeader) {
  ASSERT_EQ(ravixInit(Logger(), RAVIX_ENV_PRODUCTION, nullptr, nullptr), 0);
  const char* handle = NewEvent({{"event.type", "click"}});
  // The text behind the handle is itself the event's guid, compared with event.guid below. It is
  // copied before the send, since the handle is given up there.
  const std::string guid = handle;
  ASSERT_EQ(ravixSendEvent(kApiKey, handle, EVENT_SEND_SYNC), 0);
  const auto posts = standIn_.CollectionPosts();
  ASSERT_EQ(posts.size(), 1u);
  const auto& request = posts[0].request;
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.Path(), "/ravix/");
  EXPECT_EQ(request.Query(), std::string("api_key=") + kApiKey);
  EXPECT_EQ(request.Header("Content-Type"), "application/json");
  EXPECT_EQ(request.Header("x-api-key"), kApiKey);
  ASSERT_TRUE(posts[0].parsed) << request.body;
  EXPECT_EQ(request.body, WriteCompactJSON(posts[0].body));  // one compact line and "\n"
  const Json::Value& event = posts[0].body["events"][0];
  EXPECT_EQ(posts[0].body["events"].size(), 1u);
  EXPECT_EQ(event["project"].asString(), kApiKey);
  EXPECT_EQ(event["ravixtype"].asString(), "dravel");
  EXPECT_EQ(event["environment"].asString(), "PROD");
  const std::string time = event["time"].asString();
  // Accepts local time with milliseconds and a numeric offset, such as
  // 2024-05-01T10:20:30.123+02:00; a trailing "Z" or an offset without the colon would not match.
  EXPECT_TRUE(std::regex_match(time, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d)"))) << time;
  const Json::Value& data = event["data"];
  EXPECT_EQ(data["event.guid"].asString(), guid);
  EXPECT_EQ(data["event.dts_start"].asString(), time);
  EXPECT_EQ(data["event.dts_end"].asString(), time);
  EXPECT_EQ(data["event.type"].asString(), "click");
  EXPECT_TRUE(testing_log::Logged(logger_, "Sending event: {\"events\""));
}

TEST_F(RavixManagerTest, OnlyTheMissingDeviceOrSessionIdComesFromTheWorkflowIdWithoutBraces) {
  // The file holds the id in braces while the expected id has none, so a match shows that the
  // braces were stripped on the way to the event.
  testsupport::WriteFile(getWorkflowIDfilePath(QUILUtils::AnalyticsUtils::WORKFLOW_ID_TYPE_0),
                         "{ABCDEF01-2345-6789-ABCD-EF0123456789}");
  const std::string id = "ABCDEF01-2345-6789-ABCD-EF0123456789";
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> given;
    std::string device;
    std::string session;
  } cases[] = {
      {"neither", {}, id, id},
      {"device only", {{"event.device_guid", "dev"}}, "dev", id},
      {"session only", {{"event.session_guid", "ses"}}, id, "ses"},
      {"both", {{"event.device_guid", "dev"}, {"event.session_guid", "ses"}}, "dev", "ses"},
      {"empty counts as missing", {{"event.device_guid", ""}}, id, id},
  };
  ASSERT_EQ(ravixInit(Logger(), RAVIX_ENV_STAGE, nullptr, nullptr), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Posts pile up over the cases, so each case counts from its own starting point; the
    // synchronous send has finished by the time the count is read again.
    const size_t before = standIn_.CollectionPosts().size();
    ASSERT_EQ(ravixSendEvent(kApiKey, NewEvent(c.given), EVENT_SEND_SYNC), 0);
    const auto posts = standIn_.CollectionPosts();
    ASSERT_EQ(posts.size(), before + 1);
    const Json::Value& event = posts.back().body["events"][0];
    EXPECT_EQ(event["environment"].asString(), "STAGE");
    EXPECT_EQ(event["data"]["event.device_guid"].asString(), c.device);
    EXPECT_EQ(event["data"]["event.session_guid"].asString(), c.session);
  }
}

TEST_F(RavixManagerTest, QueuedEventsGoOutOneBatchPerKeyPointer) {
  ASSERT_EQ(ravixInit(Logger(), RAVIX_ENV_PRODUCTION, nullptr, nullptr), 0);
  // The stalled reply keeps the sending thread busy with the first event for 300 ms. The three
  // events queued meanwhile are then picked up together, which is what makes batching visible.
  standIn_.SetReply(AnalyticsStandIn::Reply::kStall);
  standIn_.SetStall(std::chrono::milliseconds(300));
  // Batches are formed by key pointer, so both sends must pass the same address; static storage
  // also keeps it valid while events are queued.
  static const char kOther[] = "other-key";
  ASSERT_EQ(ravixSendEvent(kOther, NewEvent(), EVENT_SEND_ASYNC), 0);  // held by the stall
  // The stall must already have caught the first request before replies return to normal;
  // otherwise that request could be answered at once and the later events might go out singly.
  ASSERT_TRUE(standIn_.WaitForRequests(1, std::chrono::seconds(5)));
  standIn_.SetReply(AnalyticsStandIn::Reply::kNormal);
  ASSERT_EQ(ravixSendEvent(kApiKey, NewEvent({{"n", "1"}}), EVENT_SEND_ASYNC), 0);
  ASSERT_EQ(ravixSendEvent(kOther, NewEvent({{"n", "2"}}), EVENT_SEND_ASYNC), 0);
  ASSERT_EQ(ravixSendEvent(kApiKey, NewEvent({{"n", "3"}}), EVENT_SEND_ASYNC), 0);
  ASSERT_EQ(ravixShutDown(), 0);  // drains
  const auto posts = standIn_.CollectionPosts();
  ASSERT_EQ(posts.size(), 3u);
  // Post 0 is the stalled event. Events 1 and 3 share kApiKey and travel together in their queued
  // order, while event 2, queued between them, goes in a post of its own under kOther.
  ASSERT_EQ(posts[1].body["events"].size(), 2u);
  EXPECT_EQ(posts[1].body["events"][0]["data"]["n"].asString(), "1");
  EXPECT_EQ(posts[1].body["events"][1]["data"]["n"].asString(), "3");
  EXPECT_EQ(posts[1].request.Header("x-api-key"), kApiKey);
  ASSERT_EQ(posts[2].body["events"].size(), 1u);
  EXPECT_EQ(posts[2].body["events"][0]["data"]["n"].asString(), "2");
  EXPECT_EQ(posts[2].request.Header("x-api-key"), kOther);
}

TEST_F(RavixManagerTest, ABatchOfOnlySkippedRecordsIsStillPostedEmpty) {
  ASSERT_EQ(ravixInit(Logger(), RAVIX_ENV_PRODUCTION, nullptr, nullptr), 0);
  // Neither record can be sent: one is a null pointer, the other has an event but no key. The call
  // still returns 0 and posts an empty list, and the api_key query parameter stays in place with
  // an empty value.
  AnalyticsData keyless;
  keyless.event = std::make_unique<RavixEvent>("p", "t", RAVIX_ENV_PRODUCTION);
  EXPECT_EQ(RavixManager::getInstance()->sendEvents({nullptr, &keyless}), 0);
  const auto posts = standIn_.CollectionPosts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].request.body, "{\"events\":[]}\n");
  EXPECT_EQ(posts[0].request.Query(), "api_key=");
  EXPECT_TRUE(testing_log::Logged(logger_, "Data not found in vector"));
  EXPECT_TRUE(testing_log::Logged(logger_, "cadId not found in data"));
}

TEST_F(RavixManagerTest, MissingArgumentsAreRefusedBeforeAnyWork) {
  // An arbitrary non-null address that is only compared, never read; finding it unchanged shows
  // that a refused create leaves the output parameter alone.
  const char* handle = reinterpret_cast<const char*>(0x1);
  EXPECT_EQ(ravixCreateEvent(&handle, nullptr, "t"), -3);
  EXPECT_EQ(handle, reinterpret_cast<const char*>(0x1));
  EXPECT_EQ(ravixCreateEvent(nullptr, "p", "t"), -3);
  EXPECT_EQ(ravixSetEndPoint(nullptr), -3);
  EXPECT_EQ(ravixSetProxyAuthentication("u", nullptr), -3);
  EXPECT_EQ(ravixSetEventProperty(nullptr, "a", "b"), -3);
  EXPECT_EQ(ravixSendEvent(nullptr, "x", EVENT_SEND_SYNC), -3);
  // Queued before init: no sending thread, refused and released.
  ASSERT_EQ(ravixCreateEvent(&handle, "p", "t"), 0);
  EXPECT_EQ(ravixSendEvent(kApiKey, handle, EVENT_SEND_ASYNC), -1);
  // The refused send above already used the handle up, so the same pointer now gives -7, not -1.
  EXPECT_EQ(ravixSendEvent(kApiKey, handle, EVENT_SEND_ASYNC), -7);
}

TEST_F(RavixManagerTest, AnUnusableServiceAddressSendsNothing) {
  // In order: an empty entry, another scheme, no scheme, an embedded space, and plain http to an
  // outside host.
  for (const char* entry : {"", "ftp://127.0.0.1:1", "host/path", "a b", "http://example.com"}) {
    SCOPED_TRACE(entry);
    WriteServices({{"Collection/Production", entry}});
    // Init succeeds even with a bad address, and so does creating the event; the problem surfaces
    // only as -1 from the send. The shutdown at the end of each pass lets the next init start with
    // the newly written entry.
    ASSERT_EQ(ravixInit(Logger(), RAVIX_ENV_PRODUCTION, nullptr, nullptr), 0);
    const char* handle = nullptr;
    ASSERT_EQ(ravixCreateEvent(&handle, "p", "t"), 0);
    EXPECT_EQ(ravixSendEvent(kApiKey, handle, EVENT_SEND_SYNC), -1);
    ravixShutDown();
  }
  EXPECT_TRUE(standIn_.Requests().empty());
  EXPECT_TRUE(testing_log::Logged(logger_, "No usable analytics service address"));
}

}  // namespace
