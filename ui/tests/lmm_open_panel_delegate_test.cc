// The install-location check: the order of its steps on a fake set of facts, then real folders whose volumes the
// mount-table fake describes (network, FAT, removable in and outside the home), a locked folder and a FAT image
// mounted through a loop device (both as root only).
#include "ui/lmm_open_panel_delegate.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "platform/fakes/mount_table_fake.h"
#include "testsupport/sandbox.h"
#include "testsupport/test_files.h"
#include "ui/fakes/volume_info_fake.h"

namespace {

// Puts the install-location check through its paces by asking for a verdict and an error text,
// first on faked facts and then on real folders. Check makes the call on the shared delegate and
// returns both results, so a table row can state them side by side. The fakes are never handed to
// the delegate: a FakeVolumeInfo or FakeMountTable takes effect by existing, so it has to be alive
// while Check runs. The FAT image test sets up neither and lets the check read the system's own
// facts. Across the tables the steps report "7", "4", "3", "6", "5" and "1", and a passing path
// leaves the error text alone.
constexpr char kUnchanged[] = "unchanged";

struct Outcome {
  bool installable;
  std::string error;  // kUnchanged when the check leaves it
};

// The error starts as a sentinel rather than as an empty string, so a passing check that cleared
// the text would be told apart from one that never touched it.
Outcome Check(const std::string& path) {
  std::string error = kUnchanged;
  const bool installable = LMMOpenPanelDelegate::sharedDelegate()->isInstallableFile(path, error);
  return {installable, error};
}

// The first row changes nothing in the fake and passes, so the fake's defaults describe an
// acceptable folder and the other rows need to set just the facts they are about. Rows with two
// faults at once pin the order of the steps, since the expected code names the step that was
// reached first.
TEST(InstallLocationCheckTest, StepsRunInOrderAndTheFirstFailureDecides) {
  const std::string folder = "/home/tester/Apps";
  const struct {
    const char* name;
    std::string path;
    // Runs on a freshly built fake before the check, and edits the defaults in place.
    std::function<void(ui::FakeVolumeInfo&)> setUp;
    Outcome expected;
  } cases[] = {
      {"an ordinary folder", folder, [](ui::FakeVolumeInfo&) {}, {true, kUnchanged}},
      {"no path", "", [](ui::FakeVolumeInfo&) {}, {false, "7"}},
      {"a relative path", "Apps", [](ui::FakeVolumeInfo&) {}, {false, "7"}},
      {"missing", folder, [](ui::FakeVolumeInfo& f) { f.folder.reset(); }, {false, "7"}},
      {"a file", folder, [](ui::FakeVolumeInfo& f) { f.folder->isDirectory = false; }, {false, "7"}},
      {"an application bundle", "/opt/Morva.app", [](ui::FakeVolumeInfo&) {}, {false, "7"}},
      {"a bundle named in capitals", "/opt/Tools.Bundle/", [](ui::FakeVolumeInfo&) {}, {false, "7"}},
      {"SMB even when writable",
       folder,
       [](ui::FakeVolumeInfo& f) { f.fileSystem = ui::FileSystemStatistics{"//srv/share", "cifs"}; },
       {false, "4"}},
      {"the macOS SMB type", folder,
       [](ui::FakeVolumeInfo& f) { f.fileSystem = ui::FileSystemStatistics{"//user@srv/share", "smbfs"}; },
       {false, "4"}},
      {"an NFS export", folder,
       [](ui::FakeVolumeInfo& f) { f.fileSystem = ui::FileSystemStatistics{"srv:/export", "nfs4"}; },
       {false, "4"}},
      {"a network source on another type", folder,
       [](ui::FakeVolumeInfo& f) { f.fileSystem = ui::FileSystemStatistics{"user@host:/data", "fuse.remote"}; },
       {false, "4"}},
      {"a local pseudo source is no network", folder,
       [](ui::FakeVolumeInfo& f) { f.fileSystem = ui::FileSystemStatistics{"tmpfs", "tmpfs"}; },
       {true, kUnchanged}},
      {"unreadable statistics skip the network step", folder, [](ui::FakeVolumeInfo& f) { f.fileSystem.reset(); },
       {true, kUnchanged}},
      {"removable outside the home", "/media/stick/Apps", [](ui::FakeVolumeInfo& f) { f.volume->removable = true; },
       {false, "3"}},
      {"removable inside the home", folder, [](ui::FakeVolumeInfo& f) { f.volume->removable = true; },
       {true, kUnchanged}},
      {"removable in a sibling whose name extends the home", "/home/testerby/Apps",
       [](ui::FakeVolumeInfo& f) { f.volume->removable = true; }, {false, "3"}},
      {"not writable outside the home", "/srv/Apps", [](ui::FakeVolumeInfo& f) { f.volume->writable = false; },
       {false, "3"}},
      {"ejectable outside the home", "/srv/Apps", [](ui::FakeVolumeInfo& f) { f.volume->unmountable = true; },
       {false, "3"}},
      {"volume information unreadable outside the home", "/srv/Apps",
       [](ui::FakeVolumeInfo& f) { f.volume.reset(); }, {false, "3"}},
      {"no home: every removable volume is refused", folder,
       [](ui::FakeVolumeInfo& f) {
         f.volume->removable = true;
         // The same folder passes as removable in an earlier row because it lies in the home. With
         // the home unknown that exemption cannot apply, and the answer turns into "3".
         f.home.reset();
       },
       {false, "3"}},
      {"locked before the case test", folder,
       [](ui::FakeVolumeInfo& f) {
         // Both faults are set together: "6" instead of "5" shows that the lock is tested before
         // the case handling.
         f.folder->immutable = true;
         f.caseSensitive = false;
       },
       {false, "6"}},
      {"read-only before the case test", folder,
       [](ui::FakeVolumeInfo& f) {
         // As with the locked folder, the second fault would give "5" if the case test came first.
         f.readOnly = true;
         f.caseSensitive = false;
       },
       {false, "6"}},
      {"read-only unreadable", folder, [](ui::FakeVolumeInfo& f) { f.readOnly.reset(); }, {false, "7"}},
      {"case-insensitive names", folder, [](ui::FakeVolumeInfo& f) { f.caseSensitive = false; }, {false, "5"}},
      {"case handling unreadable", folder, [](ui::FakeVolumeInfo& f) { f.caseSensitive.reset(); }, {false, "7"}},
      {"a volume root after the earlier steps", "/media/data",
       [](ui::FakeVolumeInfo& f) { f.root = std::string("/media/data"); }, {false, "1"}},
      {"a volume root with the wrong case handling", "/media/data",
       [](ui::FakeVolumeInfo& f) {
         // A volume root alone gives "1". Adding the case fault gives "5", so the root test has to
         // stay behind the case test.
         f.root = std::string("/media/data");
         f.caseSensitive = false;
       },
       {false, "5"}},
      {"the root compares byte for byte", "/media/data/",
       [](ui::FakeVolumeInfo& f) { f.root = std::string("/media/data"); }, {true, kUnchanged}},
      {"no mount point found: not a root", folder, [](ui::FakeVolumeInfo& f) { f.root.reset(); },
       {true, kUnchanged}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake for each row keeps one row's changes out of the next. It must be built before
    // Check is called, because the delegate finds it without being passed it.
    ui::FakeVolumeInfo facts;
    c.setUp(facts);
    const Outcome got = Check(c.path);
    EXPECT_EQ(got.installable, c.expected.installable);
    EXPECT_EQ(got.error, c.expected.error);
  }

  // An ordinary folder passes, so no failure cuts the sequence short and the fake records the
  // questions of all the steps. The verdict itself was already covered by the first row and is
  // dropped here.
  ui::FakeVolumeInfo facts;
  Check(folder);
  EXPECT_EQ(facts.asked, (std::vector<std::string>{"attributes", "statistics", "information", "read-only",
                                                   "case-sensitive", "root"}));
}

// An empty text has two meanings: isInstallableFile refuses it with "7", while
// isInstallableLocation takes it as nothing stored and accepts it.
TEST(InstallLocationCheckTest, AnEmptyStoredLocationPassesWithoutAnyCheck) {
  ui::FakeVolumeInfo facts;
  // With the folder gone, a check that did run would fail with "7", so the pass below cannot come
  // from a check that happened to succeed.
  facts.folder.reset();
  std::string error = kUnchanged;
  EXPECT_TRUE(isInstallableLocation("", error));
  EXPECT_EQ(error, kUnchanged);
  EXPECT_TRUE(facts.asked.empty());
  // A path that is not empty does go through the check. The error still holds the sentinel at this
  // point, so the "7" comes from this call.
  EXPECT_FALSE(isInstallableLocation("/missing", error));
  EXPECT_EQ(error, "7");
}

// True means that the panel may show and accept the path. ".apps" passes because the extension has
// to match as a whole, while "/opt/W.APP/" is refused in spite of its capitals and trailing slash.
// Empty and relative paths are refused too.
TEST(InstallLocationCheckTest, ThePanelNeitherShowsNorAcceptsFilePackages) {
  LMMOpenPanelDelegate* panel = LMMOpenPanelDelegate::sharedDelegate();
  EXPECT_TRUE(panel->restrictFileOrPackage("/opt/Lumera"));
  EXPECT_TRUE(panel->restrictFileOrPackage("/opt/Lumera.apps"));
  for (const char* name : {"", "relative/Lumera", "/opt/Lumera.app", "/opt/X.framework", "/opt/Y.plugin",
                           "/opt/Z.bundle", "/opt/W.APP/"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(panel->restrictFileOrPackage(name));
  }
}

// Real folders; the fake mount table says which volume each lies on.
class InstallLocationVolumesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Gives sandbox folders without a mount of their own a local ext4 volume, so that "plain" can
    // pass.
    mounts_.Add("/", "ext4", "/dev/vda1", "254:0");
    testsupport::WriteFile(Folder("plain") + "/.keep", "");
  }

  std::string Folder(const std::string& name) const { return sandbox_.Join(name); }
  // A folder that is the mount point of a volume.
  std::string Mounted(const std::string& path, const std::string& type, const std::string& source,
                      const std::string& device = "0:99") {
    // Writing the file brings the folder into being; the table entry merely describes it. The
    // default device number serves mounts whose device plays no part in the verdict.
    testsupport::WriteFile(path + "/.keep", "");
    mounts_.Add(path, type, source, device);
    return path;
  }
  // The block device's removable flag, where the platform reads it below the system root.
  void MarkRemovable(const std::string& device) {
    // For "8:17" this writes sys/dev/block/8:17/removable below the sandbox's system root.
    testsupport::WriteFile(sandbox_.Path("/sys/dev/block/" + device + "/removable"), "1\n");
  }

  // Declared before the mount table, so the sandbox is destroyed after it.
  testsupport::Sandbox sandbox_;
  platform::FakeMountTable mounts_;
};

TEST_F(InstallLocationVolumesTest, RealFoldersGetTheirVolumesVerdict) {
  const std::string file = Folder("plain/file.txt");
  testsupport::WriteFile(file, "not a folder");
  // Writing the property list makes Morva.app a real folder inside one that passes, so its "7" is
  // due to the bundle name and not to a missing path.
  testsupport::WriteFile(Folder("plain/Morva.app/Contents/Info.plist"), "");
  const std::string nfs = Mounted(Folder("nfs"), "nfs", "srv:/export");
  const std::string cifs = Mounted(Folder("cifs"), "cifs", "//srv/share");
  const std::string fat = Mounted(Folder("fat"), "vfat", "/dev/sdc1", "8:33");
  const std::string stick = Mounted(sandbox_.Path("/media/stick"), "ext4", "/dev/sdb1", "8:17");
  MarkRemovable("8:17");
  const std::string homeStick = Mounted(sandbox_.home() + "/stick", "ext4", "/dev/sdd1", "8:49");
  MarkRemovable("8:49");
  // This device gets no removable flag, unlike the two sticks above, so its "3" does not rest on
  // that flag.
  const std::string ejectable = Mounted(sandbox_.Path("/run/media/tester/disk"), "ext4", "/dev/sde1", "8:65");

  const struct {
    const char* name;
    std::string path;
    Outcome expected;
  } cases[] = {
      {"no path", "", {false, "7"}},
      {"the system's root", "/", {false, "1"}},
      {"an ordinary folder", Folder("plain"), {true, kUnchanged}},
      {"a missing folder", Folder("plain/missing"), {false, "7"}},
      {"a file", file, {false, "7"}},
      {"an application bundle", Folder("plain/Morva.app"), {false, "7"}},
      {"a folder on NFS", nfs, {false, "4"}},
      {"a folder on a CIFS share", cifs, {false, "4"}},
      {"a folder on FAT", fat, {false, "5"}},
      {"a removable volume outside the home", stick, {false, "3"}},
      {"a removable volume inside the home", homeStick + "/Apps", {true, kUnchanged}},
      {"a volume the desktop mounted for ejecting", ejectable, {false, "3"}},
  };
  // The row for the home stick tests a subfolder because the mount point itself is a volume root
  // and would end in "1". The folder must exist before the loop reaches it.
  testsupport::WriteFile(homeStick + "/Apps/.keep", "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome got = Check(c.path);
    EXPECT_EQ(got.installable, c.expected.installable);
    EXPECT_EQ(got.error, c.expected.error);
  }
}

TEST_F(InstallLocationVolumesTest, ALockedFolderIsRefusedAsLocked) {
  if (geteuid() != 0) GTEST_SKIP() << "locking a folder (chattr +i) needs root";
  const std::string locked = Folder("locked");
  // The folder has to be filled before it is locked: an immutable folder takes no new entries.
  testsupport::WriteFile(locked + "/.keep", "");
  if (std::system(("chattr +i '" + locked + "' 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "the file system of the temporary folder keeps no immutable flag";
  }
  const Outcome got = Check(locked);
  // Unlocked before the expectations, because nothing inside the folder can be deleted while the
  // flag is set.
  std::system(("chattr -i '" + locked + "'").c_str());
  EXPECT_FALSE(got.installable);
  EXPECT_EQ(got.error, "6");
}

TEST(InstallLocationFatImageTest, AMountedFatVolumeIsRefusedForItsCaseHandling) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting an image needs root";
  testsupport::Sandbox sandbox;
  const std::string image = sandbox.Join("fat.img");
  const std::string mountPoint = sandbox.Join("mounted");
  testsupport::WriteFile(mountPoint + "/.keep", "");
  // The -C option creates the image file as well, here with 4096 blocks of 1024 bytes, which makes
  // 4 MiB.
  if (std::system(("mkfs.vfat -C '" + image + "' 4096 >/dev/null 2>&1").c_str()) != 0) {
    GTEST_SKIP() << "mkfs.vfat (dosfstools) is not installed";
  }
  if (std::system(("mount -o loop '" + image + "' '" + mountPoint + "' 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "no loop device can be mounted here";
  }
  const std::string apps = mountPoint + "/Apps";
  // Written after the mount, so Apps lands on the FAT volume and not in the folder that the mount
  // covers.
  testsupport::WriteFile(apps + "/.keep", "");
  const Outcome inside = Check(apps);
  // The mount point is a volume root, yet "5" is expected below, as the case handling is tested
  // before the root.
  const Outcome root = Check(mountPoint);
  // Detaching takes the mount out of the tree at once, even if something still holds it open. Both
  // verdicts are already stored, so a failed expectation cannot leave the image mounted.
  umount2(mountPoint.c_str(), MNT_DETACH);
  EXPECT_FALSE(inside.installable);
  EXPECT_EQ(inside.error, "5");
  EXPECT_EQ(root.error, "5");
}

}  // namespace
