/*
 * Runs the workflow id store against real files in a sandboxed home and checks id format, file
 * mode and owner, replacement of short files, removal, and links planted in the user's folder. The
 * fixture prepares the home before a test body runs, so the first fetch in a test finds no stored
 * id unless the test wrote one. Expected owners depend on the effective user: as root the files
 * must belong to the sandbox's console user, otherwise to the process's own. The link test needs
 * root and forks a child that acts as that user.
 */
#include "analytics/workflow_id.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "foundation/file_utils.h"
#include "testsupport/sandbox.h"
#include "testsupport/test_files.h"

namespace {

namespace fs = std::filesystem;
using QUILUtils::AnalyticsUtils::WORKFLOW_ID_TYPE_0;
using QUILUtils::AnalyticsUtils::WORKFLOW_ID_TYPE_RENEWABLE;
using QUILUtils::AnalyticsUtils::WorkflowIdType;
using testsupport::ReadFile;
using testsupport::WriteFile;

// Differs from root's 0, so a file wrongly left with root shows up in the owner checks.
constexpr uid_t kUserId = 4711;

// As root the console user is another account, as the elevated process sees it; otherwise the process's own.
testsupport::Sandbox::Options UserOptions() {
  testsupport::Sandbox::Options options = testsupport::Sandbox::Options().User("ann");
  if (geteuid() == 0) options.Ids(kUserId, kUserId);
  return options;
}

class WorkflowIdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A sandbox without a root ends the set-up here, before any mode or owner is changed.
    ASSERT_FALSE(sandbox_.root().empty());
    root_ = sandbox_.root();
    if (geteuid() == 0) {
      chmod(sandbox_.folder().c_str(), 0755);  // the user can reach the relocated home
      chmod(sandbox_.Path("/home").c_str(), 0755);
      // The store makes its folders with the user's rights, so the user needs write access to the
      // home, which ownership gives.
      if (chown(sandbox_.home().c_str(), kUserId, kUserId) != 0) ADD_FAILURE() << "chown";
    }
  }
  // Asks FileUtils directly, so the path checks do not compare getWorkflowIDfilePath with itself.
  std::string Folder() {
    std::string folder;
    EXPECT_TRUE(QUILUtils::FileUtils::GetDirectoryPath(QUILUtils::FileUtils::PATH_USER_MAKER_QUIL, folder));
    return folder;
  }

  testsupport::Sandbox sandbox_{UserOptions()};
  std::string root_;
};

TEST_F(WorkflowIdTest, EachKindHasItsNamedFileHoldingABracedGUID) {
  const struct {
    WorkflowIdType kind;
    const char* file;
  } kinds[] = {{WORKFLOW_ID_TYPE_0, "temp_brix_wid"}, {WORKFLOW_ID_TYPE_RENEWABLE, "temp_ins_brix_wid"}};
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.file);
    const std::string path = AnalyticsFramework::getWorkflowIDfilePath(k.kind);
    EXPECT_EQ(path, Folder() + "/" + k.file);
    const std::string id = AnalyticsFramework::fetchWorkflowID(k.kind);
    EXPECT_TRUE(
        std::regex_match(id, std::regex(R"(\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\})")))
        << id;
    EXPECT_EQ(ReadFile(path), id);
    // The first fetch created the file; this one must read it back instead of making another id.
    EXPECT_EQ(AnalyticsFramework::fetchWorkflowID(k.kind), id);
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(info.st_uid, geteuid() == 0 ? kUserId : geteuid());
  }
  EXPECT_NE(AnalyticsFramework::fetchWorkflowID(WORKFLOW_ID_TYPE_0),
            AnalyticsFramework::fetchWorkflowID(WORKFLOW_ID_TYPE_RENEWABLE));
}

TEST_F(WorkflowIdTest, OnlyTheFirst38CharactersCountAndAShortFileIsReplaced) {
  const std::string path = AnalyticsFramework::getWorkflowIDfilePath(WORKFLOW_ID_TYPE_0);
  const std::string stored = "{11111111-2222-3333-4444-555555555555}";
  // 38 + 2 = 40 bytes: long enough to be accepted, with the last two ignored.
  WriteFile(path, stored + "ab");
  EXPECT_EQ(AnalyticsFramework::fetchWorkflowID(WORKFLOW_ID_TYPE_0), stored);
  // Only 10 bytes, so the read falls short of 38 and a new id must overwrite the file.
  WriteFile(path, "{short}abc");
  // The fetch rewrites the file with the user's rights, which a file owned by root could refuse.
  if (geteuid() == 0 && chown(path.c_str(), kUserId, kUserId) != 0) ADD_FAILURE() << "chown";  // the user's file
  const std::string renewed = AnalyticsFramework::fetchWorkflowID(WORKFLOW_ID_TYPE_0);
  EXPECT_EQ(renewed.size(), 38u);
  EXPECT_NE(renewed.substr(0, 7), "{short}");
  EXPECT_EQ(ReadFile(path), renewed);
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, geteuid() == 0 ? kUserId : geteuid());
}

