// The interactive run end to end, under the test display: the user attaches the installer's image and starts the
// installer from it against the local services; the view-testing stand-in walks the pages (welcome, sign-in on
// the local identity page, main screen, install) and saves every screen; the elevated copy starts through the
// privileged helper, which the test installs and starts as root for the installer (as an administrator's prompt
// would); the run installs, hands over and its clean-up copy detaches and deletes the image. Then the failures
// the user meets in the window.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "e2e/e2e_harness.h"
#include "e2e/interactive_session.h"

namespace {

using e2e::WaitUntil;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The run's waits and this test's own, upper bounds only.
struct Timings : e2e::InteractiveRunTimings {
  std::chrono::milliseconds cleanUp{60s};        // the clean-up copy's detach and delete after the run
  std::chrono::milliseconds helpersGiveUp{60s};  // the install helpers' wait for a peer that does not come
  std::chrono::seconds estimate{300s};           // a slow download until the window shows the time remaining
};
constexpr Timings kTimings;

constexpr char kVolume[] = "/media/lumera-e2e/Lumera Demo";

class InteractiveTest : public e2e::InteractiveRunTest {
 protected:
  std::string Path(const std::string& inside) const { return harness_->Path(inside); }
  void PlaceWalker(const std::vector<std::string>& steps) {
    session_->PlaceWalker(steps, kTimings.walkerStep);
  }

  // The installer from the image, as the user, with the privileged helper serving it as root.
  testsupport::PrivateRootProgram& StartInstallerWithHelper() {
    testsupport::PrivateRootProgram::Options options = session_->UserOptions();
    options.limit = kTimings.run;
    return session_->StartInstallerWithHelper({}, options);
  }

