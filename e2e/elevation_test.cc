// The elevation faults of the interactive run, under the test display: the elevated copy's start fails when the
// user's consent to elevation is due (the combined welcome defers the start to the welcome page's continue), and
// the elevated copy dies while the run goes on, so that the channel to it is gone when the interactive process
// hands the install over to it, or while it installs. No process may be left running as root for the installer
// either way.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_harness.h"
#include "e2e/interactive_session.h"
#include "testsupport/test_files.h"

namespace {

using e2e::WaitUntil;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The run's waits and this test's own, upper bounds only.
struct Timings : e2e::InteractiveRunTimings {
  std::chrono::milliseconds logLine{60s};      // a line the run is about to log
  std::chrono::milliseconds processGone{30s};  // a killed process leaving the process table
};
constexpr Timings kTimings;

// The combined welcome under en_US: the elevated copy is not started at initialisation but by the welcome page's
// continue, once the page told the user that an administrator's permission follows.
const std::vector<std::string> kDeferredElevation = {"--locale=en_US", "--test=nujm1"};
constexpr char kElevatedCopyArgument[] = "--pipename=";
// The elevated copy logs into the user's log, as root (uid 0).
constexpr char kElevatedCopyStarted[] = "| 0 | Running as: elevated child";
constexpr char kElevationRefused[] = "User cancelled on elevation permission.";
constexpr char kChannelGone[] = "Error Case: In parent process and otherProcessNotActive";
// The root processes whose command line holds `text` in the private root of `program` (a program the test
// started: the helper detaches what it starts, so the mount namespace tells its processes from other runs').
std::vector<pid_t> RootProcessesBeside(const testsupport::PrivateRootProgram& program, const std::string& text) {
  std::error_code error;
  const fs::path ours = fs::read_symlink("/proc/" + std::to_string(program.pid()) + "/ns/mnt", error);
  std::vector<pid_t> beside;
  if (error) return beside;
  for (pid_t pid : e2e::RootProcessesWith(text)) {
    if (fs::read_symlink("/proc/" + std::to_string(pid) + "/ns/mnt", error) == ours && !error) beside.push_back(pid);
  }
  return beside;
}

class ElevationFaultTest : public e2e::InteractiveRunTest {
 protected:
  std::string UserLog() const { return harness_->Path(e2e::Harness::LogFolder(e2e::TheE2EUser().home) + "/ZEPH.log"); }
  // No elevated copy ran, and none runs now, for the helper the test started.
  void ExpectNoRootProcess(const testsupport::PrivateRootProgram& helper) {
    EXPECT_TRUE(WaitUntil([&] { return RootProcessesBeside(helper, kElevatedCopyArgument).empty(); },
                          kTimings.processGone))
        << "an elevated copy still runs";
  }
};

// The helper serves another process and refuses the installer; the elevation tool, when there is one, is dismissed
// (pkexec's status 126). The welcome page's continue cannot start the elevated copy: the page stays, the user
// quits from it, and nothing ran as root.
struct RefusalCase {
  const char* name;
  bool elevationTool;   // a stand-in pkexec that reports the prompt dismissed (else none that can run)
  const char* refusal;  // how the authorisation failed, in the installer's log
};
const RefusalCase kRefusals[] = {
    {"NoElevationTool", false, "Unable to create authorization (-60007)"},
    {"ElevationToolDismissed", true, "Authorization cancelled by user"},
};

void PrintTo(const RefusalCase& row, std::ostream* out) { *out << row.name; }

class RefusedElevationTest : public ElevationFaultTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusedElevationTest, AtTheWelcomePageKeepsThePageAndLeavesNoRootProcess) {
  const RefusalCase& row = GetParam();
  session_->PlaceWalker({"screen main welcome-elevation", "click main welcome-continue", "wait refused",
                         "screen main screen-welcome", "click main welcome-cancel", "click main quit-yes"},
                        kTimings.walkerStep);
  ASSERT_NO_FATAL_FAILURE(session_->StartServices());
  ASSERT_NO_FATAL_FAILURE(session_->AttachImage());
  testsupport::PrivateRootProgram::Options options = session_->UserOptions();
  options.limit = kTimings.run;
  session_->PlaceElevationTool(options, row.elevationTool);
  testsupport::PrivateRootProgram& helper = session_->StartHelperFor(getpid(), kTimings.run);
  testsupport::PrivateRootProgram& installer =
      harness_->Start(e2e::InteractiveSession::InstallerArgv(kDeferredElevation), options);
  ASSERT_TRUE(installer.started());
  session_->Watch(installer);

  ASSERT_TRUE(session_->WaitForWalk("step 2 click main welcome-continue ok", kTimings.run))
      << "no welcome page with the elevation notice";
  EXPECT_TRUE(e2e::WaitForFileText(UserLog(), kElevationRefused, kTimings.logLine)) << "the refusal was not logged";
  session_->GoAhead("refused");
  EXPECT_TRUE(session_->WaitForWalk("done", kTimings.run)) << "the welcome page did not stay, or the quit failed";
  const testsupport::ProgramResult result = installer.Wait();
  KeepRun(result);
  EXPECT_TRUE(result.exited) << "the installer did not end by itself: " << result.error;

