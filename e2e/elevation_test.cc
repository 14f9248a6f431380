// The elevation faults of the interactive run, under the test display: the elevated copy's start fails when the
// user's consent to elevation is due (the combined welcome defers the start to the welcome page's continue), and
// the elevated copy dies while the run goes on, so that the channel to it is gone when the interactive process
// hands the install over to it, or while it installs. No process may be left running as root for the installer
// either way. Then the machine's real pkexec and polkitd on a system bus of the run's own: polkit grants or refuses
// the installer's own action, and an elevation tool that cannot ask anybody is told on the page.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_harness.h"
#include "e2e/interactive_session.h"
#include "e2e/polkit_authority.h"
#include "testsupport/test_files.h"

namespace {

using e2e::WaitUntil;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The run's waits and this test's own, upper bounds only.
struct Timings : e2e::InteractiveRunTimings {
  std::chrono::milliseconds logLine{60s};      // a line the run is about to log
  std::chrono::milliseconds processGone{30s};  // a killed process leaving the process table
  std::chrono::milliseconds helpersGiveUp{60s};  // the clean-up, and the install helpers' wait for a peer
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

// The real pkexec asks the run's own polkitd, through the installer's own action, which the helper installed with
// itself when it was blessed (as root, as an administrator would have). polkit's rule answers for the E2E user:
// yes, and pkexec starts the installed helper without a prompt and the run installs; no, and the window shows
// that installing needs an administrator (P24), logged as the refused elevation, and closing it ends the run
// with a failure status and nothing installed.
using Answer = e2e::PolkitAuthority::Answer;
using Parts = e2e::PolkitAuthority::Parts;

const std::vector<std::string> kToTheMainScreen = {
    "screen tavo sign-in",        "click tavo sign-in",     "screen main screen-survey",
    "click main survey-continue", "screen main screen-pii", "click main pii-continue",
    "screen main screen-main",
};

class RealElevationToolTest : public ElevationFaultTest {
 protected:
  void SetUp() override {
    ElevationFaultTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string reason = e2e::PolkitAuthority::SkipReason();
    if (!reason.empty()) MAIN_JOB_SKIP() << reason;
  }
  void TearDown() override {
    authority_.reset();
    ElevationFaultTest::TearDown();
  }
  // The run's authority with `answer`, its services and the image attached; the helper blessed when asked.
  void Prepare(Answer answer, Parts parts, bool blessed, const std::vector<std::string>& walk) {
    authority_ = std::make_unique<e2e::PolkitAuthority>(*harness_, answer);
    session_->PlaceWalker(walk, kTimings.walkerStep);
    ASSERT_NO_FATAL_FAILURE(session_->StartServices());
    ASSERT_NO_FATAL_FAILURE(session_->AttachImage());
    if (blessed) {
      testsupport::PrivateRootProgram::Options root = harness_->RootOptions();
      authority_->Meet(root);
      testsupport::PrivateRootProgram& bless =
          harness_->Start({e2e::InteractiveSession::InstallerArgv({})[0], "--mode=blessHelper"}, root);
      const pid_t group = bless.pid();
      const testsupport::ProgramResult blessed = bless.Wait();
      harness_->KeepRun(blessed, "bless", harness_->RootHome());
      ASSERT_EQ(blessed.exitCode, 0) << "the helper was not blessed: " << blessed.err << blessed.error;
      // The helper it started ends with it; until then its socket is not the next helper's.
      EXPECT_TRUE(WaitUntil([&] { return kill(-group, 0) != 0 && errno == ESRCH; }, kTimings.processGone))
          << "the blessing's helper still runs";
    }
    ASSERT_NO_FATAL_FAILURE(authority_->Start(parts));
  }
  // The installer from the image as the E2E user, in a session of its own (no terminal pkexec could ask on).
  testsupport::PrivateRootProgram& StartInstaller() {
    testsupport::PrivateRootProgram::Options options = session_->UserOptions();
    options.limit = kTimings.run;
    options.ownSession = true;
    authority_->Meet(options);
    testsupport::PrivateRootProgram& installer = harness_->Start(e2e::InteractiveSession::InstallerArgv({}), options);
    session_->Watch(installer);
    return installer;
  }
  // No named pipe and no temporary copy (a GUID folder) in /tmp.
  bool NothingLeftInTmp() const {
    std::error_code ignored;
    for (const auto& file : fs::directory_iterator(harness_->Path("/tmp"), ignored)) {
      struct stat status {};
      if (lstat(file.path().c_str(), &status) != 0) continue;
      const std::string name = file.path().filename().string();
      if (S_ISFIFO(status.st_mode) || (S_ISDIR(status.st_mode) && name.size() == 36 && name[8] == '-')) return false;
    }
    return true;
  }
  // The walk saved the error dialog's screen.
  bool ErrorScreenSaved() const {
    for (const std::string& line : session_->WalkRecord()) {
      if (line.rfind("snapshot ", 0) != 0 || line.find("dialog-error") == std::string::npos) continue;
      const std::string screen = std::string(e2e::InteractiveSession::kWalkOutput) + "/" + line.substr(9);
      if (fs::is_regular_file(harness_->Path(screen))) {
        return true;
      }
    }
    return false;
  }

