// Writes and reads through an open descriptor: a positional write moves every byte or says why not, reading from a
// pipe fills the buffer across short reads, and a file another name links to is never emptied.
#include "platform/open_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/unique_fd.h"
#include "testsupport/scoped_temp_folder.h"

namespace platform {
namespace {

// Opens the file anew, so reading starts at its beginning wherever the test's own descriptor
// stands. It takes at most 4096 bytes, and a file that cannot be opened looks the same as an empty
// one.
std::string Contents(const std::string& path) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::string bytes(4096, '\0');
  const ssize_t got = ReadUpTo(fd.get(), bytes.data(), bytes.size());
  bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return bytes;
}

class OpenFileTest : public ::testing::Test {
 protected:
  // O_TRUNC lets a test make the same name again with new bytes. The checks are EXPECT because
  // ASSERT cannot be used in a function that returns a value.
  UniqueFd Create(const std::string& name, const std::string& bytes = "") {
    UniqueFd fd(open(folder.Join(name).c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    EXPECT_TRUE(fd.valid());
    EXPECT_TRUE(bytes.empty() || write(fd.get(), bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()));
    return fd;
  }

  testsupport::ScopedTempFolder folder;
};

TEST_F(OpenFileTest, APositionalWriteMovesEveryByteOrTellsItsError) {
  UniqueFd fd = Create("data", "0123456789");
  int error = -1;
  // Three bytes at offset 12 of a ten-byte file: bytes 10 and 11 become a gap of zeros and the
  // file ends at 15. The explicit 15 keeps the expected string from stopping at the first zero.
  ASSERT_TRUE(WriteAllAt(fd.get(), "abc", 3, 12, error));
  EXPECT_EQ(Contents(folder.Join("data")), std::string("0123456789\0\0abc", 15));

  // A descriptor not open for writing: its errno.
  UniqueFd readOnly(open(folder.Join("data").c_str(), O_RDONLY | O_CLOEXEC));
  error = 0;
  EXPECT_FALSE(WriteAllAt(readOnly.get(), "x", 1, 0, error));
  EXPECT_EQ(error, EBADF);
}

TEST_F(OpenFileTest, ReadingFromAPipeFillsTheBufferAcrossShortReadsUntilTheEnd) {
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  UniqueFd reader(ends[0]);
  UniqueFd writer(ends[1]);
  std::thread feeder([&writer] {
    for (const char* piece : {"one ", "two ", "three"}) ASSERT_TRUE(write(writer.get(), piece, strlen(piece)) > 0);
    // Closes the writing end. The buffer has room for 64 bytes and only 4 + 4 + 5 = 13 come, so
    // without the close ReadUpTo would go on waiting.
    writer.reset();
  });
  char buffer[64] = {};
  const ssize_t got = ReadUpTo(reader.get(), buffer, sizeof buffer);
  feeder.join();
  ASSERT_EQ(got, 13);
  EXPECT_EQ(std::string(buffer, 13), "one two three");
  // The end of the pipe is 0 and an error is -1, so a caller can tell them apart.
  EXPECT_EQ(ReadUpTo(reader.get(), buffer, sizeof buffer), 0);
  EXPECT_EQ(ReadUpTo(-1, buffer, sizeof buffer), -1);
}

TEST_F(OpenFileTest, OnlyAFileNoOtherNameLinksToIsEmptied) {
  struct Row {
    const char* name;
    bool secondLink;
    bool emptied;
  };
  const Row rows[] = {{"a file of one name", false, true}, {"a file linked from elsewhere", true, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = folder.Join("file");
    // Both rows share one folder. A second link left over would give the file two names from the
    // start; removing a name that is not there is no error.
    std::filesystem::remove(folder.Join("other"));
    UniqueFd fd = Create("file", "content");
    if (row.secondLink) ASSERT_EQ(link(path.c_str(), folder.Join("other").c_str()), 0);
    errno = 0;
    EXPECT_EQ(EmptyUnsharedFile(fd.get()), row.emptied);
    // The refusal is reported as EMLINK, and the content that the other name also shows is
    // untouched.
    if (!row.emptied) EXPECT_EQ(errno, EMLINK);
    EXPECT_EQ(Contents(path), row.emptied ? "" : "content");
  }
}

TEST_F(OpenFileTest, TheLengthIsCutOrGrownWithZeros) {
  UniqueFd fd = Create("file", "content");
  ASSERT_TRUE(SetFileLength(fd.get(), 3));
  EXPECT_EQ(Contents(folder.Join("file")), "con");
  // Growing back to five bytes must give zeros, not the "te" that was cut off.
  ASSERT_TRUE(SetFileLength(fd.get(), 5));
  EXPECT_EQ(Contents(folder.Join("file")), std::string("con\0\0", 5));
  EXPECT_TRUE(FlushFileData(fd.get()));
  EXPECT_TRUE(FlushFile(fd.get()));
  EXPECT_FALSE(FlushFile(-1));
  errno = 0;
  EXPECT_FALSE(SetFileLength(-1, 10));
  EXPECT_EQ(errno, EBADF);
}

}  // namespace
}  // namespace platform