TEST_F(WorkflowIdTest, RemovingAMissingFileIsTrueAndOtherKindsStoreNothing) {
  EXPECT_TRUE(AnalyticsFramework::removeWorkflowID(WORKFLOW_ID_TYPE_RENEWABLE));
  const std::string first = AnalyticsFramework::fetchWorkflowID(WORKFLOW_ID_TYPE_RENEWABLE);
  EXPECT_TRUE(AnalyticsFramework::removeWorkflowID(WORKFLOW_ID_TYPE_RENEWABLE));
  // Asking for the path may make the folders but never the file, so the check does not disturb
  // what it tests.
  EXPECT_FALSE(fs::exists(AnalyticsFramework::getWorkflowIDfilePath(WORKFLOW_ID_TYPE_RENEWABLE)));
  EXPECT_NE(AnalyticsFramework::fetchWorkflowID(WORKFLOW_ID_TYPE_RENEWABLE), first);

  // The enum has a fixed uint32_t base, so 5 is a valid value that matches no named kind.
  const auto other = static_cast<WorkflowIdType>(5);
  EXPECT_EQ(AnalyticsFramework::getWorkflowIDfilePath(other), Folder());
  const std::string a = AnalyticsFramework::fetchWorkflowID(other);
  EXPECT_EQ(a.size(), 38u);
  // Nothing was stored for this kind, so two fetches cannot agree.
  EXPECT_NE(AnalyticsFramework::fetchWorkflowID(other), a);
  EXPECT_TRUE(AnalyticsFramework::removeWorkflowID(other));
  EXPECT_TRUE(fs::is_directory(Folder()));  // the folder stays
}

TEST_F(WorkflowIdTest, AsRootNothingIsWrittenOrReadThroughLinksTheUserPlanted) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: the elevated process against another user's links";
  std::string maker;
  // The maker folder must exist before the child can put a link named QUIL into it.
  ASSERT_TRUE(QUILUtils::FileUtils::CreateDirectoryAtPath(QUILUtils::FileUtils::PATH_USER_MAKER, maker, true));
  const std::string rootOnly = root_ + "/var/lib/secret";
  fs::create_directories(rootOnly);
  // Exactly 38 characters, so if the store did read this file it would pass the length check and
  // be returned as the id.
  WriteFile(rootOnly + "/key", "{ROOTONLY-0000-0000-0000-000000000000}");
  chmod((rootOnly + "/key").c_str(), 0600);
  // The user, as the user: QUIL is a link to a root-only folder, and a planted file links to a root-only file.
  const pid_t child = fork();
  if (child == 0) {
    // The group goes first: once the user id is no longer root, the process may not change its
    // group. Exit code 2 marks a failed switch, 1 a failed link.
    if (setgid(kUserId) != 0 || setuid(kUserId) != 0) _exit(2);
    // _exit leaves out the exit handlers and buffered output the child inherited from the test
    // process.
    _exit(symlink(rootOnly.c_str(), (maker + "/QUIL").c_str()) == 0 ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  // Without the link in place the checks below would pass while proving nothing.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  const std::string id = AnalyticsFramework::fetchWorkflowID(WORKFLOW_ID_TYPE_0);
  EXPECT_EQ(id.size(), 38u);
  EXPECT_NE(id, "{ROOTONLY-0000-0000-0000-000000000000}");
  // This check runs as root, so a file made in the target folder would be seen.
  EXPECT_FALSE(fs::exists(rootOnly + "/temp_brix_wid"));

  // Removes the link itself, not the folder it points to, so the next call can make a real QUIL
  // folder.
  fs::remove(maker + "/QUIL");
  const std::string quil = AnalyticsFramework::getWorkflowIDfilePath(WORKFLOW_ID_TYPE_RENEWABLE);
  fs::create_symlink(rootOnly + "/key", quil);
  EXPECT_NE(AnalyticsFramework::fetchWorkflowID(WORKFLOW_ID_TYPE_RENEWABLE), "{ROOTONLY-0000-0000-0000-000000000000}");
  // The fetch tries to store a new id under the linked name; writing through the link would have
  // replaced this content, and handing the file to the user would change the owner checked below.
  EXPECT_EQ(ReadFile(rootOnly + "/key"), "{ROOTONLY-0000-0000-0000-000000000000}");
  struct stat info {};
  ASSERT_EQ(stat((rootOnly + "/key").c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 0u);
}

}  // namespace
