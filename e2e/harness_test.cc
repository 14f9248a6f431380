// The harness itself: a run as the E2E user meets that user's entry, its home below the sandbox and the real
// system paths below the sandbox; what it writes is the user's, and the test reads it through the harness.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "e2e/e2e_harness.h"
#include "testsupport/test_files.h"
#include "testsupport/main_job_skip.h"

namespace {

namespace fs = std::filesystem;

TEST(E2EHarnessTest, ARunAsTheE2EUserMeetsItsEntryItsHomeAndTheSandboxedSystemFolders) {
  const std::string reason = e2e::SkipReason();
  if (!reason.empty()) MAIN_JOB_SKIP() << reason;
  e2e::Harness harness;
  const e2e::E2EUser& user = e2e::TheE2EUser();
  const testsupport::ProgramResult result = harness.Run(
      {"/bin/sh", "-c", "id -un; echo \"$HOME\"; echo note > \"$HOME/note\"; echo run > /opt/marker"},
      harness.UserOptions());
  EXPECT_NE(result.exitCode, 0) << "the user may not write below /opt: " << result.out << result.err << result.error;
  EXPECT_EQ(result.out, user.name + "\n" + user.home + "\n");
  struct stat status {};
  ASSERT_EQ(stat(harness.Path(user.home + "/note").c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, user.uid);
  EXPECT_EQ(testsupport::ReadFile(harness.Path(user.home + "/note")), "note\n");
  EXPECT_FALSE(fs::exists(harness.Path("/opt/marker")));

  // As root the same run writes below the sandbox's /opt, never the machine's.
  const testsupport::ProgramResult asRoot = harness.Run({"/bin/sh", "-c", "echo run > /opt/marker"});
  EXPECT_EQ(asRoot.exitCode, 0) << asRoot.err << asRoot.error;
  EXPECT_TRUE(fs::exists(harness.Path("/opt/marker")));
  EXPECT_FALSE(fs::exists("/opt/marker"));

  // Under a display the user reads the display's authority (the test command runs under Xvfb).
  if (std::getenv("XAUTHORITY") != nullptr) {
    const testsupport::ProgramResult display =
        harness.Run({"/bin/sh", "-c", "test -r \"$XAUTHORITY\""}, harness.UserOptions());
    EXPECT_EQ(display.exitCode, 0) << "the E2E user cannot read the X authority file";
  }

  harness.KeepRun(result, "user-run", user.home);
  EXPECT_TRUE(fs::is_regular_file(harness.artifacts() + "/user-run.output.txt"));
}

}  // namespace
