/*
 * Checks that a Sandbox changes process-wide state (system root, console user, log function) while
 * it lives and undoes it when destroyed. Inner blocks end the sandbox's life early, so the tests
 * can look at what remains; values needed afterwards are declared outside them.
 */
#include "testsupport/sandbox.h"

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/sem.h>

#include <filesystem>

#include "foundation/log_route.h"
#include "platform/console_user.h"
#include "platform/system_root.h"

namespace {

namespace fs = std::filesystem;

TEST(SandboxTest, InstallsRootUserAndLogCaptureAndPutsThemBack) {
  const std::string before = platform::SystemRoot();
  std::string root;
  {
    testsupport::Sandbox sandbox(testsupport::Sandbox::Options().User("ann").CaptureLog());
    root = sandbox.root();
    EXPECT_EQ(platform::SystemRoot(), root);
    EXPECT_EQ(sandbox.Path("/tmp"), root + "/tmp");
    EXPECT_TRUE(fs::is_directory(sandbox.Path("/tmp")));
    std::optional<platform::ConsoleUser> user = platform::GetConsoleUser();
    ASSERT_TRUE(user);
    EXPECT_EQ(user->name, "ann");
    EXPECT_EQ(user->home, root + "/home/ann");
    EXPECT_TRUE(fs::is_directory(user->home));
    EXPECT_EQ(sandbox.logFolder(), user->home + "/.local/state/Lumera/MLM");
    ASSERT_NE(quilUtilsLogMessageFnPtr, nullptr);
    // Goes through the installed function pointer as a caller's log line would; the capture holds
    // the formatted text, "seen 1".
    quilUtilsLogMessageFnPtr(quil::QUIL_LOG_WARN, "", "Probe", "", "", "seen %d", 1);
    EXPECT_TRUE(sandbox.log().Contains(quil::QUIL_LOG_WARN, "seen 1"));
  }
  EXPECT_EQ(platform::SystemRoot(), before);
  EXPECT_EQ(quilUtilsLogMessageFnPtr, nullptr);
  EXPECT_FALSE(fs::exists(root));
}

TEST(SandboxTest, WithoutConsoleUserThereIsNone) {
  testsupport::Sandbox sandbox(testsupport::Sandbox::Options().NoConsoleUser());
  EXPECT_FALSE(platform::GetConsoleUser());
  // The sandbox still has a user to offer after NoConsoleUser, so one can appear partway through a
  // test.
  sandbox.consoleUser().Set(sandbox.user());
  EXPECT_EQ(platform::GetConsoleUser()->home, sandbox.home());
}

TEST(SandboxTest, ForgottenSemaphoreSetsAreRemoved) {
  key_t key = -1;
  int semid = -1;
  {
    testsupport::Sandbox sandbox;
    // ftok needs an existing path, which the sandbox's /tmp is.
    key = ftok(sandbox.Path("/tmp").c_str(), 0x71);
    ASSERT_NE(key, -1);
    // IPC_EXCL refuses an existing set, so the one checked below was made here.
    semid = semget(key, 1, IPC_CREAT | IPC_EXCL | 0600);
    ASSERT_NE(semid, -1);
    sandbox.Forget(sandbox.Path("/tmp"), 0x71);
  }
  // A live set would return the semaphore's value, which is not negative; -1 shows the id is gone.
  EXPECT_EQ(semctl(semid, 0, GETVAL), -1);
}

}  // namespace
