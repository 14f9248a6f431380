/*
 * Checks helpers for text encoding, files, folders, users, volumes and the machine id. Tests that
 * write files do so under a sandbox root, and some answers, such as the home folder and the
 * machine id, are expected to come from inside it. Expectations that depend on the running user or
 * the umask are worked out at run time, and the test that changes owners is skipped unless it runs
 * as root.
 */
#include "foundation/native_utils.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include "foundation/tests/log_test_support.h"
#include "testsupport/sandbox.h"

namespace {

using testsupport::Sandbox;
namespace fs = std::filesystem;

// Reads the path itself and does not follow a link. The mask drops the file type and keeps the
// permission, set-id and sticky bits; a missing path gives 0 from the zeroed struct.
mode_t ModeOf(const std::string& path) {
  struct stat info {};
  lstat(path.c_str(), &info);
  return info.st_mode & 07777;
}

// Does not follow links either. A missing path gives 0, which is also root's id, so check that the
// path exists first.
uid_t OwnerOf(const std::string& path) {
  struct stat info {};
  lstat(path.c_str(), &info);
  return info.st_uid;
}

TEST(NativeUtilsTest, Base64AppendsWithPadding) {
  struct Case {
    const char* data;
    // Given separately because data may hold a zero byte, as the fourth case does, where a C
    // string would end.
    int length;
    const char* expected;
  };
  // One byte needs two padding signs, two bytes need one and three need none. For "a" the bits
  // 01100001 split into 011000 and 010000, which are Y and Q.
  const Case cases[] = {{"a", 1, "YQ=="}, {"ab", 2, "YWI="}, {"abc", 3, "YWJj"}, {"\xff\x00\x10", 3, "/wAQ"},
                        {"hello world", 11, "aGVsbG8gd29ybGQ="}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    std::string out = "prefix:";
    EXPECT_TRUE(utilEncodeDataInBase64(c.data, c.length, out));
    EXPECT_EQ(out, std::string("prefix:") + c.expected);
  }
}

TEST(NativeUtilsTest, Base64RefusesNoData) {
  Sandbox sandbox;
  std::string out = "kept";
  EXPECT_FALSE(utilEncodeDataInBase64(nullptr, 3, out));
  EXPECT_FALSE(utilEncodeDataInBase64("abc", 0, out));
  EXPECT_EQ(out, "kept");
}

TEST(NativeUtilsTest, HexBothWays) {
  const unsigned char bytes[] = {0x0A, 0xFF, 0x00, 0x9c};
  // Four bytes make eight digits, and the ninth place is for the closing zero.
  char text[9];
  EXPECT_TRUE(utilCharStr2HexStr(bytes, text, 4));
  EXPECT_STREQ(text, "0AFF009C");
  // A count of zero still writes the closing zero, so the earlier text is gone.
  EXPECT_TRUE(utilCharStr2HexStr(bytes, text, 0));
  EXPECT_STREQ(text, "");

  struct Case {
    const char* text;
    std::vector<unsigned char> expected;
  };
  // Only digits and upper case A to F count. Any other character is skipped within its pair and
  // not read as a zero digit: 7G gives 07 and not 70, and the next pair is still read as 12. Lower
  // case is skipped too, so 0a and a0 both give 00.
  const Case cases[] = {{"0AFF", {0x0A, 0xFF}}, {"0aFF", {0x00, 0xFF}}, {"a0FF", {0x00, 0xFF}}, {"7G12", {0x07, 0x12}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // No expected result contains 0xEE, so a byte that was left unwritten would show.
    std::vector<unsigned char> out(2, 0xEE);
    utilHexStr2CharStr(c.text, out.data(), 2);
    EXPECT_EQ(out, c.expected) << c.text;
  }
}

TEST(NativeUtilsTest, FilesAndFolders) {
  Sandbox sandbox;
  const std::string folder = sandbox.root() + "/folder";
  fs::create_directories(folder);
  // A folder does not count as a file: the check says no, and the delete reports success but
  // leaves the folder in place.
  EXPECT_FALSE(utilFileExitsAtPath(folder));
  EXPECT_TRUE(utilDeleteFileIfExitsAtPath(folder, false));
  EXPECT_TRUE(fs::exists(folder));
  const std::string file = folder + "/file";
  logtest::WriteFile(file, "x");
  EXPECT_TRUE(utilFileExitsAtPath(file));
  EXPECT_TRUE(utilDeleteFileIfExitsAtPath(file, false));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(utilDeleteFileIfExitsAtPath(file, false));  // nothing there

  std::string missing = folder + "/missing";
  // A missing file is not an error, whereas an empty path is.
  EXPECT_EQ(setFileAttributesToDefault(missing), 0);
  std::string empty;
  EXPECT_EQ(setFileAttributesToDefault(empty), -1);
  logtest::WriteFile(file, "x");
  // Starting from 0600 makes sure that the 0644 below comes from the call and not from how the
  // file was created.
  chmod(file.c_str(), 0600);
  std::string path = file;
  EXPECT_EQ(setFileAttributesToDefault(path), 0);
  EXPECT_EQ(ModeOf(file), 0644u);
}

TEST(NativeUtilsTest, CreatesMissingFoldersWithoutChangingOwners) {
  Sandbox sandbox;
  // The umask can be read only by setting a new one, so it is set to 0 and put back at once.
  const mode_t mask = umask(0);
  umask(mask);
  std::string path = sandbox.root() + "/a/b/c";
  EXPECT_TRUE(utilCreateDirectoryPath(path, false));
  for (const std::string& folder : {sandbox.root() + "/a", sandbox.root() + "/a/b", path}) {
    EXPECT_TRUE(fs::is_directory(folder));
    // The folders are made with 0775 less the umask: a mask of 022 gives 0755.
    EXPECT_EQ(ModeOf(folder), 0775u & ~mask) << folder;
    EXPECT_EQ(OwnerOf(folder), geteuid());
  }
  EXPECT_TRUE(utilCreateDirectoryPath(path, false));  // already there
  EXPECT_FALSE(utilCreateDirectoryPathWithAttributes(nullptr, 0, 0, 0700));
}

TEST(NativeUtilsTest, GivesOwnerOnlyToFoldersItCreatedAndFollowsNoLink) {
  if (geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  Sandbox sandbox;
  const std::string existing = sandbox.root() + "/existing";
  fs::create_directories(existing);
  const std::string path = existing + "/new/deeper";
  EXPECT_TRUE(utilCreateDirectoryPathWithAttributes(path.c_str(), 4242, 4243, 0700));
  // This folder was there before the call, so it stays with root; only the two levels below it
  // change hands.
  EXPECT_EQ(OwnerOf(existing), 0u);
  for (const std::string& folder : {existing + "/new", path}) {
    EXPECT_EQ(OwnerOf(folder), 4242u) << folder;
    EXPECT_EQ(ModeOf(folder), 0700u) << folder;
  }
  // A link already at the path is left alone, and so is what it points at.
  const std::string target = sandbox.root() + "/target";
  fs::create_directories(target);
  const std::string link = existing + "/link";
  fs::create_directory_symlink(target, link);
  // The call succeeds because the path is already there, yet it applies neither the owner nor the
  // mode.
  EXPECT_TRUE(utilCreateDirectoryPathWithAttributes(link.c_str(), 4242, 4243, 0777));
  EXPECT_EQ(OwnerOf(target), 0u);
  EXPECT_NE(ModeOf(target), 0777u);
}

TEST(NativeUtilsTest, FoldersOfTheUsersAndTheMachine) {
  Sandbox sandbox;
  std::string out;
  EXPECT_TRUE(utilGetUserFolderPath(out));
  EXPECT_EQ(out, sandbox.home());
  EXPECT_TRUE(utilGetMCFPath(out));
  EXPECT_EQ(out, sandbox.root() + "/var/lib/Morva");
  // The password entry is not redirected by the sandbox. The helper with the underscore must
  // answer with this real home folder, while the similar one above answered with the sandbox's.
  passwd* self = getpwuid(geteuid());
  ASSERT_NE(self, nullptr);
  EXPECT_TRUE(util_getUserFolderPath(out));
  EXPECT_EQ(out, self->pw_dir);
  // The preferences' user: the console user for a root process, the process's own user otherwise.
  EXPECT_TRUE(utilGetUserName(out));
  EXPECT_EQ(out, geteuid() == 0 ? "tester" : self->pw_name);
  if (geteuid() == 0) {
    EXPECT_TRUE(utilGetUserAppDataFolder(out));
    EXPECT_EQ(out, sandbox.home() + "/.local/share");
  }

  struct Case {
    const char* path;
    const char* expected;
  };
  // The last name goes together with its slash, and a trailing slash goes too. The root slash is
  // kept, and a bare name leaves nothing.
  const Case cases[] = {{"/a/b/c", "/a/b"}, {"/a/b/", "/a"}, {"/a", "/"}, {"file", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string path = c.path;
    EXPECT_TRUE(utilRemoveFileSpec(path));
    EXPECT_EQ(path, c.expected) << c.path;
  }
}

TEST(NativeUtilsTest, VolumeOfAPathThatDoesNotExistYet) {
  Sandbox sandbox;
  std::string volume, expected;
  // Where the sandbox is mounted differs between machines, so its volume is asked for first and
  // serves as the expected value.
  ASSERT_TRUE(util_getVolumePath(sandbox.root(), expected));
  EXPECT_TRUE(util_getVolumePath(sandbox.root() + "/not/yet/there", volume));
  EXPECT_EQ(volume, expected);
  EXPECT_TRUE(util_getVolumePath("/", volume));
  EXPECT_EQ(volume, "/");
  // /proc is a mount of its own, so the answer must stop there and not go up to the root.
  EXPECT_TRUE(util_getVolumePath("/proc/self", volume));
  EXPECT_EQ(volume, "/proc");
  EXPECT_FALSE(util_getVolumePath("relative/path", volume));
  EXPECT_FALSE(util_getVolumePath("", volume));
}

TEST(NativeUtilsTest, SerialNumberIsTheMachineId) {
  Sandbox sandbox;
  std::vector<std::string> serials{"earlier"};
  // There is no machine-id file yet. The final list shows that this failed call added nothing to
  // the earlier entry.
  EXPECT_FALSE(utilGetHardDiskSerialNumber(serials, false));
  fs::create_directories(sandbox.root() + "/etc");
  logtest::WriteFile(sandbox.root() + "/etc/machine-id", "0123456789abcdef0123456789abcdef\n");
  EXPECT_TRUE(utilGetHardDiskSerialNumber(serials, false));
  // The new entry goes behind the earlier one, without the line break that ends the file.
  EXPECT_EQ(serials, (std::vector<std::string>{"earlier", "0123456789abcdef0123456789abcdef"}));
}

}  // namespace