  std::unique_ptr<e2e::PolkitAuthority> authority_;
};

TEST_F(RealElevationToolTest, PolkitGrantingTheInstallersActionStartsTheInstalledHelperAndTheRunInstalls) {
  ASSERT_NO_FATAL_FAILURE(Prepare(Answer::kYes, Parts::kBusAndPolkitd, true, kToTheMainScreen));
  testsupport::PrivateRootProgram& installer = StartInstaller();
  ASSERT_TRUE(installer.started());
  EXPECT_TRUE(session_->WaitForWalk("done", kTimings.run)) << "the walk stopped";
  const testsupport::ProgramResult result = installer.Wait();
  KeepRun(result);
  EXPECT_EQ(result.exitCode, 0) << result.err << result.error;
  const std::string log = harness_->InstallerLog(e2e::TheE2EUser().home);
  EXPECT_TRUE(e2e::LogHas(log, "HelperToolCommunicator", "Inside getAuthorizationRef. Return Status: 0"));
  EXPECT_NE(log.find(kElevatedCopyStarted), std::string::npos) << "no elevated copy ran";
  // The clean-up copy detaches the image once the installer has ended; the install helpers end once nobody comes
  // to their pipes, removing them.
  EXPECT_TRUE(WaitUntil([&] { return !fs::exists(harness_->Path(e2e::InteractiveSession::UserImage())); },
                        kTimings.helpersGiveUp))
      << "the image was not deleted";
  EXPECT_TRUE(WaitUntil([&] { return NothingLeftInTmp(); }, kTimings.helpersGiveUp)) << "/tmp is not clean";
  e2e::Expected expected;
  expected.asE2EUser = true;
  expected.preferences = true;
  expected.product = true;
  expected.mlmcVersion = "9.1.0";
  harness_->ExpectInstalled(expected);
}

TEST_F(RealElevationToolTest, PolkitRefusingTheInstallersActionShowsThatAnAdministratorIsNeeded) {
  ASSERT_NO_FATAL_FAILURE(Prepare(Answer::kNo, Parts::kBusAndPolkitd, true,
                                  {"screen main dialog-error", "text main error-code P24", "click main error-close"}));
  testsupport::PrivateRootProgram& installer = StartInstaller();
  ASSERT_TRUE(installer.started());
  EXPECT_TRUE(session_->WaitForWalk("done", kTimings.run)) << "no error P24, or closing it did nothing";
  const testsupport::ProgramResult result = installer.Wait();
  KeepRun(result);
  EXPECT_TRUE(result.exited) << "the installer did not end by itself: " << result.error;
  EXPECT_NE(result.exitCode, 0) << "a refused elevation ended as a success";
  EXPECT_TRUE(ErrorScreenSaved());
  const std::string log = harness_->InstallerLog(e2e::TheE2EUser().home);
  EXPECT_NE(log.find("Unable to create authorization (-60005)"), std::string::npos);
  EXPECT_NE(log.find("User cancelled on the elevation prompt."), std::string::npos);
  EXPECT_EQ(log.find(kElevatedCopyStarted), std::string::npos) << "a root process ran";
  harness_->ExpectNothingInstalled();
}

// The real pkexec cannot ask anybody: no system bus, a bus without polkit's service, or polkitd with nobody to ask
// for the password (no authentication agent, no terminal). The window opens and its error says that an
// administrator's authorisation could not be asked for and what to install; closing it ends the run with a
// failure status; the log names the cause and never a cancel (no prompt was shown).
struct CannotAskCase {
  const char* name;
  Parts parts;
  bool blessed;        // the installer's own action installed (else pkexec's general one)
  const char* cause;   // the cause the log names
};
const CannotAskCase kCannotAsk[] = {
    {"NoSystemBus", Parts::kNone, false, "the polkit service cannot be reached"},
    {"NoPolkitService", Parts::kBus, false, "the polkit service cannot be reached"},
    {"NoAuthenticationAgent", Parts::kBusAndPolkitd, true, "no polkit authentication agent runs in this session"},
};

void PrintTo(const CannotAskCase& row, std::ostream* out) { *out << row.name; }

class CannotAskTest : public RealElevationToolTest, public ::testing::WithParamInterface<CannotAskCase> {};

TEST_P(CannotAskTest, TheWindowSaysWhatToInstallAndTheRunFails) {
  const CannotAskCase& row = GetParam();
  ASSERT_NO_FATAL_FAILURE(Prepare(Answer::kNoRule, row.parts, row.blessed,
                                  {"screen main dialog-error", "text main error-code P1",
                                   "text main error-text polkit authentication agent", "click main error-close"}));
  testsupport::PrivateRootProgram& installer = StartInstaller();
  ASSERT_TRUE(installer.started());
  EXPECT_TRUE(session_->WaitForWalk("done", kTimings.run)) << "no window with the error, or closing it did nothing";
  const testsupport::ProgramResult result = installer.Wait();
  KeepRun(result);
  EXPECT_TRUE(result.exited) << "the installer did not end by itself: " << result.error;
  EXPECT_NE(result.exitCode, 0) << "an elevation nobody could ask for ended as a success";
  EXPECT_TRUE(ErrorScreenSaved()) << "the error's screen was not saved";
  const std::string log = harness_->InstallerLog(e2e::TheE2EUser().home);
  EXPECT_NE(log.find(std::string("An administrator's authorisation could not be asked for: ") + row.cause),
            std::string::npos)
      << row.cause;
  EXPECT_EQ(log.find("User cancelled"), std::string::npos) << "a cancel was logged, though no prompt was shown";
  EXPECT_NE(result.err.find("polkit authentication agent"), std::string::npos) << "standard error says nothing";
  EXPECT_EQ(log.find(kElevatedCopyStarted), std::string::npos) << "a root process ran";
  harness_->ExpectNothingInstalled();
}

INSTANTIATE_TEST_SUITE_P(RealPkexec, CannotAskTest, ::testing::ValuesIn(kCannotAsk),
                         [](const ::testing::TestParamInfo<CannotAskCase>& info) { return info.param.name; });

}  // namespace
