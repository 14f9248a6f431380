// Both event wrappers over the real back ends against the loopback stand-in of the two services: what arrives, the
// proxy credentials, and the release order of shutdown delivering what was queued.
#include <gtest/gtest.h>

#include "analytics/fakes/installer_analytics_context_fake.h"
#include "analytics/qelt_wrapper.h"
#include "analytics/ravix_wrapper.h"
#include "analytics/tests/back_end_fixture.h"

namespace analytics_test {
namespace {

class InstallerWrappersEndToEndTest : public BackEndTest {
 protected:
  void SetUp() override {
    BackEndTest::SetUp();
    context_.Edit([this](auto& v) {
      v.logger = Logger();
      v.sessionId = "session-1";
      v.sapCode = "KLMC";
      v.locale = "en_US";
      v.userId = "user@example";
    });
  }

  // Queues one event on each wrapper, then releases them as the core's shutdown does: event tracking first.
  void SendBothAndRelease() {
    EXPECT_TRUE(QELTWrapper::getInstance()->sendServiceEvent("brix-launch"));
    RavixWrapper* ravix = RavixWrapper::getInstance();
    ravix->init(false);
    EXPECT_TRUE(ravix->sendEvent("brix-launch", "Boot Strap", "click", "binary", "", {{"lmi.extra", "1"}}));
    // Neither wrapper is waited for after its release, so a test that reads the posts next relies
    // on the release having delivered the queue.
    QELTWrapper::releaseInstance();
    RavixWrapper::releaseInstance();
  }

  // Returns the first match, and a marker when there is none, so that a missing parameter differs
  // from one sent empty.
  static std::string Param(const testsupport::TrackingPost& post, const std::string& name) {
    for (const auto& [key, value] : post.params) {
      if (key == name) return value;
    }
    return "<absent>";
  }

  // Holds a pointer to the logger of the base class. As a member of the derived class it is
  // destroyed before that logger.
  analytics_fakes::FakeInstallerAnalyticsContext context_;
};

// One context value goes out under two names: "KLMC" is Product_ID for tracking and content.id for
// collection, and "session-1" is brixSessionID and event.session_guid.
TEST_F(InstallerWrappersEndToEndTest, QueuedEventsArriveWithTheirParametersBeforeReleaseReturns) {
  SendBothAndRelease();

  const std::vector<testsupport::TrackingPost> tracking = standIn_.TrackingPosts();
  ASSERT_EQ(tracking.size(), 1u);  // acknowledged: not posted again
  ASSERT_TRUE(tracking[0].parsed);
  EXPECT_EQ(Param(tracking[0], "eventType"), "brix-launch");
  EXPECT_EQ(Param(tracking[0], "brixSessionID"), "session-1");
  EXPECT_EQ(Param(tracking[0], "Product_ID"), "KLMC");
  EXPECT_EQ(Param(tracking[0], "MLMC_Install_Mode"), "Fresh");
  EXPECT_EQ(Param(tracking[0], "OS_Lang"), "en_US");

  const std::vector<testsupport::CollectionPost> collection = standIn_.CollectionPosts();
  ASSERT_EQ(collection.size(), 1u);
  ASSERT_TRUE(collection[0].parsed);
  EXPECT_EQ(collection[0].request.Query(), "api_key=qbdeployer-agentsvc");
  const Json::Value& event = collection[0].body["events"][0];
  EXPECT_EQ(event["project"].asString(), "qbdeployer-agentsvc");
  EXPECT_EQ(event["ravixtype"].asString(), "dravel");
  const Json::Value& data = event["data"];
  EXPECT_EQ(data["event.context_guid"].asString(), "brix-launch");
  // Sent as "Boot Strap": the wrapper changes the workflow name before it goes out.
  EXPECT_EQ(data["event.workflow"].asString(), "Bootstrap");
  EXPECT_EQ(data["content.id"].asString(), "KLMC");
  EXPECT_EQ(data["event.session_guid"].asString(), "session-1");
  EXPECT_EQ(data["lmi.extra"].asString(), "1");
}

TEST_F(InstallerWrappersEndToEndTest, ProxyCredentialsOfBothWrappersPassTheProxyAndStayOutOfTheLog) {
  const std::string password = "pr0xy-Secret!";
  testsupport::AnalyticsStandIn proxy;
  ASSERT_NO_FATAL_FAILURE(RouteThroughProxy(proxy, "bob", password));

  // The credentials are set before anything is queued, on the same instances that the helper then
  // uses and releases.
  QELTWrapper::getInstance()->setProxyAuthentication("bob", password);
  RavixWrapper::getInstance()->setProxyAuthentication("bob", password);
  SendBothAndRelease();

  // One post of each kind means that the proxy accepted the credentials of both wrappers; a
  // refusal is not counted as a post, as the release would then leave nothing here.
  EXPECT_EQ(proxy.TrackingPosts().size(), 1u);
  EXPECT_EQ(proxy.CollectionPosts().size(), 1u);
  EXPECT_GT(logger_.entries().size(), 0u);
  EXPECT_EQ(logger_.CountContaining(password), 0);
  EXPECT_EQ(logger_.CountContaining("Ym0nGfSdLWv9ATVbM7KeyKI"), 0);  // Base64 of bob:password
}

}  // namespace
}  // namespace analytics_test
