/*
 * Tests file access at two levels: DLEFileUtil, an object that holds one open file and reads or
 * writes at given offsets, and the dleUtilities functions, which work on paths. Both run on real
 * files inside a sandbox; only free space and quota are faked. DLEFileUtil opens existing files
 * and does not create them, so its tests make the file first and then call init. The dleUtilities
 * functions that take a `code` report through it as well as through their result, and true can
 * come with a code other than 0, so the tests look at both where it matters.
 */
#include "download_engine/dle_file_util.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "download_engine/dle_utilities.h"
#include "download_engine/tests/engine_sandbox.h"
#include "platform/fakes/disk_space_fake.h"
#include "testsupport/test_files.h"

namespace {

using testsupport::ReadFile;
using testsupport::WriteFile;

// The pointer leads into the string's own storage, so the string must live until the call using it
// returns. A temporary in the same call expression does.
const unsigned char* Bytes(const std::string& text) { return reinterpret_cast<const unsigned char*>(text.data()); }

// For opens that are meant to fail, which would otherwise wait between their attempts.
DleTimings NoRetryDelay() {
  DleTimings timings;
  timings.fileOpenRetryDelay = std::chrono::milliseconds(0);
  return timings;
}

class DLEFileUtilTest : public ::testing::Test {
 protected:
  // Also serves to create the empty files that DLEFileUtil needs, as its init refuses a path where
  // nothing exists.
  std::string Make(const std::string& name, const std::string& content = "") {
    const std::string path = sandbox.Join(name);
    WriteFile(path, content);
    return path;
  }
  enginetest::Sandbox sandbox;
};

TEST_F(DLEFileUtilTest, AWriteBeyondTheEndExtendsTheFileAndTheGapReadsAsZeros) {
  const std::string path = Make("part.bin", "ab");
  DLEFileUtil file;
  ASSERT_TRUE(file.init(path));
  // The file holds 2 bytes, so writing 3 at offset 10 leaves bytes 2 to 9 as the gap and makes the
  // file 13 bytes long.
  ASSERT_TRUE(file.writeSegment(10, Bytes("xyz"), 3));
  unsigned char buffer[13] = {};
  ASSERT_TRUE(file.readSegment(0, buffer, 13));
  // The length 13 has to be given on both sides, because a string made from the characters alone
  // would stop at the first zero byte.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 13), std::string("ab\0\0\0\0\0\0\0\0xyz", 13));
}

TEST_F(DLEFileUtilTest, AReadThatMeetsTheEndOfTheFileFails) {
  const std::string path = Make("short.bin", "abc");
  DLEFileUtil file;
  ASSERT_TRUE(file.init(path));
  unsigned char buffer[8] = {};
  // Eight bytes are asked for and three exist. A short read is a failure, not a partial success.
  EXPECT_FALSE(file.readFile(0, buffer, 8));
  EXPECT_EQ(file.getLastError().errorType, DLEFileUtil::kFileSystemErrorType);
}

TEST_F(DLEFileUtilTest, ReadCompleteFileGivesTheRestWithATerminatingNulAndRefusesAnOversizedFile) {
  DLEFileUtil empty;
  ASSERT_TRUE(empty.init(Make("empty.bin")));
  std::vector<unsigned char> buffer;
  uint64_t size = 99;
  ASSERT_TRUE(empty.readCompleteFile(buffer, size, 0));
  EXPECT_EQ(size, 0u);
  // The buffer is one byte longer than the reported size, for the NUL, so even an empty file gives
  // one element.
  ASSERT_EQ(buffer.size(), 1u);
  EXPECT_EQ(buffer[0], 0);

  DLEFileUtil file;
  ASSERT_TRUE(file.init(Make("text.bin", "0123456789")));
  // The last argument is the start offset: from 4, six of the ten bytes remain. The buffer still
  // holds the earlier result, which must be replaced.
  ASSERT_TRUE(file.readCompleteFile(buffer, size, 4));
  EXPECT_EQ(size, 6u);
  EXPECT_STREQ(reinterpret_cast<const char*>(buffer.data()), "456789");
  // With a limit of 5 the ten-byte file is refused as a whole and not cut to fit.
  EXPECT_FALSE(file.readCompleteFile(buffer, size, 0, 5));
}

TEST_F(DLEFileUtilTest, ThreadsWritingDifferentOffsetsNeverInterleave) {
  const std::string path = Make("shared.bin");
  DLEFileUtil file;
  ASSERT_TRUE(file.init(path));
  constexpr int kThreads = 8;
  constexpr int kBlock = 4096;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      const std::string block(kBlock, static_cast<char>('a' + t));
      // All threads use the same object, each with its own block: thread 2 writes 'c' to bytes
      // 8192 to 12287. If setting the position and writing were separate unguarded steps, another
      // thread could move the position in between and the block would land in the wrong place.
      for (int round = 0; round < 20; ++round) file.writeFile(static_cast<uint64_t>(t) * kBlock, Bytes(block), kBlock);
    });
  }
  for (std::thread& writer : writers) writer.join();
  const std::string content = ReadFile(path);
  ASSERT_EQ(content.size(), static_cast<size_t>(kThreads * kBlock));
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(content.substr(static_cast<size_t>(t) * kBlock, kBlock), std::string(kBlock, static_cast<char>('a' + t)));
  }
}

