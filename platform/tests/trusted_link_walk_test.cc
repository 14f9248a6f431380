// The preferences store's folder walk: a link is followed only where root alone could have made it, and folders
// made on the way belong to the owner of the folder they are made in.
#include "platform/trusted_link_walk.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "testsupport/hostile_user.h"
#include "testsupport/scoped_temp_folder.h"

namespace platform {
namespace {

using testsupport::kHostileGid;
using testsupport::kHostileUid;

// base/ (0755, root) holds target/, and links to it in folders of different trust.
class TrustedLinkWalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string reason = testsupport::RootSkipReason();
    if (!reason.empty()) GTEST_SKIP() << reason;
    ASSERT_FALSE(temp_.path().empty());
    ASSERT_EQ(chmod(temp_.path().c_str(), 0755), 0);
    MakeFolder("target", 0755);
    MakeFolder("rootonly", 0755);
    MakeFolder("shared", 0777);
    MakeFolder("user", 0755);
    ASSERT_EQ(chown(temp_.Join("user").c_str(), kHostileUid, kHostileGid), 0);
    for (const char* folder : {"rootonly", "shared", "user"}) {
      ASSERT_EQ(symlink(temp_.Join("target").c_str(), temp_.Join(std::string(folder) + "/link").c_str()), 0);
    }
  }

  void MakeFolder(const std::string& name, mode_t mode) {
    ASSERT_EQ(mkdir(temp_.Join(name).c_str(), mode), 0);
    ASSERT_EQ(chmod(temp_.Join(name).c_str(), mode), 0);
  }

  testsupport::ScopedTempFolder temp_;
};

TEST_F(TrustedLinkWalkTest, FollowsALinkOnlyWhereRootAloneCouldHavePutIt) {
  struct stat target{};
  ASSERT_EQ(stat(temp_.Join("target").c_str(), &target), 0);
  struct Row {
    const char* name;
    std::string folder;
    int error;  // 0: opened, and it is target/
  };
  const Row rows[] = {
      {"plain folder", "target", 0},
      {"link in a folder only root may write", "rootonly/link", 0},
      {"link in a folder everyone may write", "shared/link", ELOOP},
      {"link in another user's folder", "user/link", ELOOP},
      {"a step back up", "target/../target", ELOOP},
      {"missing folder", "target/missing", ENOENT},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    errno = 0;
    UniqueFd fd = OpenFolderByTrustedLinks(temp_.Join(row.folder), false, 0700);
    if (row.error != 0) {
      EXPECT_FALSE(fd.valid());
      EXPECT_EQ(errno, row.error);
      continue;
    }
    ASSERT_TRUE(fd.valid());
    struct stat opened{};
    ASSERT_EQ(fstat(fd.get(), &opened), 0);
    EXPECT_EQ(opened.st_ino, target.st_ino);
  }
}

TEST_F(TrustedLinkWalkTest, FoldersMadeOnTheWayBelongToTheOwnerOfTheFolderAbove) {
  UniqueFd fd = OpenFolderByTrustedLinks(temp_.Join("user/a/b"), true, 0700);
  ASSERT_TRUE(fd.valid());
  for (const char* made : {"user/a", "user/a/b"}) {
    SCOPED_TRACE(made);
    struct stat status{};
    ASSERT_EQ(lstat(temp_.Join(made).c_str(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    EXPECT_EQ(status.st_uid, kHostileUid);
    EXPECT_EQ(status.st_gid, kHostileGid);
    EXPECT_EQ(status.st_mode & 07777, 0700u);
  }
  // Made in root's own folder, a folder stays root's; nothing is made through a link a user could have planted.
  ASSERT_TRUE(OpenFolderByTrustedLinks(temp_.Join("rootonly/own"), true, 0700).valid());
  struct stat own{};
  ASSERT_EQ(lstat(temp_.Join("rootonly/own").c_str(), &own), 0);
  EXPECT_EQ(own.st_uid, 0u);
  EXPECT_FALSE(OpenFolderByTrustedLinks(temp_.Join("shared/link/new"), true, 0700).valid());
  EXPECT_NE(access(temp_.Join("target/new").c_str(), F_OK), 0);
}

}  // namespace
}  // namespace platform
