// Disk-image assets with images the project's tool makes, attached under a relocated system root, and the folder
// copy behind them.
#include "package_manager/dmg_asset.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "foundation/file_utils.h"
#include "package_manager/tests/pdm_test_support.h"
#include "package_manager/util_copy_folder.h"
#include "platform/disk_image_tool.h"
#include "platform/run_tool.h"
#include "testsupport/sandbox.h"
#include "testsupport/test_files.h"

namespace {

namespace fs = std::filesystem;
using namespace morva::PackageDownloadManager;
using testsupport::ReadFile;
using testsupport::WriteFile;

// Makes a disk image from a small payload tree before each test and checks what DMGAsset copies
// out of it and what stays attached. extract attaches the image and copies the volume, and
// destroying the asset detaches it, so tests keep the asset in an inner block and look at the
// attached volumes after it. SetUp must select the project's tool before the first image command,
// and TearDown takes that choice back. The last two tests call the folder copy directly, without
// an image.
class DmgAssetTest : public testing::Test {
 protected:
  void SetUp() override {
    // An empty name would make root_ an empty path, and the files below would land relative to the
    // working directory. A fatal failure in SetUp also keeps the test body from running.
    ASSERT_FALSE(sandbox_.folder().empty());
    platform::SetDiskImageToolForTesting(platform::DiskImageTool{DISKIMAGE_TOOL_PATH, {"-root", root_ / "system"}});
    fs::create_directories(root_ / "root/tmp");
    const fs::path payload = root_ / "payload";
    WriteFile(payload / "readme.txt", "read me\n");
    WriteFile(payload / "Lumera.app/Contents/Info.plist", "<plist/>");
    WriteFile(payload / "Lumera.app/Contents/MacOS/Lumera", "binary");
    fs::permissions(payload / "Lumera.app/Contents/MacOS/Lumera", fs::perms(0755));
    // A file without write bits is what gives the owner-writable check its meaning: copied with
    // its mode unchanged, it would fail there.
    fs::permissions(payload / "readme.txt", fs::perms(0444));
    // The target is relative to the link's own folder, so the link resolves inside the payload,
    // the volume and the copy alike.
    fs::create_symlink("Contents/MacOS/Lumera", payload / "Lumera.app/launcher");
    // A copy that only creates folders for the files it meets would lose this one, and the tree
    // comparison would show it.
    fs::create_directories(payload / "empty");
    image_ = root_ / "images/Lumera.dmg";
    fs::create_directories(image_.parent_path());
    platform::ToolRun create = platform::RunTool(
        platform::DiskImageToolCommand({"create", "-srcfolder", payload, "-volname", "Lumera", image_}), true, true);
    ASSERT_EQ(create.exitStatus, 0) << create.output;
  }
  void TearDown() override {
    platform::SetDiskImageToolForTesting(std::nullopt);
    // Entries cannot be removed from a folder without write access, so the bits are restored
    // before sandbox_ is destroyed.
    testsupport::MakeTreeWritable(root_);
  }
  // The image and the destination are set directly, with no XML or action involved, so a test
  // calls extract itself.
  std::unique_ptr<DMGAsset> Asset(const fs::path& destination) {
    auto asset = std::make_unique<DMGAsset>();
    asset->setAssetRequiredPaths(image_, destination);
    asset->setCopyTimings({4, std::chrono::milliseconds(1)});
    return asset;
  }
  // The attached volumes, as the tool lists them.
  std::string AttachedList() {
    // Asking the tool gives a view independent of the asset's own isAttached, and it still works
    // after the asset is gone.
    return platform::RunTool(platform::DiskImageToolCommand({"info", "-plist"}), true).output;
  }

