// Disk images through the project's disk-image tool, library versions and bundle lookups.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <gtest/gtest.h>

#include "foundation/file_utils.h"
#include "foundation/string_utils.h"
#include "foundation/tests/library_fixtures.h"
#include "platform/disk_image_tool.h"
#include "platform/run_tool.h"
#include "testsupport/log_checks.h"
#include "testsupport/sandbox.h"
#include "testsupport/test_files.h"

namespace {

namespace fs = std::filesystem;
using QUILUtils::FileUtils;
using testing_log::Logged;
using testing_log::LoggedExactly;
using testing_log::RecordingLogger;

// Logged when attaching fails, before the list of attached images is searched.
constexpr char kMountFailed[] = "NOTE Failed to mount the package dmg. checking if already mounted...";
// Logged when the tool's info command itself fails. If it runs but does not list the image, this
// message stays out.
constexpr char kInfoFailed[] = "Error Failed to find the already mounted location ....";

using testsupport::ReadFile;
using testsupport::WriteFile;

// Gives each test a folder of its own, and undoes any change of the disk-image tool, so that no
// later test is left with a tool inside a folder that is gone.
class TempFolderTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(root_.empty()); }
  void TearDown() override {
    platform::SetDiskImageToolForTesting(std::nullopt);
    // Files of an attached image have no write permission, and a test that fails half-way can
    // leave such a volume behind.
    testsupport::MakeTreeWritable(root_);
  }
  testsupport::Sandbox folder_;
  // Initialised from folder_, which therefore has to be declared first.
  const fs::path root_ = fs::path(folder_.folder());
};

// The real tool, its system folders relocated under the test's folder.
class DiskImageTest : public TempFolderTest {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    // The "-root" pair goes in front of every subcommand. That is why the mount points in these
    // tests lie under system/media in the test folder.
    platform::SetDiskImageToolForTesting(platform::DiskImageTool{DISKIMAGE_TOOL_PATH, {"-root", root_ / "system"}});
    WriteFile(root_ / "payload/readme.txt", "read me\n");
    WriteFile(root_ / "payload/Install.app/Contents/Info.plist", "<plist/>");
    image_ = root_ / "images/Installer.dmg";
    fs::create_directories(image_.parent_path());
    // Packs the payload folder into the image that the tests attach. Without it none of them has
    // anything to work on, hence the fatal check below.
    platform::ToolRun create = platform::RunTool(
        platform::DiskImageToolCommand({"create", "-srcfolder", root_ / "payload", "-volname", "Installer", image_}),
        true, true);
    ASSERT_EQ(create.exitStatus, 0) << create.output;
  }
  fs::path image_;
};

// Follows one image through attach, a second request while attached, detach and a new attach. A
// mount request succeeds in the second case as well; mountedHere then tells the caller that the
// volume was there before.
TEST_F(DiskImageTest, AttachesFindsAttachedAndDetaches) {
  RecordingLogger logger;
  std::string mountPoint = root_ / "system/media/Installer";
  std::string actual;
  bool mountedHere = false;
  ASSERT_TRUE(FileUtils::MountDmgAtPath(image_, mountPoint, actual, false, mountedHere, &logger));
  EXPECT_EQ(actual, mountPoint);
  EXPECT_TRUE(mountedHere);
  EXPECT_EQ(ReadFile(fs::path(mountPoint) / "readme.txt"), "read me\n");
  EXPECT_TRUE(fs::exists(fs::path(mountPoint) / "Install.app/Contents/Info.plist"));
  // Read-only: no write permission anywhere in the volume.
  EXPECT_EQ(fs::status(fs::path(mountPoint) / "readme.txt").permissions() & fs::perms::owner_write, fs::perms::none);

  // Already attached: the second attach fails and the image is found by its standardised path, here spelt with
  // "." and ".." and a trailing part that resolves to the same file.
  std::string otherSpelling = (root_ / "images/./../images/Installer.dmg").string();
  // Asks for a different mount point, to show that the existing one is reported instead. The
  // folder asked for must not be left behind.
  std::string second = root_ / "system/media/Other";
  std::string found = "stale";
  ASSERT_TRUE(FileUtils::MountDmgAtPath(otherSpelling, second, found, false, mountedHere, &logger));
  EXPECT_EQ(found, mountPoint);
  EXPECT_FALSE(mountedHere);
  EXPECT_TRUE(LoggedExactly(logger, quil::QUIL_LOG_ERROR, kMountFailed));
  EXPECT_FALSE(fs::exists(second));

  EXPECT_TRUE(FileUtils::UnmountDmgAtPath(mountPoint, &logger));
  EXPECT_FALSE(fs::exists(mountPoint));
  // Detaching twice is an error, reported in the result and in the log.
  EXPECT_FALSE(FileUtils::UnmountDmgAtPath(mountPoint, &logger));
  EXPECT_TRUE(LoggedExactly(logger, quil::QUIL_LOG_ERROR, "Error Failed to unmount"));

  // Detached: it attaches again.
  ASSERT_TRUE(FileUtils::MountDmgAtPath(image_, second, actual, false, mountedHere, nullptr));
  // The image is now at the second mount point, so nothing of the first attachment was remembered.
  // This round also runs with a null logger.
  EXPECT_EQ(actual, second);
  EXPECT_TRUE(FileUtils::UnmountDmgAtPath(second, nullptr));
}