  // Every screen the walk saved, and that none was refused.
  void ExpectScreensSaved(size_t atLeast) {
    size_t snapshots = 0;
    for (const std::string& line : session_->WalkRecord()) {
      EXPECT_NE(line.rfind("fail", 0), 0u) << line;
      if (line.rfind("snapshot ", 0) == 0) {
        ++snapshots;
        EXPECT_TRUE(fs::is_regular_file(Path(std::string(e2e::InteractiveSession::kWalkOutput) + "/" + line.substr(9))))
            << line;
      }
    }
    EXPECT_GE(snapshots, atLeast);
  }
  // Waits until the program ended (not reaped: Wait collects it) or the walk saved an error dialog; true when it
  // ended without one.
  bool WaitForEndWithoutError(const testsupport::PrivateRootProgram& program, std::chrono::milliseconds limit) {
    bool errorShown = false;
    const auto ended = [&] {
      for (const std::string& line : session_->WalkRecord()) {
        if (line.rfind("snapshot ", 0) == 0 && line.find("dialog-error") != std::string::npos) errorShown = true;
      }
      return errorShown || program.Ended();
    };
    return WaitUntil(ended, limit) && !errorShown;
  }
  // No named pipe and no temporary copy (a GUID folder) in /tmp.
  bool NothingLeftInTmp() const {
    std::error_code ignored;
    for (const auto& file : fs::directory_iterator(Path("/tmp"), ignored)) {
      struct stat status {};
      if (lstat(file.path().c_str(), &status) != 0) continue;
      const std::string name = file.path().filename().string();
      if (S_ISFIFO(status.st_mode) || (S_ISDIR(status.st_mode) && name.size() == 36 && name[8] == '-')) return false;
    }
    return true;
  }
};

// The pages up to the main screen, where the install begins.
const std::vector<std::string> kToTheMainScreen = {
    "screen tavo sign-in",         "click tavo sign-in",        "screen main screen-survey",
    "click main survey-continue",  "screen main screen-pii",    "click main pii-continue",
    "screen main screen-main",
};

TEST_F(InteractiveTest, FromTheImageThroughSignInToTheInstallHandOverAndCleanUp) {
  PlaceWalker(kToTheMainScreen);
  ASSERT_NO_FATAL_FAILURE(session_->StartServices());
  ASSERT_NO_FATAL_FAILURE(session_->AttachImage());
  testsupport::PrivateRootProgram& installer = StartInstallerWithHelper();
  ASSERT_TRUE(session_->WaitForWalk("done", kTimings.run)) << "the walk stopped";
  ASSERT_TRUE(WaitForEndWithoutError(installer, kTimings.run)) << "the run showed an error";
  const testsupport::ProgramResult result = installer.Wait();
  KeepRun(result);
  EXPECT_EQ(result.exitCode, 0) << result.err << result.error;
  // Its standard output: the one closing line, no download progress.
  EXPECT_EQ(result.out, "Installation successful. Lumera Demo is installed.\n");
  // Every screen the user passed was saved: the spinner, the sign-in page, survey, notice, main, launching.
  ExpectScreensSaved(6);

  // The clean-up copy detaches the image and deletes it once the installer has ended, and then removes
  // itself.
  EXPECT_TRUE(WaitUntil([&] { return !fs::exists(Path(std::string(kVolume) + "/Install.app")); }, kTimings.cleanUp))
      << "the image was not detached";
  EXPECT_TRUE(WaitUntil([&] { return !fs::exists(Path(e2e::InteractiveSession::UserImage())); }, kTimings.cleanUp))
      << "the image was not deleted";
  // The install helpers end once nobody comes to the pipes they were last told to wait at, removing them.
  EXPECT_TRUE(WaitUntil([&] { return NothingLeftInTmp(); }, kTimings.helpersGiveUp)) << "/tmp is not clean";

  // The product install in the user's process reached root through the first install helper, which ended once
  // the apps panel was served.
  e2e::Expected expected;
  expected.asE2EUser = true;
  expected.preferences = true;
  expected.product = true;
  expected.mlmcVersion = "9.1.0";
  harness_->ExpectInstalled(expected);
}

// A slow package service: the desktop application's archive comes at a pace that makes its download outlast the
// estimate's quiet minute, and the window shows the minutes remaining in place of "Estimating time remaining…".
// Then the pace goes and the run completes.
TEST_F(InteractiveTest, ASlowDownloadShowsTheMinutesRemaining) {
  std::vector<std::string> steps = kToTheMainScreen;
  steps.push_back("text main main-time minutes remaining");
  session_->PlaceWalker(steps, kTimings.estimate);
  ASSERT_NO_FATAL_FAILURE(session_->StartServices(
      R"({"faults": [{"path": "/packages/Lumera/Lumera.zip", "bytesPerSecond": 16384}]})"));
  ASSERT_NO_FATAL_FAILURE(session_->AttachImage());
  testsupport::PrivateRootProgram& installer = StartInstallerWithHelper();
  EXPECT_TRUE(session_->WaitForWalk("done", kTimings.run)) << "no time remaining was shown";
  session_->SetFaults("{}");
  EXPECT_TRUE(WaitForEndWithoutError(installer, kTimings.run)) << "the run showed an error";
  const testsupport::ProgramResult result = installer.Wait();
  KeepRun(result);
  EXPECT_EQ(result.exitCode, 0) << result.err << result.error;
}

// The package service fails as the faults say: the user sees the error with its code and Retry; once the service
// answers again, Retry completes the install. The engine's waits are shortened for the run, so that a stalled
// answer is given up within seconds.
class PackageServiceFailureTest : public InteractiveTest {
 protected:
  void ExpectErrorThenRetryCompletes(const std::string& faults) {
    std::vector<std::string> steps = kToTheMainScreen;
    steps.insert(steps.end(), {"screen main dialog-error", "text main error-code P2", "screen main error-retry",
                               "wait go-ahead", "click main error-retry", "screen main screen-launching"});
    PlaceWalker(steps);
    session_->PlaceDownloadTimings(kShortDownloadTimings);
    ASSERT_NO_FATAL_FAILURE(session_->StartServices(faults));
    ASSERT_NO_FATAL_FAILURE(session_->AttachImage());
    testsupport::PrivateRootProgram& installer = StartInstallerWithHelper();
    ASSERT_TRUE(session_->WaitForWalk("step 10 screen main error-retry ok", kTimings.run))
        << "no error with its code and Retry";

    // The service answers again; the user retries.
    session_->SetFaults("{}");
    session_->GoAhead("go-ahead");
    ASSERT_TRUE(session_->WaitForWalk("done", kTimings.run)) << "the retried install did not complete";
    const testsupport::ProgramResult result = installer.Wait();
    KeepRun(result);
    EXPECT_EQ(result.exitCode, 0) << result.err << result.error;
    e2e::Expected expected;
    expected.asE2EUser = true;
    expected.mlmcVersion = "9.1.0";
    EXPECT_TRUE(WaitUntil([&] { return NothingLeftInTmp(); }, kTimings.helpersGiveUp)) << "/tmp is not clean";
    harness_->ExpectInstalled(expected);
  }