  const std::string log = harness_->InstallerLog(e2e::TheE2EUser().home);
  EXPECT_NE(log.find(row.refusal), std::string::npos) << row.refusal;
  EXPECT_EQ(log.find(kChannelGone), std::string::npos) << "the workflow went past the welcome page";
  EXPECT_EQ(log.find(kElevatedCopyStarted), std::string::npos) << "a root process ran";
  ExpectNoRootProcess(helper);
  harness_->ExpectNothingInstalled();
}

INSTANTIATE_TEST_SUITE_P(Faults, RefusedElevationTest, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

// The elevated copy is killed while the run goes on: the interactive process sees the channel end and shows the not
// recoverable error P1 with the detail "OtherProcessInactive" (sent with the quit's analytics event), at the
// hand-over on the main screen when the copy died before it, in the copy's own state when it died while installing;
// closing the error ends the run in the interactive process (its end state releases the installer locks), and no
// root process is left.
struct KillCase {
  const char* name;
  std::vector<std::string> walk;  // "wait killed" where the copy is killed
  const char* faults;             // of the local services ("" for none)
  const char* killAfterWalk;      // the walk's line once the kill is due
  const char* killAfterLog;       // and the user log's line
  bool nothingInstalled;
};
const KillCase kKills[] = {
    {"WhileTheUserSignsInTheHandOverShowsIt",
     {"screen tavo sign-in", "wait killed", "click tavo sign-in", "screen main screen-survey",
      "click main survey-continue", "screen main screen-pii", "click main pii-continue", "screen main dialog-error",
      "text main error-code P1", "click main error-close"},
     "", "step 1 screen tavo sign-in ok", kElevatedCopyStarted, true},
    // The package service is slow: the main page shows the desktop application's progress while the copy installs.
    {"WhileTheMainPageShowsItsProgressTheUsersProcessShowsIt",
     {"screen tavo sign-in", "click tavo sign-in", "screen main screen-survey", "click main survey-continue",
      "screen main screen-pii", "click main pii-continue", "screen main screen-main", "wait killed",
      "screen main dialog-error", "text main error-code P1", "click main error-close"},
     R"({"faults": [{"path": "/packages/Lumera/Lumera.zip", "bytesPerSecond": 4096}]})",
     "step 7 screen main screen-main ok", "Installing latest Morva Lumera", false},
};

void PrintTo(const KillCase& row, std::ostream* out) { *out << row.name; }

class KilledElevationTest : public ElevationFaultTest, public ::testing::WithParamInterface<KillCase> {};

TEST_P(KilledElevationTest, EndsInTheOtherProcessInactiveErrorAndClosingItEndsTheRun) {
  const KillCase& row = GetParam();
  session_->PlaceWalker(row.walk, kTimings.walkerStep);
  ASSERT_NO_FATAL_FAILURE(session_->StartServices(row.faults));
  ASSERT_NO_FATAL_FAILURE(session_->AttachImage());
  testsupport::PrivateRootProgram::Options options = session_->UserOptions();
  options.limit = kTimings.run;
  testsupport::PrivateRootProgram& installer = session_->StartInstallerWithHelper({}, options);
  ASSERT_TRUE(installer.started());
  testsupport::PrivateRootProgram& helper = session_->Helper();

  ASSERT_TRUE(session_->WaitForWalk(row.killAfterWalk, kTimings.run)) << "the walk did not reach " << row.killAfterWalk;
  std::vector<pid_t> elevated;
  ASSERT_TRUE(WaitUntil([&] { return !(elevated = RootProcessesBeside(helper, kElevatedCopyArgument)).empty(); },
                        kTimings.logLine))
      << "no elevated copy runs";
  ASSERT_TRUE(e2e::WaitForFileText(UserLog(), row.killAfterLog, kTimings.logLine)) << row.killAfterLog;
  for (pid_t pid : elevated) EXPECT_EQ(kill(pid, SIGKILL), 0) << pid;
  EXPECT_TRUE(e2e::WaitForFileText(UserLog(), "Error CB_PktID_Terminate", kTimings.logLine))
      << "the interactive process did not see the channel end";
  session_->GoAhead("killed");

  EXPECT_TRUE(session_->WaitForWalk("done", kTimings.run)) << "no error, or closing it did nothing";
  const testsupport::ProgramResult result = installer.Wait();
  KeepRun(result);
  EXPECT_TRUE(result.exited) << "the installer did not end by itself: " << result.error;
  const std::string log = harness_->InstallerLog(e2e::TheE2EUser().home);
  EXPECT_NE(log.find(kChannelGone), std::string::npos) << "the channel's end was not shown";
  EXPECT_NE(log.find(R"("lmi.sub_error_code":"OtherProcessInactive")"), std::string::npos)
      << "no \"OtherProcessInactive\" detail";
  EXPECT_TRUE(e2e::LogHas(log, "WorkflowManager", "Performing operations for state: TERMINATE_BRIX"))
      << "the run did not end in the interactive process";
  ExpectNoRootProcess(helper);
  if (row.nothingInstalled) harness_->ExpectNothingInstalled();
}

INSTANTIATE_TEST_SUITE_P(Faults, KilledElevationTest, ::testing::ValuesIn(kKills),
                         [](const ::testing::TestParamInfo<KillCase>& info) { return info.param.name; });

}  // namespace
