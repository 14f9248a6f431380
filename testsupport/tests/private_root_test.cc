#include "testsupport/private_root.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "testsupport/sandbox.h"
#include "testsupport/test_files.h"

namespace {

namespace fs = std::filesystem;

std::set<std::string> Names(const std::string& folder) {
  std::set<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) names.insert(entry.path().filename().string());
  return names;
}

// What a program writes in the replaced folders lands in the test's folder, also in a folder this machine lacks,
// and the machine keeps what it had: the lacking folder is not made, and the entries beside it stay reachable.
TEST(PrivateRootTest, TheProgramsWritesLandInTheTestsFolderAndTheMachineGetsNoNewFolder) {
  const std::string reason = testsupport::PrivateRootSkipReason({});
  if (!reason.empty()) GTEST_SKIP() << reason;
  testsupport::Sandbox sandbox;
  struct Case {
    const char* name;
    std::string folder;
  };
  const Case cases[] = {
      {"a folder the machine has", "/etc/xdg/autostart"},
      {"a folder the machine may lack", "/usr/local/libexec"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool existed = fs::exists(c.folder);
    const std::set<std::string> before = existed ? Names(c.folder) : std::set<std::string>();
    const std::string parent = fs::path(c.folder).parent_path().string();
    const std::set<std::string> parentBefore = Names(parent);
    const testsupport::ProgramResult result = testsupport::RunInPrivateRoot(
        sandbox.root(), {"/bin/sh", "-c", "mkdir -p '" + c.folder + "' && echo written > '" + c.folder +
                                              "/marker' && ls -a '" + parent + "'"});
    ASSERT_EQ(result.exitCode, 0) << result.err << result.error;
    EXPECT_EQ(testsupport::ReadFile(sandbox.Path(c.folder + "/marker")), "written\n");
    EXPECT_EQ(existed ? Names(c.folder) : std::set<std::string>(), before);
    EXPECT_EQ(fs::exists(c.folder), existed);
    // The program saw every entry of the parent that the machine has.
    for (const std::string& name : parentBefore) {
      EXPECT_NE(result.out.find(name + "\n"), std::string::npos) << name;
    }
  }
}

// A file the test places in the copy of a machine's folder stands in for the machine's at every program's run,
// and the machine's other entries are met beside it, also by the programs after the first.
TEST(PrivateRootTest, EveryProgramMeetsTheMachinesEntriesBesideWhatTheTestPlacedInAFoldersCopy) {
  const std::string reason = testsupport::PrivateRootSkipReason({});
  if (!reason.empty()) GTEST_SKIP() << reason;
  testsupport::Sandbox sandbox;
  const std::string placed = "/usr/bin/private-root-stand-in";
  fs::create_directories(sandbox.Path("/usr/bin"));
  testsupport::WriteFile(sandbox.Path(placed), "#!/bin/sh\necho stand-in\n");
  fs::permissions(sandbox.Path(placed), fs::perms(0755));
  testsupport::PrivateRootProgram::Options options;
  options.folders.push_back("/usr/bin/.private-root-test");
  for (const char* run : {"first", "second"}) {
    SCOPED_TRACE(run);
    const testsupport::ProgramResult result = testsupport::RunInPrivateRoot(
        sandbox.root(), {"/bin/sh", "-c", placed + " && /usr/bin/test -x /usr/bin/sh"}, options);
    EXPECT_EQ(result.exitCode, 0) << result.err << result.error;
    EXPECT_EQ(result.out, "stand-in\n");
  }
}

// A held process has its pid but runs nothing until released: the test can make ready what that process meets
// first (the helper that serves it); the built programs stay reachable at their own paths.
TEST(PrivateRootTest, AHeldProgramStartsOnlyOnceReleased) {
  const std::string reason = testsupport::PrivateRootSkipReason({});
  if (!reason.empty()) GTEST_SKIP() << reason;
  testsupport::Sandbox sandbox;
  testsupport::PrivateRootProgram::Options options;
  options.held = true;
  testsupport::PrivateRootProgram program(
      sandbox.root(), {"/bin/sh", "-c", "echo started; test -d '" PRIVATE_ROOT_TEST_BUILD_DIR "'"}, options);
  ASSERT_TRUE(program.started());
  EXPECT_GT(program.pid(), 0);
  EXPECT_FALSE(program.Ended());
  EXPECT_EQ(program.OutputSoFar(), "");
  ASSERT_TRUE(program.Release());
  const testsupport::ProgramResult result = program.Wait();
  EXPECT_EQ(result.out, "started\n");
  EXPECT_EQ(result.exitCode, 0) << "the build folder is not met at its path";
  EXPECT_TRUE(program.Ended());
}

}  // namespace
