// Reading a file in place: reads at an offset stop at the file's end, a mapping shows the file's bytes, and an
// empty file cannot be mapped.
#include "platform/file_reading.h"

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "testsupport/scoped_temp_folder.h"
#include "testsupport/test_files.h"

namespace platform {
namespace {

// Sixteen characters, so valid offsets run from 0 to 15; the array itself holds a seventeenth
// byte, the terminating zero.
constexpr char kContent[] = "0123456789abcdef";

TEST(FileReadingTest, ReadsAtAnOffsetUpToTheEndOfTheFile) {
  testsupport::ScopedTempFolder temp;
  const std::string path = temp.Join("file");
  testsupport::WriteFile(path, kContent);
  UniqueFd fd = OpenForReading(path);
  ASSERT_TRUE(fd.valid());
  struct Row {
    const char* name;
    uint64_t offset;
    size_t length;
    std::string expected;
  };
  const Row rows[] = {
      {"from the start", 0, 4, "0123"},
      {"in the middle", 10, 3, "abc"},
      {"past the end is cut short", 12, 10, "cdef"},
      {"beyond the end reads nothing", 40, 4, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string out(row.length, '\0');
    // The buffer has the requested size, and only the count returned says how much of it is file
    // content. At offset 12 with length 10, four bytes remain, so `got` is 4 and the row compares
    // "cdef".
    const size_t got = ReadAt(fd.get(), row.offset, out.data(), out.size());
    EXPECT_EQ(out.substr(0, got), row.expected);
  }
}

TEST(FileReadingTest, MapsAWholeFileAndRefusesAnEmptyOne) {
  testsupport::ScopedTempFolder temp;
  testsupport::WriteFile(temp.Join("file"), kContent);
  testsupport::WriteFile(temp.Join("empty"), "");
  UniqueFd fd = OpenForReading(temp.Join("file"));
  ASSERT_TRUE(fd.valid());
  FileMapping mapping;
  // 17 - 1 = 16: the terminating zero is not part of the file and must not be counted in the
  // mapped length.
  ASSERT_TRUE(mapping.Map(fd.get(), sizeof kContent - 1));
  // The descriptor is closed before the bytes are read, because a mapping has to stay usable
  // without it.
  fd.reset();
  EXPECT_EQ(mapping.bytes(), kContent);

  UniqueFd empty = OpenForReading(temp.Join("empty"));
  ASSERT_TRUE(empty.valid());
  FileMapping none;
  EXPECT_FALSE(none.Map(empty.get(), 0));
  EXPECT_TRUE(none.bytes().empty());

  // Cleared so that ENOENT below can only come from this open, not from an earlier call.
  errno = 0;
  EXPECT_FALSE(OpenForReading(temp.Join("missing")).valid());
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
}  // namespace platform