// Attaching fails, and the search for an earlier attachment runs but finds nothing. So the first
// message is logged and the second is not, which sets this case apart from an info command that
// fails.
TEST_F(DiskImageTest, NotAnImageAndNotAttached) {
  WriteFile(root_ / "images/plain.dmg", std::string(4096, 'x'));
  RecordingLogger logger;
  // A leftover value shows that the call empties the path on failure.
  std::string actual = "stale";
  bool mountedHere = true;
  std::string plainMountPoint = root_ / "system/media/Plain";
  EXPECT_FALSE(FileUtils::MountDmgAtPath(root_ / "images/plain.dmg", plainMountPoint, actual, false, mountedHere,
                                         &logger));
  EXPECT_EQ(actual, "");
  EXPECT_TRUE(LoggedExactly(logger, quil::QUIL_LOG_ERROR, kMountFailed));
  EXPECT_FALSE(LoggedExactly(logger, quil::QUIL_LOG_ERROR, kInfoFailed));
  EXPECT_FALSE(fs::exists(root_ / "system/media/Plain"));
}

// Talks to the tool directly, without FileUtils, to pin down the behaviour that MountDmgAtPath
// builds on: attached images are listed with their mount points, and an image cannot be attached
// twice.
TEST_F(DiskImageTest, ToolInfoListsAttachedImages) {
  std::string mountPoint = root_ / "system/media/Installer";
  ASSERT_EQ(platform::RunTool(platform::DiskImageToolCommand({"attach", image_, "-mountpoint", mountPoint}),
                                        false)
                .exitStatus,
            0);
  platform::ToolRun info = platform::RunTool(platform::DiskImageToolCommand({"info", "-plist"}), true);
  ASSERT_EQ(info.exitStatus, 0);
  // Compares the exact layout of the tool's output, line break and indentation included.
  EXPECT_NE(info.output.find("<key>image-path</key>\n        <string>" + image_.string() + "</string>"),
            std::string::npos)
      << info.output;
  EXPECT_NE(info.output.find("<string>" + mountPoint + "</string>"), std::string::npos);
  // A second mount point for the same image is refused by the tool itself.
  EXPECT_NE(platform::RunTool(
                platform::DiskImageToolCommand({"attach", image_, "-mountpoint", root_ / "system/media/x"}), false)
                .exitStatus,
            0);
  // Detaching still works, so the refused attach has left the first one intact.
  EXPECT_EQ(platform::RunTool(platform::DiskImageToolCommand({"detach", mountPoint, "-quiet"}), false)
                .exitStatus,
            0);
}

// A stand-in tool whose attach always fails and whose "info -plist" prints a given text.
class InfoShapeTest : public TempFolderTest {
 protected:
  // Any call other than "info -plist" ends with status 1, so attaching fails and MountDmgAtPath
  // has to fall back on the list. The text is printed before the script exits with the given
  // status, so a failing info command can still produce output.
  void UseInfo(const std::string& output, int status = 0) {
    WriteFile(root_ / "info.out", output);
    WriteFile(root_ / "tool", "#!/bin/sh\n[ \"$1\" = info ] && [ \"$2\" = -plist ] || exit 1\ncat '" +
                                  (root_ / "info.out").string() + "'\nexit " + std::to_string(status) + "\n");
    // The script has to be executable before it can be run as the tool.
    chmod((root_ / "tool").c_str(), 0755);
    // No leading arguments, so the subcommand is the first argument the script sees.
    platform::SetDiskImageToolForTesting(platform::DiskImageTool{root_ / "tool", {}});
  }
};

std::string Plist(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\">" + body + "</plist>";
}

