/*
 * Checks that the property list can be read out of a disk-image file and that reading is refused
 * where it should be. Image builds the smallest file the reader takes: some payload, the list, and
 * a trailer that says where the list lies. The tests read it under another user id, on behalf of a
 * user while still running as root, and through paths that are not regular files. The first two
 * need root and are skipped without it.
 */
#include "platform/disk_image_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "testsupport/sandbox.h"
#include "testsupport/test_files.h"

namespace {

namespace fs = std::filesystem;

// Sets just the last byte of two 8-byte big-endian fields, so the values must stay below 256. For
// the list used here, offset 4 skips DATA and goes into byte 223, and length 8 goes into byte 231.
std::string Image(const std::string& list) {
  std::string trailer(platform::kDiskImageTrailerSize, '\0');
  const uint64_t offset = 4;
  trailer[216 + 7] = static_cast<char>(offset);
  trailer[224 + 7] = static_cast<char>(list.size());
  return "DATA" + list + trailer;
}

TEST(DiskImageFileTest, AReadOnlyImageYieldsItsListAlsoToAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to read as another user";
  testsupport::Sandbox folder;
  // Opens the folder to others, since the child below must pass through it as a different user.
  fs::permissions(folder.folder(), fs::perms::owner_all | fs::perms::others_exec | fs::perms::others_read);
  const std::string image = folder.Join("image.dmg");
  testsupport::WriteFile(image, Image("<plist/>"));
  fs::permissions(image, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  // The ids are dropped in a child process, because the test process could not take root back for
  // the tests after it.
  const pid_t child = fork();
  if (child == 0) {
    // The group goes first: once the user id is dropped, the process may no longer change its
    // group. Exit code 2 tells a failed drop from a failed read, which gives 1.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    std::string list;
    // Leaves with _exit, so the child runs none of the parent's exit handlers and no further
    // tests. The exit code is its only report.
    _exit(platform::ReadDiskImagePropertyList(image, list) == platform::DiskImageListResult::kRead &&
                  list == "<plist/>"
              ? 0
              : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(DiskImageFileTest, ReadingForAUserTakesOnlyWhatTheyMayRead) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make files of other owners";
  testsupport::Sandbox folder;
  fs::permissions(folder.folder(), fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
  const platform::ConsoleUser user{"anna", 4321, 4321, "/home/anna"};
  struct Row {
    const char* name;
    uid_t owner;
    gid_t group;
    fs::perms mode;
    bool readable;
  };
  // The process is root and could open all of these, so a refusal must come from checking the
  // user's rights. The second row follows the usual rule that the owner's bits alone apply to the
  // owner: group and others may read, the owner may not.
  const Row rows[] = {
      {"the user's own", 4321, 0, fs::perms::owner_read, true},
      {"the user's, no read bit", 4321, 0, fs::perms::group_read | fs::perms::others_read, false},
      {"readable by all", 0, 0, fs::perms::owner_read | fs::perms::others_read, true},
      {"root's private file", 0, 0, fs::perms::owner_read | fs::perms::owner_write, false},
      {"the user's group", 0, 4321, fs::perms::owner_read | fs::perms::group_read, true},
  };
  // A readable file in a folder the user may not enter stays closed to them as well.
  const std::string closed = folder.Join("closed");
  fs::create_directory(closed);
  fs::permissions(closed, fs::perms::owner_all);
  testsupport::WriteFile(closed + "/image.dmg", Image("<plist/>"));
  fs::permissions(closed + "/image.dmg", fs::perms::owner_read | fs::perms::others_read);
  std::string closedList;
  EXPECT_EQ(platform::ReadDiskImagePropertyList(closed + "/image.dmg", closedList, user),
            platform::DiskImageListResult::kUnreadable);
  // The same file without a user is read with the process's own rights, so the refusal above was
  // due to the user and not to the image.
  EXPECT_EQ(platform::ReadDiskImagePropertyList(closed + "/image.dmg", closedList),
            platform::DiskImageListResult::kRead);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string image = folder.Join(std::string(row.name) + ".dmg");
    testsupport::WriteFile(image, Image("<plist/>"));
    // Owner and group are set before the mode, because the mode means something only in relation
    // to them.
    ASSERT_EQ(chown(image.c_str(), row.owner, row.group), 0);
    fs::permissions(image, row.mode);
    std::string list;
    EXPECT_EQ(platform::ReadDiskImagePropertyList(image, list, user) == platform::DiskImageListResult::kRead,
              row.readable);
  }
}

TEST(DiskImageFileTest, LinksFifosAndMissingFilesAreUnreadable) {
  testsupport::Sandbox folder;
  testsupport::WriteFile(folder.Join("image.dmg"), Image("<plist/>"));
  fs::create_symlink(folder.Join("image.dmg"), folder.Join("link.dmg"));
  ASSERT_EQ(mkfifo(folder.Join("fifo.dmg").c_str(), 0600), 0);
  std::string list;
  // Reading the plain file first shows that the image is good, so the link to it fails for being a
  // link. A FIFO without a writer could otherwise hold the reader up.
  EXPECT_EQ(platform::ReadDiskImagePropertyList(folder.Join("image.dmg"), list), platform::DiskImageListResult::kRead);
  EXPECT_EQ(list, "<plist/>");
  for (const char* name : {"link.dmg", "fifo.dmg", "missing.dmg"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(platform::ReadDiskImagePropertyList(folder.Join(name), list),
              platform::DiskImageListResult::kUnreadable);
  }
}

}  // namespace
