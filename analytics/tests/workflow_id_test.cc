#include "analytics/workflow_id.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "foundation/file_utils.h"
#include "platform/fakes/console_user_fake.h"
#include "platform/system_root.h"
#include "testsupport/scoped_temp_folder.h"

namespace {

namespace fs = std::filesystem;

class WorkflowIdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(folder_.path().empty());
    root_ = folder_.path();
    platform::SetSystemRootForTesting(root_);
    fs::create_directories(root_ + "/home/ann");
    platform::ConsoleUser user;
    user.name = "ann";
    user.uid = geteuid();
    user.gid = getegid();
    user.home = root_ + "/home/ann";
    console_.Set(user);
  }
  void TearDown() override { platform::SetSystemRootForTesting(""); }
  std::string Folder() {
    std::string folder;
    EXPECT_TRUE(QUILUtils::FileUtils::GetDirectoryPath(QUILUtils::FileUtils::PATH_USER_MAKER_QUIL, folder));
    return folder;
  }
  std::string FileOf(AnalyticsFramework::WorkflowIdType kind) {
    return Folder() + "/workflow_id_" + std::to_string(kind);
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  testsupport::ScopedTempFolder folder_;
  std::string root_;
  platform::FakeConsoleUser console_;
};

TEST_F(WorkflowIdTest, MadeOnceStoredPrivatelyAndKeptPerKind) {
  const std::string first = AnalyticsFramework::fetchWorkflowID(1);
  EXPECT_TRUE(
      std::regex_match(first, std::regex(R"(\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\})")))
      << first;
  EXPECT_EQ(AnalyticsFramework::fetchWorkflowID(1), first);
  EXPECT_EQ(Read(FileOf(1)), first);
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
  EXPECT_EQ(Read(FileOf(3)), renewed);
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
  console_.Set(std::nullopt);
  if (geteuid() != 0) GTEST_SKIP() << "a user process always has its own folders";
  const std::string identifier = AnalyticsFramework::fetchWorkflowID(1);
  EXPECT_EQ(identifier.size(), 38u);
  EXPECT_TRUE(AnalyticsFramework::removeWorkflowID(1));
}

}  // namespace