TEST_F(InfoShapeTest, ReadsTheToolsPropertyList) {
  std::string image = (root_ / "x.dmg").string();
  WriteFile(image, "image");
  // Left open on purpose: it ends after the system-entities key, and each case adds a value of its
  // own and closes the dictionary.
  std::string entry = "<dict><key>image-path</key><string>" + image + "</string><key>system-entities</key>";
  // A list of the wrong shape at any level means not found. In the successful case the string
  // entry is passed over, then the entity with just a dev-entry, and /media/X is taken; /media/Y
  // comes later and is ignored.
  struct Case {
    const char* name;
    std::string output;
    bool ok;
    std::string actual;
  } cases[] = {
      {"not a property list", "garbage", false, ""},
      {"top level not a dictionary", Plist("<array/>"), false, ""},
      {"images not an array", Plist("<dict><key>images</key><dict/></dict>"), false, ""},
      {"no matching image", Plist("<dict><key>images</key><array><dict><key>image-path</key><string>/other.dmg"
                                  "</string></dict></array></dict>"),
       false, ""},
      {"entities not an array", Plist("<dict><key>images</key><array>" + entry + "<dict/></dict></array></dict>"),
       false, ""},
      {"first entity with a mount point",
       Plist("<dict><key>images</key><array><string>skip</string>" + entry +
             "<array><dict><key>dev-entry</key><string>/dev/x</string></dict><dict><key>mount-point</key>"
             "<string>/media/X</string></dict><dict><key>mount-point</key><string>/media/Y</string></dict>"
             "</array></dict></array></dict>"),
       true, "/media/X"},
      {"no entity with a mount point",
       Plist("<dict><key>images</key><array>" + entry + "<array><dict/></array></dict></array></dict>"), false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UseInfo(c.output);
    std::string actual = "stale";
    bool mountedHere = true;
    std::string mountPoint = "/media/New";
    EXPECT_EQ(FileUtils::MountDmgAtPath(image, mountPoint, actual, false, mountedHere, nullptr), c.ok) << c.name;
    EXPECT_EQ(actual, c.actual) << c.name;
    // The flag starts out true. It becomes false when an existing attachment is found and keeps
    // its value when the call fails.
    EXPECT_EQ(mountedHere, !c.ok) << c.name;
  }
}

TEST_F(InfoShapeTest, FailingInfoAndMissingTool) {
  RecordingLogger logger;
  // A well-formed list with exit status 3: the status decides, not the output.
  UseInfo(Plist("<dict/>"), 3);
  std::string actual;
  std::string mountPoint = "/media/New";
  bool mountedHere = false;
  EXPECT_FALSE(FileUtils::MountDmgAtPath("/x.dmg", mountPoint, actual, false, mountedHere, &logger));
  EXPECT_TRUE(LoggedExactly(logger, quil::QUIL_LOG_ERROR, kInfoFailed));

  // A tool that cannot be started is treated like one that fails, for attach, info and detach
  // alike.
  platform::SetDiskImageToolForTesting(platform::DiskImageTool{root_ / "missing-tool", {}});
  // A new logger, so that messages from the first half cannot satisfy these checks.
  RecordingLogger missing;
  EXPECT_FALSE(FileUtils::MountDmgAtPath("/x.dmg", mountPoint, actual, false, mountedHere, &missing));
  EXPECT_TRUE(LoggedExactly(missing, quil::QUIL_LOG_ERROR, kMountFailed));
  EXPECT_TRUE(LoggedExactly(missing, quil::QUIL_LOG_ERROR, kInfoFailed));
  EXPECT_FALSE(FileUtils::UnmountDmgAtPath("/media/New", &missing));
}

using LibraryVersionTest = TempFolderTest;

// Builds small library files in memory, writes them to disk and reads the version from the
// information list embedded in them. A thin file has to be 32-bit to succeed, but in a universal
// file the first slice has to be 64-bit; the opposite combinations fail.
TEST_F(LibraryVersionTest, ReadsTheEmbeddedVersion) {
  using namespace library_fixtures;
  const std::string plist = InfoPlist("5.3.0.48");
  // A "%" in a message stands for the library's path, which is not known until the test runs. With
  // a command size of zero a walk over the load commands could not move on, so that case has to
  // end in a failure rather than a loop.
  struct Case {
    const char* name;
    std::string bytes;
    bool ok;
    std::vector<std::string> messages;
  } cases[] = {
      {"thin 32-bit", MachO(plist), true, {"Version for the dylib % successfully obtained"}},
      {"universal, 64-bit first slice", Universal(MachO(plist, {.is64 = true})), true,
       {"Dynamic library is universal so calling the GetUniversalDynamicLibraryVersion method",
        "Version for the dylib % successfully obtained"}},
      {"universal, 32-bit first slice", Universal(MachO(plist)), false,
       {"magic value of dylib not matched feedface", "Error Failed to get the dylib %  version"}},
      {"thin 64-bit", MachO(plist, {.is64 = true}), false, {"Error Failed to get the dylib %  version"}},
      {"no information list", MachO(plist, {.withInfoPlist = false}), false, {"Error Failed to get the dylib %  version"}},
      {"zero command size", MachO(plist, {.commandSizeOverride = 0}), false, {"Error Failed to get the dylib %  version"}},
      {"ELF", Elf(plist + std::string(16, '\0')), true, {"Version for the dylib % successfully obtained"}},
      {"ELF without the section", Elf(plist, true, "__other"), false, {"Error Failed to get the dylib %  version"}},
      {"empty file", "", false, {"Error Failed map the dylib % while getting its version"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path path = root_ / "libtest.so";
    WriteFile(path, c.bytes);
    RecordingLogger logger;
    StringUtils::PackageVersion version;
    EXPECT_EQ(FileUtils::GetDynamicLibraryVersion(path, version, &logger), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(version.major, 5) << c.name;
      EXPECT_EQ(version.minor, 3) << c.name;
      EXPECT_EQ(version.patch, 0) << c.name;
      EXPECT_EQ(version.build, 48) << c.name;
    }
    for (std::string message : c.messages) {
      // Puts the path in place of the first "%"; messages without one are compared as they are.
      // The message is a copy, so the table stays unchanged.
      if (size_t at = message.find('%'); at != std::string::npos) message.replace(at, 1, path.string());
      EXPECT_TRUE(Logged(logger, message)) << c.name << ": " << message;
    }
  }
  // A separate logger for the missing file, which is reported as information, unlike an empty file
  // that is there but cannot be mapped.
  RecordingLogger logger;
  StringUtils::PackageVersion version;
  EXPECT_FALSE(FileUtils::GetDynamicLibraryVersion(root_ / "missing.so", version, &logger));
  // None installed yet is no error.
  EXPECT_TRUE(LoggedExactly(logger, quil::QUIL_LOG_INFO,
                            "Error Failed open the dylib " + (root_ / "missing.so").string() + " while getting its version"));
}

TEST_F(LibraryVersionTest, ApplicationVersionAndBundleExecutable) {
  WriteFile(root_ / "Lumera.app/Contents/Info.plist",
            Plist("<dict><key>CFBundleShortVersionString</key><string>5.3.0</string>"
                  "<key>CFBundleExecutable</key><string>Lumera</string></dict>"));
  WriteFile(root_ / "NoVersion.app/Contents/Info.plist", Plist("<dict/>"));
  // Keeps this value through all three failures: the version is written on success alone.
  std::string version = "kept";
  EXPECT_FALSE(FileUtils::getApplicationVersion("", version));
  EXPECT_FALSE(FileUtils::getApplicationVersion(root_ / "Missing.app", version));
  EXPECT_FALSE(FileUtils::getApplicationVersion(root_ / "NoVersion.app", version));
  EXPECT_EQ(version, "kept");
  // A slash at the end of the bundle's path is accepted.
  EXPECT_TRUE(FileUtils::getApplicationVersion((root_ / "Lumera.app/").string(), version));
  EXPECT_EQ(version, "5.3.0");

  // True with an empty path means that the bundle names an executable that does not exist, so a
  // caller has to look at the path as well as the result.
  std::string executable = "stale";
  EXPECT_TRUE(FileUtils::GetBundleExecutablePath(root_ / "Lumera.app", executable));
  EXPECT_EQ(executable, "");  // named but not there
  WriteFile(root_ / "Lumera.app/Contents/MacOS/Lumera", "#!/bin/sh\n");
  EXPECT_TRUE(FileUtils::GetBundleExecutablePath(root_ / "Lumera.app", executable));
  EXPECT_EQ(executable, (root_ / "Lumera.app/Contents/MacOS/Lumera").string());
  // Without "CFBundleExecutable": the bundle's name.
  WriteFile(root_ / "NoVersion.app/Contents/MacOS/NoVersion", "#!/bin/sh\n");
  // The name falls back to the folder's own, without the slash and the extension: "NoVersion.app/"
  // gives NoVersion.
  EXPECT_TRUE(FileUtils::GetBundleExecutablePath(root_ / "NoVersion.app/", executable));
  EXPECT_EQ(executable, (root_ / "NoVersion.app/Contents/MacOS/NoVersion").string());
  EXPECT_FALSE(FileUtils::GetBundleExecutablePath(root_ / "Missing.app", executable));
  // A plain file inside a bundle is not taken for a bundle.
  EXPECT_FALSE(FileUtils::GetBundleExecutablePath(root_ / "Lumera.app/Contents/Info.plist", executable));
}

}  // namespace
