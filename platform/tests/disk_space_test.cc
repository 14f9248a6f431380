#include "platform/disk_space.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "testsupport/scoped_temp_folder.h"

namespace {

TEST(DiskSpaceTest, FreeBytesOfARealFolderAreReadAndAMissingPathFailsWithItsErrno) {
  testsupport::ScopedTempFolder folder;
  uint64_t freeBytes = 0;
  int error = 0;
  ASSERT_TRUE(platform::FreeDiskBytes(folder.path(), freeBytes, error));
  EXPECT_GT(freeBytes, 0u);
  EXPECT_FALSE(platform::FreeDiskBytes(folder.Join("missing/deeper"), freeBytes, error));
  EXPECT_EQ(error, ENOENT);
}

TEST(DiskSpaceTest, RootHasNoQuotaAndAFileSystemWithoutQuotasGivesNone) {
  testsupport::ScopedTempFolder folder;
  uint64_t available = 0;
  int error = 0;
  // Either root (no quota by rule) or a user on a file system where quotas are off in the test machine.
  EXPECT_EQ(platform::AvailableQuotaBytes(folder.path(), available, error), platform::QuotaResult::kNoQuota);
}

}  // namespace
