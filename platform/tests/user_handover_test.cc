/*
 * Checks that HandOverToUser sets the mode, and for root also the owner, of a path only when it is
 * of the stated kind and belongs to the caller. Files are made in a fresh sandbox, handed over,
 * then read back; for the link and the foreign file the unchanged state is checked as well as the
 * refusal. The first test passes no user and needs no root, the second is skipped without it.
 */
#include "platform/user_handover.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "testsupport/sandbox.h"
#include "testsupport/test_files.h"

namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

TEST(UserHandOverTest, OnlyOurOwnFileOfTheExpectedTypeChanges) {
  testsupport::Sandbox folder;
  testsupport::WriteFile(folder.Join("file"), "x");
  testsupport::WriteFile(folder.Join("target"), "x");
  fs::create_symlink(folder.Join("target"), folder.Join("link"));
  fs::create_directory(folder.Join("dir"));

  EXPECT_TRUE(platform::HandOverToUser(folder.Join("file"), platform::HandOverKind::kFile, 0640, std::nullopt));
  struct stat status {};
  ASSERT_EQ(stat(folder.Join("file").c_str(), &status), 0);
  // The mask drops the file type bits: 0100640 & 07777 is 0640.
  EXPECT_EQ(status.st_mode & 07777, 0640u);

  // Read before the call, since the starting mode depends on the umask; 0777 reaching the target
  // through the link would show as a difference.
  const auto targetMode = fs::status(folder.Join("target")).permissions();
  EXPECT_FALSE(platform::HandOverToUser(folder.Join("link"), platform::HandOverKind::kFile, 0777, std::nullopt));
  EXPECT_EQ(fs::status(folder.Join("target")).permissions(), targetMode);
  EXPECT_FALSE(platform::HandOverToUser(folder.Join("dir"), platform::HandOverKind::kFile, 0644, std::nullopt));
  EXPECT_FALSE(platform::HandOverToUser(folder.Join("file"), platform::HandOverKind::kFolder, 0700, std::nullopt));
  EXPECT_TRUE(platform::HandOverToUser(folder.Join("dir"), platform::HandOverKind::kFolder, 0700, std::nullopt));
}

TEST(UserHandOverTest, RootGivesItsFileAwayButNeverAnotherUsers) {
  if (geteuid() != 0) GTEST_SKIP() << "only root gives files away";
  testsupport::Sandbox folder;
  const platform::ConsoleUser user{"nobody", kNobody, kNobody, "/nonexistent"};
  testsupport::WriteFile(folder.Join("ours"), "x");
  ASSERT_TRUE(platform::HandOverToUser(folder.Join("ours"), platform::HandOverKind::kFile, 0644, user));
  struct stat status {};
  ASSERT_EQ(stat(folder.Join("ours").c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, kNobody);
  EXPECT_EQ(status.st_gid, kNobody);

  testsupport::WriteFile(folder.Join("theirs"), "x");
  // 1234 is neither root nor the receiving user, so the file counts as someone else's even though
  // root could change it.
  ASSERT_EQ(chown(folder.Join("theirs").c_str(), 1234, 1234), 0);
  EXPECT_FALSE(platform::HandOverToUser(folder.Join("theirs"), platform::HandOverKind::kFile, 0644, user));
  ASSERT_EQ(stat(folder.Join("theirs").c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, 1234u);
}

}  // namespace
