// Elevation as root, where no prompt is needed: the helper program started directly and awaited until it says it
// serves, programs run with privileges, and the elevation tool's caller.
#include "platform/elevation.h"

#include "platform/console_user.h"
#include "platform/program_identity.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "testsupport/sandbox.h"
#include "testsupport/test_files.h"

namespace {

class ElevationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: as root the helper starts without the elevation tool";
  }
  // A helper program: a shell script that records its arguments and then does `then`.
  std::string Helper(const std::string& then) {
    const std::string path = sandbox_.Join("helper");
    testsupport::WriteFile(path, "#!/bin/sh\necho \"$@\" > '" + path + ".args'\n" + then + "\n");
    chmod(path.c_str(), 0755);
    return path;
  }
  testsupport::Sandbox sandbox_;
};

TEST_F(ElevationTest, TheHelperStartedForAProcessIsGrantedOnceItSaysItServes) {
  const struct {
    const char* name;
    std::string then;
    int status;
  } rows[] = {
      {"says it serves", "echo ready", platform::kElevationGranted},
      {"ends without a word", "exit 3", platform::kElevationFailed},
      {"says something else", "echo listening", platform::kElevationFailed},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string helper = Helper(row.then);
    EXPECT_EQ(platform::GetElevation().StartPrivilegedHelper(helper, 4242).status, row.status);
    EXPECT_EQ(testsupport::ReadFile(helper + ".args"), "--serve --client-pid=4242\n");
  }
  EXPECT_EQ(platform::GetElevation().StartPrivilegedHelper(sandbox_.Join("missing"), 4242).status,
            platform::kElevationFailed);
}

