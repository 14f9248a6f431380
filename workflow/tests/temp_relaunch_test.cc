// The relaunch of the installer from a temporary copy: the clean-up options the copy is started with, and the
// fresh private folder each copy lies in.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/fakes/process_launcher_fake.h"
#include "platform/running_executable.h"
#include "workflow/temp_relaunch.h"
#include "workflow/tests/install_end_fixture.h"

namespace workflow_test {
namespace {

namespace fs = std::filesystem;
using Text = WorkflowContext::Text;

// Lays out a small installer bundle in the sandbox and declares its executable to be the running
// one, so that copySelfToTempLocation copies this bundle and not the test program's own
// surroundings.
class RelaunchTest : public InstallEndTest {
 public:
  // The body can use bundle_ because members are initialized before it runs, and sandbox_ belongs
  // to the base class, which is built earlier still.
  RelaunchTest() {
    fs::create_directories(bundle_ + "/Contents/MacOS");
    fs::create_directories(bundle_ + "/Contents/Resources");
    testsupport::WriteFile(bundle_ + "/Contents/MacOS/Install", "#!/bin/sh\n");
    testsupport::WriteFile(bundle_ + "/Contents/Resources/main.html", "<html/>");
    platform::SetRunningExecutablePathForTesting(bundle_ + "/Contents/MacOS/Install");
  }
  // The path was set through a free function and would outlive the fixture, so it is reset for the
  // tests that follow.
  ~RelaunchTest() override { platform::SetRunningExecutablePathForTesting(""); }

  platform::FakeProcessLauncher launcher_;
  const std::string bundle_ = sandbox_.Join("Volume/Lumera Installer.app");
};

TEST_F(RelaunchTest, TheCopyGetsTheCleanUpOptionsOfItsRun) {
  // The test process plays the parent, so its own process id is the one the copy must be given.
  const std::string pid = std::to_string(getpid());
  const struct {
    const char* name;
    std::string volume;
    std::string image;
    InstallMode mode;
    std::vector<std::string> arguments;  // empty: no copy is started
  } rows[] = {
      {"not run from a disk image", "", "/home/tester/Downloads/Lumera.dmg", InstallMode::kNormal, {}},
      {"from a disk image", "/media/Lumera", "/home/tester/Downloads/Lumera.dmg", InstallMode::kNormal,
       {"--volumeName=/media/Lumera", "--parentPID=" + pid, "--deleteDmgPath=/home/tester/Downloads/Lumera.dmg"}},
      {"the installer's own media keeps its image", "/media/Lumera", "/home/tester/Downloads/Lumera.dmg",
       InstallMode::kEsd, {"--volumeName=/media/Lumera", "--parentPID=" + pid}},
      {"OEM media too", "/media/Lumera", "/media/Lumera.dmg", InstallMode::kOemEsd,
       {"--volumeName=/media/Lumera", "--parentPID=" + pid}},
      {"no image", "/media/Lumera", "", InstallMode::kNormal, {"--volumeName=/media/Lumera", "--parentPID=" + pid}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The launcher is shared by the rows. Without clearing it, the row that expects no launch and
    // the exact count of 1 would depend on the rows before.
    launcher_.requests.clear();
    context_.setText(Text::kMountedVolumePath, row.volume);
    context_.setText(Text::kDiskImagePath, row.image);
    context_.mode = row.mode;
    TempRelaunch(context_).relaunchFromTempForUnmount();
    if (row.arguments.empty()) {
      EXPECT_TRUE(launcher_.requests.empty());
      EXPECT_TRUE(logger_.Has(quil::QUIL_LOG_INFO, "Could not get mount path for unmounting\n"));
      continue;
    }
    // An ASSERT, since the next lines index the first request and must not run on an empty list.
    ASSERT_EQ(launcher_.requests.size(), 1u);
    EXPECT_EQ(launcher_.requests[0].arguments, row.arguments);
    // Three steps up from .../Lumera Installer.app/Contents/MacOS/Install: MacOS, Contents, then
    // the bundle, whose name the copy must keep.
    EXPECT_EQ(fs::path(launcher_.requests[0].path).parent_path().parent_path().parent_path().filename(),
              "Lumera Installer.app");
  }
}

TEST_F(RelaunchTest, EachCopyLiesInAFreshPrivateFolderAndStartsItsInstallExecutable) {
  const std::string first = TempRelaunch(context_).copySelfToTempLocation();
  const std::string second = TempRelaunch(context_).copySelfToTempLocation();
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  for (const std::string& executable : {first, second}) {
    // One step further than the bundle: the fourth parent is the folder made for this copy, which
    // must lie directly in the sandbox's /tmp.
    const fs::path folder = fs::path(executable).parent_path().parent_path().parent_path().parent_path();
    EXPECT_EQ(folder.parent_path(), sandbox_.Path("/tmp"));
    EXPECT_EQ(fs::path(executable).filename(), "Install");
    EXPECT_EQ(testsupport::ReadFile(executable), "#!/bin/sh\n");
    // A file beside the executable's folder shows that the whole bundle was copied and not the
    // executable alone.
    EXPECT_EQ(testsupport::ReadFile(folder.string() + "/Lumera Installer.app/Contents/Resources/main.html"), "<html/>");
    struct stat status {};
    ASSERT_EQ(stat(folder.c_str(), &status), 0);
    // The mask drops the file type bits that st_mode also holds. 0700 leaves the folder to its
    // owner, with no access for group or others.
    EXPECT_EQ(status.st_mode & 0777, 0700u);
  }
  EXPECT_NE(first, second);

  // Without a temporary folder there is no copy and nothing is started.
  fs::remove_all(sandbox_.Path("/tmp"));
  // With a mounted volume set, the relaunch gets past the check that stops the "not run from a
  // disk image" row, so the missing folder is what ends it here.
  context_.setText(Text::kMountedVolumePath, "/media/Lumera");
  TempRelaunch(context_).relaunchFromTempForUnmount();
  // Covers the two direct calls above as well: copySelfToTempLocation makes a copy but starts
  // nothing by itself.
  EXPECT_TRUE(launcher_.requests.empty());
  EXPECT_TRUE(logger_.Has(quil::QUIL_LOG_DEBUG, "failed to crate Temp Location for copying app"));
}

}  // namespace
}  // namespace workflow_test