TEST_F(DLEFileUtilTest, OpeningRefusesALinkAFolderAndAMissingFile) {
  const std::string target = Make("target.bin", "secret");
  const std::string link = sandbox.Join("link.bin");
  std::filesystem::create_symlink(target, link);
  struct Row {
    const char* name;
    std::string path;
  };
  // The link leads to an ordinary file that could be opened, so this row shows that the link
  // itself is refused. All three cases give the same code, 514.
  const Row rows[] = {{"link", link}, {"folder", sandbox.folder()}, {"missing", sandbox.Join("none")}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DLEFileUtil file(NoRetryDelay());
    EXPECT_FALSE(file.init(row.path));
    EXPECT_EQ(file.getLastError().errorType, DLEFileUtil::kFileSystemErrorType);
    EXPECT_EQ(file.getLastError().extendedErrorCode, 514);
  }
}

TEST_F(DLEFileUtilTest, WritingWithoutAnOpenFileFails) {
  DLEFileUtil file;
  EXPECT_FALSE(file.writeFile(0, Bytes("x"), 1));
  unsigned char byte = 0;
  EXPECT_FALSE(file.readFile(0, &byte, 1));
}

// Takes over Make and the sandbox, and gives the tests of the path functions a suite name of their
// own.
class DleUtilitiesTest : public DLEFileUtilTest {};

TEST_F(DleUtilitiesTest, CreateFileEmptiesAPlainFileAndRefusesWhatIsNotOne) {
  const std::string plain = Make("plain.bin", "old content");
  int64_t code = 0;
  ASSERT_TRUE(dleUtilities::createFile(plain, code));
  EXPECT_EQ(ReadFile(plain), "");

  const std::string fresh = sandbox.Join("fresh.mamd");
  ASSERT_TRUE(dleUtilities::createFile(fresh, code, dleUtilities::kPrivateFileMode));
  struct stat info {};
  ASSERT_EQ(stat(fresh.c_str(), &info), 0);
  // The mask drops the file type bits, leaving the permissions: the owner may read and write,
  // others nothing.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  const std::string victim = Make("victim.bin", "keep me");
  const std::string link = sandbox.Join("planted.bin");
  std::filesystem::create_symlink(victim, link);
  const std::string fifo = sandbox.Join("fifo");
  // Opening a FIFO for writing normally waits for a reader, and there is none here, so createFile
  // must refuse it without blocking.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string hardLink = sandbox.Join("hard.bin");
  // A hard link looks like a plain file and differs only in its link count. Emptying it would
  // empty the victim, which shares the same content.
  std::filesystem::create_hard_link(victim, hardLink);
  for (const std::string& refused : {link, fifo, hardLink, sandbox.folder()}) {
    SCOPED_TRACE(refused);
    // Cleared for each path, so that a code left by the previous refusal cannot satisfy the check.
    code = 0;
    EXPECT_FALSE(dleUtilities::createFile(refused, code));
    EXPECT_NE(code, 0);
  }
  EXPECT_EQ(ReadFile(victim), "keep me");
}