TEST_F(ElevationTest, AProgramRunWithPrivilegesStartsAtOnceWithItsArguments) {
  const std::string program = Helper("exit 0");
  EXPECT_EQ(platform::GetElevation().RunWithPrivileges(program, {"--pipename=P", "--locale=en_US"}).status,
            platform::kElevationGranted);
  for (int i = 0; i < 5000 && testsupport::ReadFile(program + ".args").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(testsupport::ReadFile(program + ".args"), "--pipename=P --locale=en_US\n");
}

// The elevation tool as pkexec behaves: it ends with 126 when the prompt was dismissed and with 127 when it ran
// nothing (what it says on standard error tells no agent from a refusal); once allowed it becomes the program.
class ElevationToolTest : public ElevationTest {
 protected:
  void TearDown() override { platform::SetElevationToolForTesting(""); }
  // A stand-in of the tool that records its command and then does `then`.
  void PlaceTool(const std::string& then) {
    const std::string path = sandbox_.Join("pkexec");
    testsupport::WriteFile(path, "#!/bin/sh\necho \"$@\" > '" + path + ".args'\n" + then + "\n");
    chmod(path.c_str(), 0755);
    platform::SetElevationToolForTesting(path);
  }
  std::string ToolCommand() { return testsupport::ReadFile(sandbox_.Join("pkexec.args")); }
};

struct ToolCase {
  const char* name;
  std::string then;  // what the tool does after it recorded its command
  int status;        // how the elevation ends
  std::string cause;
};

const ToolCase kToolCases[] = {
    {"Dismissed", "echo 'Error executing command as another user: Request dismissed' >&2; exit 126",
     platform::kElevationCancelled, "the administrator's authorisation was dismissed"},
    {"NoAuthenticationAgent",
     "echo 'Error executing command as another user: No authentication agent found.' >&2; exit 127",
     platform::kElevationUnavailable,
     "no polkit authentication agent runs in this session to ask for an administrator's password (the elevation "
     "tool said: Error executing command as another user: No authentication agent found.)"},
    // Without an agent of the session's pkexec tries one of its own on the terminal, and there is none.
    {"NoAgentAndNoTerminal",
     "echo \"Error creating textual authentication agent: Error opening current controlling terminal for the process "
     "(\\`/dev/tty'): No such device or address\" >&2; exit 127",
     platform::kElevationUnavailable,
     "no polkit authentication agent runs in this session to ask for an administrator's password (the elevation "
     "tool said: Error creating textual authentication agent: Error opening current controlling terminal for the "
     "process (`/dev/tty'): No such device or address)"},
    {"NoSystemBus",
     "echo 'Error getting authority: Error initializing authority: Could not connect: No such file or directory' >&2;"
     " exit 127",
     platform::kElevationUnavailable,
     "the polkit service cannot be reached (no system bus, or no polkitd) (the elevation tool said: Error getting "
     "authority: Error initializing authority: Could not connect: No such file or directory)"},
    // A bus without polkitd: a warning first, then the answer.
    {"NoPolkitService",
     "printf '\\n** (pkexec:7): WARNING **: Error enumerating actions: GDBus.Error:ServiceUnknown\\n"
     "Error checking for authorization org.freedesktop.policykit.exec: GDBus.Error:ServiceUnknown\\n' >&2; exit 127",
     platform::kElevationUnavailable,
     "the polkit service cannot be reached (no system bus, or no polkitd) (the elevation tool said: Error checking "
     "for authorization org.freedesktop.policykit.exec: GDBus.Error:ServiceUnknown)"},
    {"NotAuthorised",
     "printf 'Error executing command as another user: Not authorized\\n\\nThis incident has been reported.\\n' >&2;"
     " exit 127",
     platform::kElevationDenied, "an administrator's authorisation was not given"},
    // Neither polkit's answer nor a failure to ask: the tool's words are the cause.
    {"AnotherErrorOfTheTool", "echo 'Refusing to render service to dead parents.' >&2; exit 127",
     platform::kElevationFailed,
     "the elevation tool did not run the program: Refusing to render service to dead parents."},
    {"AllowedButTheProgramEndsAtOnce", "exit 3", platform::kElevationFailed,
     "the program ended with status 3 before it served"},
};

class ElevationToolCaseTest : public ElevationToolTest, public ::testing::WithParamInterface<ToolCase> {};

TEST_P(ElevationToolCaseTest, TheHelperStartEndsWithTheToolsAnswer) {
  const ToolCase& row = GetParam();
  PlaceTool(row.then);
  const platform::ElevationOutcome outcome = platform::GetElevation().StartPrivilegedHelper("/opt/helper", 4242);
  EXPECT_EQ(outcome.status, row.status);
  EXPECT_EQ(outcome.cause, row.cause);
  EXPECT_EQ(ToolCommand(), "/opt/helper --serve --client-pid=4242\n");
}

TEST_P(ElevationToolCaseTest, APrivilegedRunIsStartedAndItsEndIsTheAnswer) {
  const ToolCase& row = GetParam();
  PlaceTool(row.then);
  platform::PrivilegedRun run = platform::GetElevation().RunWithPrivileges("/opt/program", {"--pipename=P"});
  // The tool's start is not an answer: it runs, and its end tells.
  EXPECT_EQ(run.status, platform::kElevationGranted);
  ASSERT_TRUE(run.process.valid());
  ASSERT_TRUE(run.ended);
  const platform::ElevationOutcome outcome = run.ended();
  EXPECT_TRUE(platform::ProcessEnded(run.process.get()));
  EXPECT_EQ(outcome.status, row.status);
  EXPECT_EQ(outcome.cause, row.cause);
  EXPECT_EQ(ToolCommand(), "/opt/program --pipename=P\n");
}

INSTANTIATE_TEST_SUITE_P(Answers, ElevationToolCaseTest, ::testing::ValuesIn(kToolCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ElevationToolTest, AHelperTheToolStartedIsGrantedOnceItServesAndAMissingToolAsksNobody) {
  PlaceTool("echo ready");
  EXPECT_EQ(platform::GetElevation().StartPrivilegedHelper("/opt/helper", 4242).status, platform::kElevationGranted);
  platform::SetElevationToolForTesting(sandbox_.Join("no-such-tool"));
  const platform::ElevationOutcome none = platform::GetElevation().StartPrivilegedHelper("/opt/helper", 4242);
  EXPECT_EQ(none.status, platform::kElevationUnavailable);
  EXPECT_EQ(none.cause, "there is no elevation tool at " + sandbox_.Join("no-such-tool"));
  EXPECT_EQ(platform::GetElevation().RunWithPrivileges("/opt/program", {}).status, platform::kElevationUnavailable);
}

// Through the elevation tool the helper's installed copy runs when it is the same program (so that polkit picks the
// installer's own action for it); otherwise the program given, which installs its copy.
TEST_F(ElevationToolTest, TheToolRunsTheInstalledCopyOfTheHelperOnlyWhenItIsRootsAndTheSameProgram) {
  PlaceTool("echo ready");
  const std::string given = sandbox_.Join("bundle/com.example.helper");
  std::filesystem::create_directories(std::filesystem::path(given).parent_path());
  testsupport::WriteFile(given, "the helper program");
  const std::string installed = platform::HelperInstallFolder() + "/com.example.helper";
  const struct {
    const char* name;
    const char* installedBytes;  // nullptr: no installed copy
    mode_t mode;
    std::string runs;
  } rows[] = {
      {"no installed copy", nullptr, 0755, given},
      {"the same program", "the helper program", 0755, installed},
      {"another program", "an older helper program", 0755, given},
      {"the same program, which others may change", "the helper program", 0757, given},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove(installed);
    if (row.installedBytes != nullptr) {
      std::filesystem::create_directories(platform::HelperInstallFolder());
      testsupport::WriteFile(installed, row.installedBytes);
      chmod(installed.c_str(), row.mode);
    }
    EXPECT_EQ(platform::GetElevation().StartPrivilegedHelper(given, 4242).status, platform::kElevationGranted);
    EXPECT_EQ(ToolCommand(), row.runs + " --serve --client-pid=4242\n");
  }
}

// A root process started for a user serves that user: another user's session active on the seat is not its user.
TEST_F(ElevationTest, ARootProcessStartedForAUserServesThatUserNotTheSeatsActiveSession) {
  constexpr uid_t kCaller = 1;       // daemon
  constexpr uid_t kSeatUser = 65534;  // nobody
  const char* saved = getenv("PKEXEC_UID");
  const std::string restore = saved ? saved : "";
  const struct {
    const char* name;
    std::optional<uid_t> seat;
    const char* caller;  // nullptr: not started for anyone
    std::optional<uid_t> console;
  } rows[] = {
      {"another user's session is active on the seat", kSeatUser, "1", kCaller},
      {"nobody's session is active", std::nullopt, "1", kCaller},
      {"started by nobody in particular", kSeatUser, nullptr, kSeatUser},
      {"started by root for root", kSeatUser, "0", kSeatUser},
  };
  platform::SetConsoleUserServiceForTesting(nullptr);  // the Linux service, not the sandbox's
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    platform::SetActiveSeatUserForTesting(row.seat);
    if (row.caller != nullptr) {
      setenv("PKEXEC_UID", row.caller, 1);
    } else {
      unsetenv("PKEXEC_UID");
    }
    const std::optional<platform::ConsoleUser> user = platform::GetConsoleUser();
    EXPECT_EQ(user ? std::optional<uid_t>(user->uid) : std::nullopt, row.console);
  }
  platform::ResetActiveSeatUserForTesting();
  platform::SetConsoleUserServiceForTesting(&sandbox_.consoleUser());
  if (saved) {
    setenv("PKEXEC_UID", restore.c_str(), 1);
  } else {
    unsetenv("PKEXEC_UID");
  }
}

TEST(ElevationCallerTest, TheCallerIsADecimalUserIdAndItsEntryNamesIt) {
  const char* saved = getenv("PKEXEC_UID");
  const std::string restore = saved ? saved : "";
  const struct {
    const char* value;
    std::optional<uid_t> caller;
  } rows[] = {{"1000", 1000}, {"0", 0}, {"", std::nullopt}, {"10x", std::nullopt}, {"-1", std::nullopt}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value);
    setenv("PKEXEC_UID", row.value, 1);
    EXPECT_EQ(platform::ElevationToolCaller(), row.caller);
  }
  if (saved) {
    setenv("PKEXEC_UID", restore.c_str(), 1);
  } else {
    unsetenv("PKEXEC_UID");
  }
  const std::vector<std::string> environment = platform::PlainRootEnvironment(1000);
  EXPECT_EQ(std::vector<std::string>(environment.begin(), environment.begin() + 5),
            (std::vector<std::string>{"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                                      "HOME=/root", "USER=root", "LOGNAME=root", "SHELL=/bin/sh"}));
  EXPECT_EQ(environment.back(), "PKEXEC_UID=1000");
  EXPECT_EQ(platform::PlainRootEnvironment(std::nullopt).back().rfind("PKEXEC_UID=", 0), std::string::npos);
}

}  // namespace
