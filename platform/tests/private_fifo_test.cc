/*
 * Runs the FIFO calls against real files in temporary folders and compares their answers with what
 * was put at the path. One table checks that examining a name and opening it agree, a root-only
 * case hands a FIFO to another uid, and the last case joins two ends within one thread. That one
 * depends on its order: the reader opens before the writer, and broken pipe signals are dealt with
 * before the reader closes.
 */
#include "platform/private_fifo.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <string>

#include "testsupport/scoped_temp_folder.h"

namespace platform {
namespace {

// What is made at the name, and what ExamineFifo and OpenPrivateFifo (a read end) say of it.
struct Row {
  const char* name;
  std::function<void(const std::string& path, const std::string& folder)> make;
  // Decides the expected open as well: a valid descriptor for kPrivate, none otherwise, and for
  // kOther also EPERM or ELOOP in errno.
  FifoAtName atName;
};

TEST(PrivateFifoTest, OnlyAFifoOfThisUserThatNobodyElseMayOpenIsPrivate) {
  const Row rows[] = {
      {"nothing", [](const std::string&, const std::string&) {}, FifoAtName::kNothing},
      {"a FIFO with mode 0600", [](const std::string& path, const std::string&) { mkfifo(path.c_str(), 0600); },
       FifoAtName::kPrivate},
      {"a FIFO the group may read",
       [](const std::string& path, const std::string&) {
         mkfifo(path.c_str(), 0600);
         chmod(path.c_str(), 0640);
       },
       FifoAtName::kOther},
      {"a FIFO others may write",
       [](const std::string& path, const std::string&) {
         mkfifo(path.c_str(), 0600);
         // mkfifo's mode is cut by the umask: under 022, 0602 would turn into 0600 and the FIFO
         // would pass as private. chmod sets the bits exactly.
         chmod(path.c_str(), 0602);
       },
       FifoAtName::kOther},
      {"a regular file", [](const std::string& path, const std::string&) { std::ofstream(path).put('x'); },
       FifoAtName::kOther},
      {"a link to a private FIFO",
       [](const std::string& path, const std::string& folder) {
         // The target would pass as private by itself, so a kOther answer can come only from the
         // link.
         const std::string target = folder + "/target";
         mkfifo(target.c_str(), 0600);
         symlink(target.c_str(), path.c_str());
       },
       FifoAtName::kOther},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testsupport::ScopedTempFolder folder;
    const std::string path = folder.Join("pipe_IN");
    row.make(path, folder.Join(""));
    EXPECT_EQ(ExamineFifo(path), row.atName);
    UniqueFd end = OpenPrivateFifo(path, false);
    EXPECT_EQ(end.valid(), row.atName == FifoAtName::kPrivate);
    if (row.atName == FifoAtName::kOther) {
      EXPECT_TRUE(errno == EPERM || errno == ELOOP) << errno;
    }
  }
}

TEST(PrivateFifoTest, AnotherOwnerIsAcceptedOnlyWhenNamed) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a FIFO to another user needs root";
  testsupport::ScopedTempFolder folder;
  const std::string path = folder.Join("pipe_OUT");
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  const uid_t other = 65534;
  ASSERT_EQ(chown(path.c_str(), other, other), 0);
  EXPECT_EQ(ExamineFifo(path), FifoAtName::kOther);
  // Same path, owner and mode as one line before; the uid passed in is what turns the answer.
  EXPECT_EQ(ExamineFifo(path, other), FifoAtName::kPrivate);
  EXPECT_FALSE(OpenPrivateFifo(path, false).valid());
  EXPECT_TRUE(OpenPrivateFifo(path, false, other).valid());
}

TEST(PrivateFifoTest, BytesMoveOnceBothEndsAreOpenAndTheEndsTellEmptyFullAndGone) {
  testsupport::ScopedTempFolder folder;
  const std::string path = folder.Join("pipe");
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  // A write end opens only while a reader has the FIFO open.
  EXPECT_FALSE(OpenPrivateFifo(path, true).valid());
  // ENXIO is the answer to a non-blocking open. A blocking one would wait forever, as this same
  // thread opens the reader later.
  EXPECT_EQ(errno, ENXIO);
  UniqueFd reader = OpenPrivateFifo(path, false);
  ASSERT_TRUE(reader.valid());
  char buffer[16];
  // No writer ever: the read end reports the end.
  EXPECT_EQ(ReadFifo(reader.get(), buffer, sizeof buffer).status, FifoTransfer::Status::kEnd);
  UniqueFd writer = OpenPrivateFifo(path, true);
  ASSERT_TRUE(writer.valid());
  // The FIFO is as empty as before, but with a writer present an empty read means wait, not end.
  EXPECT_EQ(ReadFifo(reader.get(), buffer, sizeof buffer).status, FifoTransfer::Status::kAgain);

  const FifoTransfer written = WriteFifo(writer.get(), "hello", 5);
  EXPECT_EQ(written.status, FifoTransfer::Status::kMoved);
  EXPECT_EQ(written.bytes, 5u);
  const FifoTransfer read = ReadFifo(reader.get(), buffer, sizeof buffer);
  EXPECT_EQ(read.status, FifoTransfer::Status::kMoved);
  EXPECT_EQ(std::string(buffer, read.bytes), "hello");

  // A full FIFO takes nothing more for now.
  const std::string chunk(65536, 'x');
  FifoTransfer fill;
  // Ends because nothing reads meanwhile and the write end does not block; a blocking one would
  // hang here once the pipe is full.
  do {
    fill = WriteFifo(writer.get(), chunk.data(), chunk.size());
  } while (fill.status == FifoTransfer::Status::kMoved);
  EXPECT_EQ(fill.status, FifoTransfer::Status::kAgain);

  // The reader gone: a write fails with EPIPE instead of ending the process.
  IgnoreBrokenPipes();
  reader.reset();
  const FifoTransfer broken = WriteFifo(writer.get(), "x", 1);
  EXPECT_EQ(broken.status, FifoTransfer::Status::kFailed);
  EXPECT_EQ(broken.error, EPIPE);
}

}  // namespace
}  // namespace platform
