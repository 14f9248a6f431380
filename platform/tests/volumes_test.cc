/*
 * Checks how a path is matched to a mount and what is then concluded from that mount: its type
 * tells network and case handling, its device number leads to the disk's removable flag. The
 * parser is fed mount text directly, the lookup tests fill a FakeMountTable that the platform
 * functions then read, and the last test uses the machine's own table. Folders, links and the sys
 * tree are built inside the sandbox, so no real disk is needed.
 */
#include "platform/volumes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/fakes/mount_table_fake.h"
#include "testsupport/sandbox.h"

namespace {

namespace fs = std::filesystem;

class VolumesTest : public ::testing::Test {
 protected:
  void SetUp() override { base_ = sandbox_.folder(); }
  testsupport::Sandbox sandbox_{testsupport::Sandbox::Options().RootFolder("root")};
  std::string base_;
};

TEST(MountInfoTest, ParsesFieldsAndEscapes) {
  // The optional fields before the lone "-" vary in number (one in the first line, none in the
  // third), so type and source have to be found from the "-" on. \040 is the octal escape for a
  // blank. The last two lines have no "-" or nothing after it and are dropped, leaving three of
  // five.
  const std::string text =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "35 22 8:17 / /media/USB\\040Stick rw master:2 - vfat /dev/sdb1 rw\n"
      "36 22 0:50 / /mnt/share rw - cifs //server/share rw\n"
      "broken line\n"
      "37 22 0:51 / /mnt/x rw - \n";
  const std::vector<platform::Mount> mounts = platform::ParseMountInfo(text);
  ASSERT_EQ(mounts.size(), 3u);
  EXPECT_EQ(mounts[0].mountPoint, "/");
  EXPECT_EQ(mounts[0].fsType, "ext4");
  EXPECT_EQ(mounts[1].mountPoint, "/media/USB Stick");
  EXPECT_EQ(mounts[1].fsType, "vfat");
  EXPECT_EQ(mounts[1].source, "/dev/sdb1");
  EXPECT_EQ(mounts[1].device, "8:17");
  EXPECT_EQ(mounts[2].source, "//server/share");
}

TEST_F(VolumesTest, DeepestMountHoldsThePath) {
  fs::create_directories(base_ + "/vol/inner");
  fs::create_directories(base_ + "/volume2");
  fs::create_symlink(base_ + "/vol/inner", base_ + "/link");
  platform::FakeMountTable table;
  table.Add("/", "ext4");
  table.Add(base_ + "/vol", "tmpfs");
  table.Add(base_ + "/vol", "vfat");  // mounted over the first
  table.Add(base_ + "/vol/inner", "nfs4", "server:/x");
  // The path is resolved before it is matched: the link leads to the nfs4 mount, and
  // vol/../volume2 ends at volume2, which only "/" holds. A file that does not exist still gets
  // the mount its folder lies on.
  struct Case {
    std::string path, mountPoint, fsType;
  } cases[] = {
      {base_ + "/vol", base_ + "/vol", "vfat"},
      {base_ + "/vol/file-not-there", base_ + "/vol", "vfat"},
      {base_ + "/vol/inner/a/b", base_ + "/vol/inner", "nfs4"},
      {base_ + "/volume2", "/", "ext4"},  // a name prefix is not a folder prefix
      {base_ + "/link", base_ + "/vol/inner", "nfs4"},
      {base_ + "/vol/../volume2", "/", "ext4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    platform::Mount mount;
    ASSERT_TRUE(platform::MountForPath(c.path, mount)) << c.path;
    EXPECT_EQ(mount.mountPoint, c.mountPoint) << c.path;
    EXPECT_EQ(mount.fsType, c.fsType) << c.path;
  }
  std::string mountPoint;
  EXPECT_FALSE(platform::GetMountPointForPath("", mountPoint));
  EXPECT_FALSE(platform::GetMountPointForPath("relative", mountPoint));
  EXPECT_TRUE(platform::IsNetworkVolume(base_ + "/vol/inner"));
  EXPECT_FALSE(platform::IsNetworkVolume(base_ + "/vol"));
  // Starts as the opposite of the expected answer, so that a call which leaves it untouched is
  // noticed; the first answer, false, does the same for the second call.
  bool sensitive = true;
  ASSERT_TRUE(platform::IsPathCaseSensitive(base_ + "/vol", sensitive));
  EXPECT_FALSE(sensitive);
  ASSERT_TRUE(platform::IsPathCaseSensitive(base_ + "/volume2", sensitive));
  EXPECT_TRUE(sensitive);
}

TEST(VolumeTypesTest, CaseHandlingAndNetworkTypes) {
  struct Case {
    const char* type;
    bool caseSensitive;
    bool network;
  } cases[] = {
      {"ext4", true, false},  {"btrfs", true, false},  {"xfs", true, false},      {"tmpfs", true, false},
      {"vfat", false, false}, {"exfat", false, false}, {"ntfs", false, false},    {"ntfs3", false, false},
      {"msdos", false, false}, {"nfs", true, true},    {"nfs4", true, true},      {"cifs", true, true},
      {"smb3", true, true},   {"fuse.sshfs", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(platform::IsCaseSensitiveFileSystemType(c.type), c.caseSensitive) << c.type;
    EXPECT_EQ(platform::IsNetworkFileSystemType(c.type), c.network) << c.type;
  }
  EXPECT_TRUE(platform::kProductExpectsCaseSensitiveNames);
}

TEST_F(VolumesTest, RemovableFromTheDiskFlag) {
  fs::create_directories(base_ + "/disk/usb");
  fs::create_directories(base_ + "/disk/fixed");
  const std::string root = sandbox_.root();
  // A partition (8:17) below its disk, and a whole disk (8:0) with its own flag.
  fs::create_directories(root + "/sys/devices/sdb/sdb1");
  std::ofstream(root + "/sys/devices/sdb/removable") << "1\n";
  fs::create_directories(root + "/sys/dev/block");
  // The relative target is resolved from sys/dev/block, so ../../devices stays inside the sandbox
  // root. 8:17 thus leads to sdb1, which has no flag of its own; the 1 is found in its parent sdb.
  fs::create_symlink("../../devices/sdb/sdb1", root + "/sys/dev/block/8:17");
  fs::create_directories(root + "/sys/dev/block/8:0");
  std::ofstream(root + "/sys/dev/block/8:0/removable") << "0\n";
  platform::FakeMountTable table;
  table.Add(base_ + "/disk/usb", "vfat", "/dev/sdb1", "8:17");
  table.Add(base_ + "/disk/fixed", "ext4", "/dev/sda", "8:0");
  EXPECT_TRUE(platform::IsRemovableVolume(base_ + "/disk/usb"));
  EXPECT_FALSE(platform::IsRemovableVolume(base_ + "/disk/fixed"));
  // This table has no "/" entry, so no mount holds the path and the answer is false.
  EXPECT_FALSE(platform::IsRemovableVolume(base_ + "/elsewhere"));
}

TEST(RealMountTableTest, RootIsAMountPoint) {
  std::string mountPoint;
  ASSERT_TRUE(platform::GetMountPointForPath("/", mountPoint));
  EXPECT_EQ(mountPoint, "/");
  EXPECT_FALSE(platform::ReadMounts().empty());
  // Whether /tmp is a mount of its own differs between machines, so only an absolute mount point
  // is required.
  ASSERT_TRUE(platform::GetMountPointForPath("/tmp/certainly/not/there", mountPoint));
  EXPECT_EQ(mountPoint.front(), '/');
}

}  // namespace