  // The relocated system root is root_/root; the tool's own system folders lie in root_/system.
  testsupport::Sandbox sandbox_{{.rootFolder = "root", .homeFolder = ""}};
  // Depends on sandbox_ being declared above it, since members are initialised in the order of
  // declaration.
  const fs::path root_ = fs::path(sandbox_.folder());
  fs::path image_;
  testing_log::RecordingLogger logger_;
  pdmtest::ScopedPdmLogger route_{&logger_};
};

TEST_F(DmgAssetTest, CopiesTheVolumeOwnerWritableAndDetachesItAfterwards) {
  const fs::path out = root_ / "out/Lumera";
  WriteFile(out / "stale.txt", "old");  // an existing folder is replaced
  // Kept outside the block because the mount path is needed after the asset has been destroyed.
  std::string device;
  {
    std::unique_ptr<DMGAsset> asset = Asset(out);
    ASSERT_EQ(asset->extract(), 0);
    EXPECT_TRUE(asset->isAttached());
    EXPECT_FALSE(asset->wasAlreadyAttached());
    device = asset->device();
    EXPECT_EQ(fs::path(device).parent_path(), root_ / "root/tmp");
    // Without write bits, the volume's own modes.
    EXPECT_EQ(pdmtest::TreeSnapshot(out, 0555), pdmtest::TreeSnapshot(root_ / "payload", 0555));
    // The mask 0555 drops the write bits on both sides: readme.txt is 0444 in the volume and gains
    // owner write in the copy, yet both compare as 0444. Read and execute bits must still agree.
    EXPECT_EQ(pdmtest::TreeSnapshot(out, 0555), pdmtest::TreeSnapshot(device, 0555));
    EXPECT_FALSE(fs::exists(out / "stale.txt"));
    EXPECT_TRUE(pdmtest::TreeIsOwnerWritable(out));
    EXPECT_NE(AttachedList().find(device), std::string::npos);
  }
  EXPECT_EQ(AttachedList().find(device), std::string::npos);
  EXPECT_FALSE(fs::exists(device));
}

TEST_F(DmgAssetTest, AnImageAttachedElsewhereIsCopiedFromThereAndStaysAttached) {
  std::string elsewhere = root_ / "root/media/Lumera";
  std::string actual;
  bool mountedHere = false;
  // The test attaches the image itself before an asset exists, so extract finds a volume that it
  // did not attach.
  ASSERT_TRUE(QUILUtils::FileUtils::MountDmgAtPath(image_, elsewhere, actual, false, mountedHere));
  const fs::path out = root_ / "out/Lumera";
  {
    std::unique_ptr<DMGAsset> asset = Asset(out);
    ASSERT_EQ(asset->extract(), 0) << pdmtest::Dump(logger_);
    EXPECT_TRUE(asset->wasAlreadyAttached());
    EXPECT_EQ(asset->device(), elsewhere);
    EXPECT_EQ(ReadFile(out / "readme.txt"), "read me\n");
  }
  // Checked after the asset's destruction: a volume that was attached before is left to whoever
  // attached it, so the test has to detach it at the end.
  EXPECT_EQ(ReadFile(fs::path(elsewhere) / "readme.txt"), "read me\n");
  EXPECT_NE(AttachedList().find(elsewhere), std::string::npos);
  EXPECT_TRUE(QUILUtils::FileUtils::UnmountDmgAtPath(elsewhere));
}

TEST_F(DmgAssetTest, AFailingCopyStillDetaches) {
  // The destination's parent is a regular file, so the folder out cannot be created and the copy
  // fails although the image was attached.
  WriteFile(root_ / "blocker", "a file where a folder should be");
  std::string device;
  {
    std::unique_ptr<DMGAsset> asset = Asset(root_ / "blocker/out");
    EXPECT_EQ(asset->extract(), 2);
    device = asset->device();
    EXPECT_TRUE(testing_log::Logged(logger_, "Failed to copy assests from:" + device + " to:" + (root_ / "blocker/out").string() +
                                 " with error:"));
    // Counts the error lines of the whole log, so one more or one fewer anywhere in this run fails
    // the test.
    EXPECT_EQ(logger_.CountLevel(quil::QUIL_LOG_ERROR), 4);
  }
  EXPECT_EQ(AttachedList().find(device), std::string::npos);
}

TEST_F(DmgAssetTest, ABrokenImageCopiesNothing) {
  WriteFile(image_, "not an image");
  std::unique_ptr<DMGAsset> asset = Asset(root_ / "out/Lumera");
  EXPECT_EQ(asset->extract(), 2);
  EXPECT_FALSE(asset->isAttached());
  // Even the destination's parent is absent, which shows that nothing is created there before the
  // image has been attached.
  EXPECT_FALSE(fs::exists(root_ / "out"));
}

TEST_F(DmgAssetTest, FolderCopyRefusals) {
  std::string source = root_ / "payload";
  std::string destination = root_ / "kept";
  WriteFile(root_ / "kept/mine.txt", "mine");
  // With true as the last argument an existing destination is refused and left as it was; with
  // false, as in the link case below, it is replaced.
  EXPECT_FALSE(UtilCopySourceFolderToDestinationFolder(source, destination, true));
  EXPECT_EQ(ReadFile(root_ / "kept/mine.txt"), "mine");
  EXPECT_FALSE(fs::exists(root_ / "kept/readme.txt"));

  std::string file = root_ / "payload/readme.txt";
  std::string fresh = root_ / "fresh";
  EXPECT_FALSE(UtilCopySourceFolderToDestinationFolder(file, fresh, false));
  EXPECT_FALSE(fs::exists(fresh));
  // Covers both refusals so far: they are told by the return value alone, without a log line.
  EXPECT_TRUE(logger_.entries().empty());

  // A link at the destination is replaced, not followed.
  std::string linked = root_ / "linked";
  fs::create_symlink(root_ / "kept", linked);
  ASSERT_TRUE(UtilCopySourceFolderToDestinationFolder(source, linked, false, {1, std::chrono::milliseconds(1)}));
  EXPECT_FALSE(fs::is_symlink(linked));
  // The folder the link pointed to keeps its file and gains none, so only the link itself was
  // removed.
  EXPECT_EQ(ReadFile(root_ / "kept/mine.txt"), "mine");
  EXPECT_FALSE(fs::exists(root_ / "kept/readme.txt"));
}

TEST_F(DmgAssetTest, CopiesDropSetIdBitsAndGiveTheOwnerWriteAccess) {
  const fs::path source = root_ / "plain";
  WriteFile(source / "locked/tool", "tool");
  // From 04555 the set-user-ID bit is dropped, leaving 0555, and adding the owner's write bit 0200
  // gives the expected 0755.
  fs::permissions(source / "locked/tool", fs::perms(04555));
  fs::permissions(source / "locked", fs::perms(0555));
  std::string from = source;
  // Neither copy nor deep exists yet, so the copy has to create the missing parents as well.
  std::string to = root_ / "copy/deep/plain";
  ASSERT_TRUE(UtilCopySourceFolderToDestinationFolder(from, to, false));
  struct stat status {};
  ASSERT_EQ(lstat((root_ / "copy/deep/plain/locked/tool").c_str(), &status), 0);
  // The mask 07777 removes the file type but keeps the set-ID and sticky bits, so a bit that
  // survived the copy would show up here.
  EXPECT_EQ(status.st_mode & 07777, 0755u);
  ASSERT_EQ(lstat((root_ / "copy/deep/plain/locked").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0755u);
  fs::permissions(source / "locked", fs::perms(0755));
}

}  // namespace
