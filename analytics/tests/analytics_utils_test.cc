#include "analytics/analytics_utils.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "platform/fakes/console_user_fake.h"
#include "platform/fakes/uname_fake.h"
#include "platform/system_root.h"
#include "testsupport/scoped_temp_folder.h"

namespace {

namespace AU = QUILUtils::AnalyticsUtils;

TEST(AnalyticsUtilsTest, SourcePlatformByArchitecture) {
  struct Case {
    const char* machine;
    const char* platform;
  } cases[] = {{"x86_64", "mac"}, {"aarch64", "Mac-ARM"}};
  for (const Case& c : cases) {
    platform::FakeUname uname(platform::UnameInfo{c.machine, "6.1.0"});
    EXPECT_EQ(AU::GetSourcePlatform(), c.platform) << c.machine;
  }
}

TEST(AnalyticsUtilsTest, OnlyKindOneIsRenewed) {
  testsupport::ScopedTempFolder root;
  platform::SetSystemRootForTesting(root.path());
  std::filesystem::create_directories(root.Join("home/ann"));
  platform::ConsoleUser user;
  user.name = "ann";
  user.uid = geteuid();
  user.gid = getegid();
  user.home = root.Join("home/ann");
  platform::FakeConsoleUser console(user);

  const std::string one = AU::GetWorkflowID(AU::WORKFLOW_ID_TYPE_RENEWABLE, false);
  EXPECT_EQ(one.size(), 38u);
  EXPECT_EQ(AU::GetWorkflowID(AU::WORKFLOW_ID_TYPE_RENEWABLE, false), one);
  const std::string renewed = AU::GetWorkflowID(AU::WORKFLOW_ID_TYPE_RENEWABLE, true);
  EXPECT_NE(renewed, one);
  EXPECT_EQ(AU::GetWorkflowID(AU::WORKFLOW_ID_TYPE_RENEWABLE, false), renewed);

  const std::string zero = AU::GetWorkflowID(AU::WORKFLOW_ID_TYPE_0, false);
  EXPECT_EQ(AU::GetWorkflowID(AU::WORKFLOW_ID_TYPE_0, true), zero);  // renew applies to kind 1 only
  platform::SetSystemRootForTesting("");
}

}  // namespace