  // A head or a body that does not come within 2 s times out, and the second such time-out ends the download;
  // back-off waits are a second plus their spread.
  static constexpr char kShortDownloadTimings[] =
      "<downloadTimings><pumpSlice>200</pumpSlice><singleStreamStall>2000</singleStreamStall>"
      "<intermittentRetryLimit>2</intermittentRetryLimit><backoffFirst>1</backoffFirst>"
      "<backoffLater>1</backoffLater></downloadTimings>";
};

TEST_F(PackageServiceFailureTest, A503ShowsTheErrorWithItsCodeAndRetryCompletesOnceItIsCleared) {
  ExpectErrorThenRetryCompletes(R"({"faults": [{"endpoint": "applications", "status": 503}]})");
}

TEST_F(PackageServiceFailureTest, AStalledAnswerShowsTheErrorWithItsCodeAndRetryCompletesOnceItIsCleared) {
  ExpectErrorThenRetryCompletes(R"({"faults": [{"endpoint": "applications", "stallMs": 600000}]})");
}

// The identity service is down: the network check fails before sign-in with "MLMInstallNetworkUnavailable"
// (P206), and nothing is installed. The user closes the alert and quits: the run ends with the quit's code, and its
// one closing line names the error it ended on.
TEST_F(InteractiveTest, AnIdentityServiceThatIsDownShowsTheNetworkError) {
  PlaceWalker({"screen main dialog-error", "text main error-code P206", "click main error-close",
               "screen main dialog-quit", "click main quit-yes"});
  ASSERT_NO_FATAL_FAILURE(session_->StartServices(R"({"faults": [{"endpoint": "identity", "status": 503}]})"));
  ASSERT_NO_FATAL_FAILURE(session_->AttachImage());
  testsupport::PrivateRootProgram& installer = StartInstallerWithHelper();
  EXPECT_TRUE(session_->WaitForWalk("done", kTimings.run)) << "no network error";
  const testsupport::ProgramResult result = installer.Wait();
  KeepRun(result);
  EXPECT_EQ(result.exitCode, 215) << result.err << result.error;
  EXPECT_EQ(result.out, "Installation failed with error code: P206\n");
  harness_->ExpectNothingInstalled();
}

// The helper refuses the installer (it serves another process) and there is no elevation tool: the elevated copy
// cannot start, the window says what to install (P1), closing it ends the run with a failure status, and no
// process ran as root for it.
TEST_F(InteractiveTest, AHelperThatRefusesTheInstallerEndsTheRunWithoutARootProcess) {
  PlaceWalker({"screen main dialog-error", "text main error-code P1", "click main error-close"});
  ASSERT_NO_FATAL_FAILURE(session_->StartServices());
  ASSERT_NO_FATAL_FAILURE(session_->AttachImage());
  testsupport::PrivateRootProgram::Options options = session_->UserOptions();
  options.limit = kTimings.run;
  session_->PlaceElevationTool(options, false);
  session_->StartHelperFor(getpid(), kTimings.run);
  testsupport::PrivateRootProgram& installer = harness_->Start(e2e::InteractiveSession::InstallerArgv({}), options);
  ASSERT_TRUE(installer.started());
  session_->Watch(installer);
  EXPECT_TRUE(session_->WaitForWalk("done", kTimings.run)) << "no error, or closing it did nothing";
  const testsupport::ProgramResult result = installer.Wait();
  KeepRun(result);
  EXPECT_TRUE(result.exited) << result.error;
  EXPECT_NE(result.exitCode, 0) << result.err;
  const std::string log = harness_->InstallerLog(e2e::TheE2EUser().home);
  EXPECT_NE(log.find("Unable to create authorization (-60007)"), std::string::npos);
  EXPECT_EQ(log.find("Running as: elevated child"), std::string::npos) << "a root process ran";
  harness_->ExpectNothingInstalled();
}

}  // namespace
