/*
 * Checks that setting the length through an open descriptor grows and shrinks a file held in
 * memory, and that a bad descriptor fails with its errno.
 */
#include "platform/open_file_length.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "platform/unique_fd.h"

namespace {

// A failed fstat gives -1, which no real length equals.
off_t SizeOf(int fd) {
  struct stat info {};
  return fstat(fd, &info) == 0 ? info.st_size : -1;
}

TEST(OpenFileLengthTest, AFileGrowsAndShrinksToTheLengthSet) {
  platform::UniqueFd file(memfd_create("open_file_length_test", MFD_CLOEXEC));
  ASSERT_TRUE(file.valid());
  ASSERT_TRUE(platform::SetOpenFileLength(file.get(), 1u << 20));
  EXPECT_EQ(SizeOf(file.get()), 1 << 20);
  ASSERT_TRUE(platform::SetOpenFileLength(file.get(), 7));
  EXPECT_EQ(SizeOf(file.get()), 7);
}

TEST(OpenFileLengthTest, ADescriptorThatCannotBeCutFailsWithItsErrno) {
  errno = 0;
  EXPECT_FALSE(platform::SetOpenFileLength(-1, 10));
  EXPECT_EQ(errno, EBADF);
}

}  // namespace
