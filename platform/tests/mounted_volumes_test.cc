// The volumes the installer sees: mounts below the volumes folder and the disk-image tool's attachments, wherever
// the tool attached them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "platform/disk_image_tool.h"
#include "platform/fakes/mount_table_fake.h"
#include "platform/volumes.h"
#include "testsupport/sandbox.h"
#include "testsupport/test_files.h"
#include "testsupport/test_signing_authority.h"

namespace {

namespace fs = std::filesystem;

TEST(MountedVolumesTest, MountsBelowTheVolumesFolderThenAttachedImages) {
  testsupport::Sandbox root;
  // The tool gets the same -root as the commands run below, so the listing sees what this test
  // attaches.
  platform::SetDiskImageToolForTesting(platform::DiskImageTool{DISKIMAGE_TOOL_PATH, {"-root", root.root()}});
  platform::FakeMountTable table;
  table.Add("/", "ext4", "/dev/sda1", "8:1");
  table.Add(root.Join("media/USB Stick"), "vfat", "/dev/sdb1", "8:17");
  table.Add(root.Join("media/Disk"), "ext4", "/dev/sdc1", "8:33");
  // Starts with the same letters as the media folder but is no folder below it: a bare prefix
  // comparison would wrongly let it in. The share under mnt is outside as well.
  table.Add(root.Join("mediaX/Other"), "ext4", "/dev/sdd1", "8:49");
  table.Add(root.Join("mnt/share"), "nfs4", "server:/x", "0:60");
  for (const char* folder : {"media/USB Stick", "media/Disk", "mediaX/Other", "mnt/share"}) {
    fs::create_directories(root.Join(folder));
  }
  // The removable flag is found by the device number from the mount table: 8:17 leads to
  // sys/dev/block/8:17/removable. The stick has 1 there, the disk 0.
  testsupport::WriteFile(root.Join("sys/dev/block/8:17/removable"), "1\n");
  testsupport::WriteFile(root.Join("sys/dev/block/8:33/removable"), "0\n");

  testsupport::WriteFile(root.Join("src/file"), "payload");
  ASSERT_TRUE(testsupport::RunQuietly(DISKIMAGE_TOOL_PATH, {"-root", root.root(), "create", "-srcfolder",
                                                            root.Join("src"), root.Join("image.dmg")}));
  // A copy, so that the two attachments come from two different image files.
  fs::copy_file(root.Join("image.dmg"), root.Join("second.dmg"));
  ASSERT_TRUE(testsupport::RunQuietly(DISKIMAGE_TOOL_PATH, {"-root", root.root(), "attach", root.Join("image.dmg"),
                                                            "-quiet", "-mountpoint", root.Join("media/Image")}));
  // Attached where no desktop mounts: still one of the tool's volumes.
  ASSERT_TRUE(testsupport::RunQuietly(DISKIMAGE_TOOL_PATH, {"-root", root.root(), "attach", root.Join("second.dmg"),
                                                            "-quiet", "-mountpoint", root.Join("mnt/elsewhere/Image")}));

  const std::vector<platform::MountedVolume> volumes = platform::ListMountedVolumes();
  // Two mounts below media and two attached images. The root, mediaX and the share are left out,
  // and the mounts come first, in the order of the table.
  ASSERT_EQ(volumes.size(), 4u);
  EXPECT_EQ(volumes[0].path, root.Join("media/USB Stick"));
  EXPECT_TRUE(volumes[0].removable);
  EXPECT_FALSE(volumes[0].attachedImage);
  EXPECT_EQ(volumes[1].path, root.Join("media/Disk"));
  EXPECT_FALSE(volumes[1].removable);
  EXPECT_FALSE(volumes[1].attachedImage);
  // The order of the two images is not fixed, so either path is accepted for each. Both count as
  // removable, although no removable file was written for them.
  for (const platform::MountedVolume& volume : {volumes[2], volumes[3]}) {
    SCOPED_TRACE(volume.path);
    EXPECT_TRUE(volume.path == root.Join("media/Image") || volume.path == root.Join("mnt/elsewhere/Image"));
    EXPECT_TRUE(volume.removable);
    EXPECT_TRUE(volume.attachedImage);
  }

  // The optional tells a tool that could not be asked, which gives no value, from one that has
  // nothing attached.
  std::optional<std::vector<platform::AttachedDiskImage>> images = platform::ListAttachedDiskImages();
  ASSERT_TRUE(images.has_value());
  ASSERT_EQ(images->size(), 2u);

  // Detached before the sandbox goes away. The two mounts of the fake table remain, which makes
  // the count below 2.
  for (const char* mountPoint : {"media/Image", "mnt/elsewhere/Image"}) {
    ASSERT_TRUE(testsupport::RunQuietly(DISKIMAGE_TOOL_PATH,
                                        {"-root", root.root(), "detach", root.Join(mountPoint), "-quiet"}));
  }
  EXPECT_EQ(platform::ListMountedVolumes().size(), 2u);
  // The override is not bound to a scope, so it is taken back by hand; otherwise later tests would
  // use a tool set up for this sandbox's root.
  platform::SetDiskImageToolForTesting(std::nullopt);
}

TEST(MountedVolumesTest, AToolThatCannotRunListsNoImages) {
  // A path that cannot be started must give no value at all, not an empty list.
  platform::SetDiskImageToolForTesting(platform::DiskImageTool{"/nonexistent/diskimage", {}});
  EXPECT_FALSE(platform::ListAttachedDiskImages().has_value());
  platform::SetDiskImageToolForTesting(std::nullopt);
}

}  // namespace
