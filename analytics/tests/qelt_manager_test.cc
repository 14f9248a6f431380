#include "analytics/qelt_manager.h"

#include <gtest/gtest.h>

#include <regex>

#include "analytics/tests/back_end_fixture.h"
#include "analytics/workflow_id.h"

namespace {

using namespace AnalyticsFramework;
using Params = std::vector<std::pair<std::string, std::string>>;

class QELTManagerTest : public analytics_test::BackEndTest {
 protected:
  // The handle serves for one send: sending uses the event up, even when the send is refused.
  const char* NewEvent(const std::vector<std::pair<const char*, const char*>>& properties = {}) {
    const char* handle = nullptr;
    EXPECT_EQ(qeltCreateEvent(&handle, "LMI_EVENT", "NULL_SUB_CODE", "user-1", nullptr, nullptr, nullptr), 0);
    for (const auto& [name, value] : properties) EXPECT_EQ(qeltSetEventProperty(handle, name, value), 0);
    return handle;
  }
  // Keeps the order of the list, so that a comparison checks the sequence as well as the names.
  static std::vector<std::string> Names(const Params& params) {
    std::vector<std::string> names;
    for (const auto& [name, value] : params) names.push_back(name);
    return names;
  }
  static std::string Value(const Params& params, const std::string& name) {
    for (const auto& [n, v] : params) {
      if (n == name) return v;
    }
    return "<absent>";
  }
};

TEST_F(QELTManagerTest, PostsTheEventInAnEventListAndAcceptsItsAcknowledgement) {
  ASSERT_EQ(qeltInit(Logger(), QELT_ENV_PRODUCTION, nullptr, nullptr), 0);
  const char* cad = Descriptor();
  const char* handle = NewEvent({{"a", "1"}});
  // The text of the handle is the event's GUID. It is copied before the send uses the event up.
  const std::string guid = handle;
  ASSERT_EQ(qeltSendEvent(cad, handle, EVENT_SEND_SYNC), 0);
  const auto posts = standIn_.TrackingPosts();
  // A single post shows that the acknowledgement was accepted, since an unmatched one makes the
  // back end post again.
  ASSERT_EQ(posts.size(), 1u);
  const auto& post = posts[0];
  EXPECT_EQ(post.request.Path(), "/hsmessaging/rest");
  EXPECT_EQ(post.request.Query(), "");
  EXPECT_EQ(post.request.Header("Content-Type"), "text/xml");
  ASSERT_TRUE(post.parsed) << post.request.body;
  EXPECT_EQ(post.eventGuid, guid);
  EXPECT_EQ((std::vector<std::string>{"eventGuid", "eventDts", "eventCode", "eventSubCode", "eventSource", "userGuid"}),
            Names(post.fields));
  EXPECT_EQ(Value(post.fields, "eventSource"), "LMI.Lumera.5.3.0.48");
  EXPECT_EQ(Value(post.fields, "eventCode"), "LMI_EVENT");
  const std::string dts = Value(post.fields, "eventDts");
  // Local time with three digits of milliseconds and a signed offset with a colon, such as +01:00.
  EXPECT_TRUE(std::regex_match(dts, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d)"))) << dts;
  // "TimeStamp" is set at send time, before the workflow id is added.
  EXPECT_EQ((std::vector<std::string>{"a", "TimeStamp", "brixWorkflowID", "event.guid", "event.dts_end",
                                      "event.user_guid"}),
            Names(post.params));
  EXPECT_EQ(Value(post.params, "TimeStamp"), dts);
  EXPECT_EQ(Value(post.params, "brixWorkflowID"), fetchWorkflowID(QUILUtils::AnalyticsUtils::WORKFLOW_ID_TYPE_0));
  EXPECT_TRUE(testing_log::Logged(logger_, "QELT: Events sent successfully. Response Guid Matched"));
}

// The back end adds brixWorkflowID only when the caller gave none. Here it keeps its first place,
// and TimeStamp follows the caller's last property, ahead of the event.* ones.
TEST_F(QELTManagerTest, AGivenWorkflowIdIsKeptAndTheTimeStampIsLast) {
  ASSERT_EQ(qeltInit(Logger(), QELT_ENV_PRODUCTION, nullptr, nullptr), 0);
  const char* cad = Descriptor();
  ASSERT_EQ(qeltSendEvent(cad, NewEvent({{"brixWorkflowID", "{mine}"}, {"a", "1"}}), EVENT_SEND_SYNC), 0);
  const auto posts = standIn_.TrackingPosts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ((std::vector<std::string>{"brixWorkflowID", "a", "TimeStamp", "event.guid", "event.dts_end",
                                      "event.user_guid"}),
            Names(posts[0].params));
  EXPECT_EQ(Value(posts[0].params, "brixWorkflowID"), "{mine}");
}

TEST_F(QELTManagerTest, EachEnvironmentPostsToItsServiceAndPath) {
  const std::string here = standIn_.ServiceEntry();
  const std::string nowhere = "127.0.0.1:1";
  // Environments can share a service and differ in the query only: 2 and 3 both post to QA, but 3
  // adds env=qa2. The value 0 is treated like 7, production.
  struct Case {
    int environment;
    const char* service;
    const char* query;
  } cases[] = {
      {1, "EventTracking/Development", ""}, {2, "EventTracking/QA", ""},    {3, "EventTracking/QA", "env=qa2"},
      {4, "EventTracking/Stage", ""},       {5, "EventTracking/Stage", "env=PR-Prod"},
      {6, "EventTracking/Stage", ""},       {7, "EventTracking/Production", ""},
      {0, "EventTracking/Production", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.environment);
    std::map<std::string, std::string> entries;
    for (const char* name : {"EventTracking/Development", "EventTracking/QA", "EventTracking/Stage",
                             "EventTracking/Production"}) {
      entries[name] = name == std::string(c.service) ? here : nowhere;
    }
    WriteServices(entries);
    ASSERT_EQ(qeltInit(Logger(), static_cast<QELT_Environment>(c.environment), nullptr, nullptr), 0);
    const size_t before = standIn_.TrackingPosts().size();
    EXPECT_EQ(qeltSendEvent(Descriptor(), NewEvent(), EVENT_SEND_SYNC), 0);
    const auto posts = standIn_.TrackingPosts();
    ASSERT_EQ(posts.size(), before + 1);
    EXPECT_EQ(posts.back().request.Query(), c.query);
    // Ends this row's run, so that the next init starts with its own environment and services
    // file.
    qeltShutDown();
  }
}

TEST_F(QELTManagerTest, UnknownDescriptorsAndMissingArgumentsAreRefused) {
  ASSERT_EQ(qeltInit(Logger(), QELT_ENV_PRODUCTION, nullptr, nullptr), 0);
  const char* handle = NewEvent();
  const std::string unknown = Descriptor();  // the same text at another address is still the same id
  EXPECT_EQ(qeltSendEvent("not-a-descriptor", handle, EVENT_SEND_SYNC), -8);
  // The descriptor is valid this time, so -7 can only come from the event, which the refused send
  // has already used up.
  EXPECT_EQ(qeltSendEvent(unknown.c_str(), handle, EVENT_SEND_SYNC), -7);  // consumed by the first send
  EXPECT_TRUE(standIn_.Requests().empty());
  const char* other = nullptr;
  EXPECT_EQ(qeltCreateEvent(&other, "", "SUB", nullptr, nullptr, nullptr, nullptr), -3);
  EXPECT_EQ(qeltCreateEvent(&other, "CODE", "", nullptr, nullptr, nullptr, nullptr), -3);
  EXPECT_EQ(qeltCreateEvent(&other, nullptr, "SUB", nullptr, nullptr, nullptr, nullptr), -3);
  // A refused create leaves the caller's pointer as it was.
  EXPECT_EQ(other, nullptr);
  const char* cad = nullptr;
  EXPECT_EQ(qeltCreateCAD(&cad, "n", nullptr, "p"), -3);
  EXPECT_EQ(qeltSetProxyAuthentication(nullptr, "pw"), -3);
  // A null descriptor is a missing argument, -3, and not an unknown descriptor, -8.
  EXPECT_EQ(qeltSendEvent(nullptr, "x", EVENT_SEND_SYNC), -3);
  EXPECT_EQ(qeltSetEventProperty("x", nullptr, "v"), -3);
}

}  // namespace
