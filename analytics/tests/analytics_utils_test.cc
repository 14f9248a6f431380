/*
 * Checks the platform name derived from the machine architecture and the lifetime of workflow ids,
 * with uname and the user environment replaced by fakes for each test.
 */
#include "analytics/analytics_utils.h"

#include <gtest/gtest.h>

#include "platform/fakes/uname_fake.h"
#include "testsupport/sandbox.h"

namespace {

namespace AU = QUILUtils::AnalyticsUtils;

TEST(AnalyticsUtilsTest, SourcePlatformByArchitecture) {
  struct Case {
    const char* machine;
    const char* platform;
  } cases[] = {{"x86_64", "linux"}, {"aarch64", "Linux-ARM"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.machine);
    // The fake lasts for one pass of the loop, so each row sees its own machine.
    platform::FakeUname uname(platform::UnameInfo{c.machine, "6.1.0"});
    EXPECT_EQ(AU::GetSourcePlatform(), c.platform) << c.machine;
  }
}

TEST(AnalyticsUtilsTest, OnlyKindOneIsRenewed) {
  testsupport::Sandbox sandbox(testsupport::Sandbox::Options().User("ann"));

  const std::string one = AU::GetWorkflowID(AU::WORKFLOW_ID_TYPE_RENEWABLE, false);
  EXPECT_EQ(one.size(), 38u);
  EXPECT_EQ(AU::GetWorkflowID(AU::WORKFLOW_ID_TYPE_RENEWABLE, false), one);
  const std::string renewed = AU::GetWorkflowID(AU::WORKFLOW_ID_TYPE_RENEWABLE, true);
  EXPECT_NE(renewed, one);
  // Asking without renewal gives the new id, so renewal replaced the stored one and did not just
  // return a different value once.
  EXPECT_EQ(AU::GetWorkflowID(AU::WORKFLOW_ID_TYPE_RENEWABLE, false), renewed);

  const std::string zero = AU::GetWorkflowID(AU::WORKFLOW_ID_TYPE_0, false);
  EXPECT_EQ(AU::GetWorkflowID(AU::WORKFLOW_ID_TYPE_0, true), zero);  // renew applies to kind 1 only
}

}  // namespace
