#include "analytics/workflow_id.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "foundation/file_utils.h"
#include "testsupport/sandbox.h"
#include "testsupport/test_files.h"

namespace {

namespace fs = std::filesystem;

class WorkflowIdTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(sandbox_.root().empty()); }
  std::string Folder() {
    std::string folder;
    EXPECT_TRUE(QUILUtils::FileUtils::GetDirectoryPath(QUILUtils::FileUtils::PATH_USER_MAKER_QUIL, folder));
    return folder;
  }
  std::string FileOf(AnalyticsFramework::WorkflowIdType kind) {
    return Folder() + "/workflow_id_" + std::to_string(kind);
  }

  testsupport::Sandbox sandbox_{testsupport::Sandbox::Options().User("ann")};
};

TEST_F(WorkflowIdTest, MadeOnceStoredPrivatelyAndKeptPerKind) {
  const std::string first = AnalyticsFramework::fetchWorkflowID(1);
  EXPECT_TRUE(
      std::regex_match(first, std::regex(R"(\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\})")))
      << first;
  EXPECT_EQ(AnalyticsFramework::fetchWorkflowID(1), first);
  EXPECT_EQ(testsupport::ReadFile(FileOf(1)), first);
  struct stat info {};
  ASSERT_EQ(stat(FileOf(1).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const std::string other = AnalyticsFramework::fetchWorkflowID(2);
  EXPECT_NE(other, first);
  EXPECT_EQ(AnalyticsFramework::fetchWorkflowID(1), first);
}

TEST_F(WorkflowIdTest, StoredTextGivesItsFirst38CharactersAndShortTextIsReplaced) {
  AnalyticsFramework::fetchWorkflowID(3);  // makes the folder
  const std::string stored = "{11111111-2222-3333-4444-555555555555}";
  std::ofstream(FileOf(3)) << stored << "trailing\n";
  EXPECT_EQ(AnalyticsFramework::fetchWorkflowID(3), stored);
  std::ofstream(FileOf(3), std::ios::trunc) << "{short}";
  const std::string renewed = AnalyticsFramework::fetchWorkflowID(3);
  EXPECT_EQ(renewed.size(), 38u);
  EXPECT_EQ(testsupport::ReadFile(FileOf(3)), renewed);
}

TEST_F(WorkflowIdTest, RemovingMakesTheNextFetchNew) {
  EXPECT_TRUE(AnalyticsFramework::removeWorkflowID(4));  // nothing stored
  const std::string first = AnalyticsFramework::fetchWorkflowID(4);
  EXPECT_TRUE(AnalyticsFramework::removeWorkflowID(4));
  EXPECT_FALSE(fs::exists(FileOf(4)));
  const std::string second = AnalyticsFramework::fetchWorkflowID(4);
  EXPECT_NE(second, first);
  EXPECT_EQ(AnalyticsFramework::fetchWorkflowID(4), second);
}

TEST_F(WorkflowIdTest, WithoutAFolderAnIdentifierIsStillGiven) {
  sandbox_.consoleUser().Set(std::nullopt);
  if (geteuid() != 0) GTEST_SKIP() << "a user process always has its own folders";
  const std::string identifier = AnalyticsFramework::fetchWorkflowID(1);
  EXPECT_EQ(identifier.size(), 38u);
  EXPECT_TRUE(AnalyticsFramework::removeWorkflowID(1));
}

}  // namespace