TEST_F(DleUtilitiesTest, DeletingAMissingFileSucceedsAndAnEmptyPathIsInvalid) {
  int64_t code = 0;
  EXPECT_TRUE(dleUtilities::deleteFile(sandbox.Join("never-there"), code));
  EXPECT_EQ(code, 0);
  // True does not mean that something was deleted: an empty path gives true with the code -80,
  // while a file that is already gone gives true with 0.
  EXPECT_TRUE(dleUtilities::deleteFile("", code));
  EXPECT_EQ(code, -80);
  const std::string path = Make("gone.bin", "x");
  EXPECT_TRUE(dleUtilities::deleteFile(path, code));
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(DleUtilitiesTest, ExtendingSetsTheLengthAndLeavesAMissingFileMissing) {
  const std::string path = Make("grow.bin", "abc");
  int64_t code = 0;
  ASSERT_TRUE(dleUtilities::extendFileSize(path, code, 1000));
  EXPECT_EQ(std::filesystem::file_size(path), 1000u);
  EXPECT_EQ(ReadFile(path).substr(0, 4), std::string("abc\0", 4));
  // The length is set exactly, not only raised: going from 1000 to 2 cuts the file.
  ASSERT_TRUE(dleUtilities::extendFileSize(path, code, 2));
  EXPECT_EQ(ReadFile(path), "ab");
  const std::string missing = sandbox.Join("missing.bin");
  // Gives true without creating anything, so success is no proof that the file exists.
  EXPECT_TRUE(dleUtilities::extendFileSize(missing, code, 10));
  EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST_F(DleUtilitiesTest, FoldersAreMadeWithTheirParentsAndRenamesMoveFiles) {
  int64_t code = 0;
  const std::string deep = sandbox.Join("a/b/c");
  ASSERT_TRUE(dleUtilities::createDirectory(deep, code));
  EXPECT_TRUE(dleUtilities::isDirectoryPresent(deep));
  const std::string from = Make("a/b/c/file.mamdownload", "payload");
  const std::string to = sandbox.Join("a/file.zip");
  // The new path comes first and the old one second. Swapping them would make the missing target
  // the source.
  ASSERT_TRUE(dleUtilities::renameFile(to, from, code));
  EXPECT_EQ(ReadFile(to), "payload");
  EXPECT_FALSE(dleUtilities::isFilePresent(from));
  EXPECT_FALSE(dleUtilities::renameFile(to, sandbox.Join("nothing"), code));
  EXPECT_EQ(code, 514);
  // The folder still holds file.zip and the nested folders, so deletion has to cover the contents
  // too.
  ASSERT_TRUE(dleUtilities::deleteDirectory(sandbox.Join("a"), code));
  EXPECT_FALSE(dleUtilities::isDirectoryPresent(sandbox.Join("a")));
}

TEST_F(DleUtilitiesTest, NumbersAreReadOnlyFromAllDigitText) {
  struct Row {
    const char* text;
    size_t length;
    bool ok;
    uint64_t value;
  };
  // The length decides how much is read, not the end of the text: "12a" fails with 3 but gives 12
  // with 2. Empty text counts as 0. The largest 64-bit number is accepted, and one more is refused
  // instead of wrapping round to 0.
  const Row rows[] = {
      {"12a", 3, false, 0}, {"12a", 2, true, 12}, {"", 0, true, 0}, {"007", 3, true, 7},
      {"-1", 2, false, 0},  {"18446744073709551615", 20, true, UINT64_MAX}, {"18446744073709551616", 20, false, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    // Starts at 99 so that the refused rows show the value being set to 0 and not left as it was.
    uint64_t value = 99;
    EXPECT_EQ(dleUtilities::getInt64FromString(row.text, row.length, value), row.ok);
    EXPECT_EQ(value, row.value);
  }
  int32_t small = 0;
  // Unlike the 64-bit reading above, this one takes the leading digits and ignores what follows
  // them.
  dleUtilities::getInt32FromString("42abc", small);
  EXPECT_EQ(small, 42);
  std::string text;
  dleUtilities::getStringFromInt64(18446744073709551615ull, text);
  EXPECT_EQ(text, "18446744073709551615");
}

TEST_F(DleUtilitiesTest, EnoughSpaceNeedsMoreThanAskedForOnDiskAndUnderAQuota) {
  platform::FakeDiskSpace disk;
  const std::string path = sandbox.Join("not-yet-created.bin");
  int64_t code = 0;
  disk.free = 100;
  EXPECT_FALSE(dleUtilities::utilHaveEnoughSpace(path, 100, code));
  // Too little space is an answer and not an error, so the code stays 0.
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(dleUtilities::utilHaveEnoughSpace(path, 99, code));
  disk.quota = platform::QuotaResult::kApplies;
  disk.quotaAvailable = 50;
  // The disk still has 100 free, so the refusal comes from the quota of 50. Here too, exactly as
  // much as asked for is not enough.
  EXPECT_FALSE(dleUtilities::utilHaveEnoughSpace(path, 50, code));
  EXPECT_TRUE(dleUtilities::utilHaveEnoughSpace(path, 49, code));
  disk.quota = platform::QuotaResult::kFailed;
  disk.quotaError = EIO;
  // If the quota cannot be read, even one byte is refused, and the code tells this apart from a
  // lack of space.
  EXPECT_FALSE(dleUtilities::utilHaveEnoughSpace(path, 1, code));
  EXPECT_NE(code, 0);
  uint64_t available = 0;
  EXPECT_EQ(dleUtilities::util_getAvailableQuotaSize(path, available), -1);
}

TEST_F(DleUtilitiesTest, TheUserFolderIsTheConsoleUsersHome) {
  std::string home;
  ASSERT_TRUE(dleUtilities::utilGetUserFolderPath(home));
  EXPECT_EQ(home, sandbox.home());
}

// As root, a folder another user owns is worked on with that user's rights: a link planted there to a folder only
// root may enter lets nothing be deleted, renamed or made inside it.
TEST_F(DleUtilitiesTest, FileOperationsInAnotherUsersFolderFollowOnlyThatUsersRights) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: the folder belongs to another user";
  const std::string victim = sandbox.Join("victim"), user = sandbox.Join("user");
  ASSERT_TRUE(std::filesystem::create_directory(victim));
  // Only the owner, root, may enter, so user 65534 can reach nothing inside through the link.
  ASSERT_EQ(chmod(victim.c_str(), 0700), 0);
  Make("victim/secret", "root only");
  ASSERT_TRUE(std::filesystem::create_directory(user));
  ASSERT_EQ(chown(user.c_str(), 65534, 65534), 0);
  std::filesystem::create_directory_symlink(victim, user + "/planted");
  // lchown changes the link itself. chown would follow it and hand the victim folder to the user,
  // who could then rightly do all that is refused below.
  ASSERT_EQ(lchown((user + "/planted").c_str(), 65534, 65534), 0);

  int64_t code = 0;
  EXPECT_FALSE(dleUtilities::deleteFile(user + "/planted/secret", code));
  EXPECT_FALSE(dleUtilities::renameFile(user + "/planted/moved", user + "/planted/secret", code));
  EXPECT_FALSE(dleUtilities::createDirectory(user + "/planted/made", code));
  // Return values alone would not show a change that was made before the failure, so the victim
  // folder itself is inspected.
  EXPECT_EQ(ReadFile(victim + "/secret"), "root only");
  EXPECT_FALSE(std::filesystem::exists(victim + "/moved"));
  EXPECT_FALSE(std::filesystem::exists(victim + "/made"));
}

}  // namespace
