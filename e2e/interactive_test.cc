// The interactive run end to end, under the test display: the user attaches the installer's image and starts the
// installer from it against the local services; the view-testing stand-in walks the pages (welcome, sign-in on
// the local identity page, main screen, install) and saves every screen; the elevated copy starts through the
// privileged helper, which the test installs and starts as root for the installer (as an administrator's prompt
// would); the run installs, hands over and its clean-up copy detaches and deletes the image. Then the rows of the
// fault table that the user meets in the window.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_harness.h"
#include "platform/http_transport.h"
#include "testsupport/test_files.h"

extern char** environ;

namespace {

using e2e::WaitUntil;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Upper bounds only: each wait ends as soon as what it waits for happened.
struct Timings {
  std::chrono::milliseconds servicesListening{20s};
  std::chrono::milliseconds portTaken{300s};   // the LOCAL port held by another run
  std::chrono::milliseconds run{420s};        // the whole interactive run
  std::chrono::milliseconds walkerStep{60s};  // one step of the page walk
  std::chrono::milliseconds cleanUp{60s};     // the clean-up copy's detach and delete after the run
  std::chrono::milliseconds helpersGiveUp{60s};  // the install helpers' wait for a peer that does not come
};
constexpr Timings kTimings;

constexpr char kVolume[] = "/media/lumera-e2e/Lumera Demo";
constexpr char kImageName[] = "Lumera Demo.dmg";
constexpr char kDiskImageTool[] = "/opt/test-tools/diskimage";
constexpr char kWalkerFolder[] = "/var/lib/Morva";
constexpr char kWalkOutput[] = "/tmp/e2e-walk";
constexpr char kHelperName[] = "com.morva.mlm.installer.v2";
constexpr char kServicesLog[] = "services.log";

// local-services as a child of the test, on the LOCAL row's port with the build's certificate and payload.
class LocalServicesProgram {
 public:
  LocalServicesProgram(const std::string& log, const std::string& faultsFile) {
    std::vector<std::string> all = {LOCAL_SERVICES_PATH, "--tls-cert", E2E_LOCAL_SERVER_CERT, "--tls-key",
                                    E2E_LOCAL_SERVER_KEY, "--payload", E2E_PAYLOAD_DIR, "--log", log};
    if (!faultsFile.empty()) {
      all.push_back("--faults");
      all.push_back(faultsFile);
    }
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<char*> argv;
    for (std::string& argument : all) argv.push_back(argument.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, all[0].c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    out_ = out[0];
  }
  ~LocalServicesProgram() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }
  LocalServicesProgram(const LocalServicesProgram&) = delete;
  LocalServicesProgram& operator=(const LocalServicesProgram&) = delete;

  // The base URL it prints once it listens; "" when it did not within the limit.
  std::string BaseUrl(std::chrono::milliseconds limit) { return e2e::FirstLine(out_, limit); }


 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

bool Contains(const std::vector<std::string>& lines, const std::string& wanted) {
  for (const std::string& line : lines) {
    if (line == wanted) return true;
  }
  return false;
}

class InteractiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string reason = e2e::SkipReason();
    if (!reason.empty()) GTEST_SKIP() << reason;
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "the interactive run needs a display (xvfb-run)";
    harness_ = std::make_unique<e2e::Harness>();
    platform::SetHttpTestCaFileForTesting(E2E_LOCAL_CA_CERT);
    const e2e::E2EUser& user = e2e::TheE2EUser();
    harness_->PlaceFile(DISKIMAGE_TOOL_PATH, kDiskImageTool);
    // Folders of the user's: its runtime folder (as the session manager makes it), where its images attach, the
    // walk's output, its downloads.
    for (const std::string& folder : {RuntimeFolder(), std::string("/media/lumera-e2e"), std::string(kWalkOutput),
                                      user.home + "/Downloads"}) {
      fs::create_directories(Path(folder));
      ASSERT_EQ(chown(Path(folder).c_str(), user.uid, user.gid), 0) << folder;
      ASSERT_EQ(chmod(Path(folder).c_str(), 0700), 0) << folder;
    }
    fs::permissions(Path("/media"), fs::perms(0755));
    // The display's authority, readable by the user.
    if (const char* authority = std::getenv("XAUTHORITY"); authority != nullptr && fs::exists(authority)) {
      xauthority_ = RuntimeFolder() + "/Xauthority";
      fs::copy_file(authority, Path(xauthority_));
      ASSERT_EQ(chown(Path(xauthority_).c_str(), user.uid, user.gid), 0);
    }
  }
  void TearDown() override {
    if (!harness_) return;
    // The screens the walk saved and its record, the services' log.
    std::error_code ignored;
    for (const auto& file : fs::directory_iterator(Path(kWalkOutput), ignored)) {
      harness_->KeepFile(file.path().string(), file.path().filename().string());
    }
    harness_->KeepFile(Path("/tmp/" + std::string(kServicesLog)), kServicesLog);
    const std::string userLogs = e2e::Harness::LogFolder(e2e::TheE2EUser().home);
    harness_->KeepFile(Path(userLogs + "/ZEPH.log"), "installer.ZEPH.log");
    harness_->KeepFile(Path(userLogs + "/MorvaDownload/DLM.log"), "installer.DLM.log");
    const std::string rootLogs = e2e::Harness::LogFolder(harness_->RootHome());
    harness_->KeepFile(Path(rootLogs + "/ZEPH.log"), "elevated.ZEPH.log");
    harness_->KeepFile(Path(rootLogs + "/MorvaDownload/DLM.log"), "elevated.DLM.log");
    // What the run left in /tmp, with owners (named pipes and temporary copies are a fault after success).
    std::string left;
    for (const auto& file : fs::directory_iterator(Path("/tmp"), ignored)) {
      struct stat status {};
      if (lstat(file.path().c_str(), &status) != 0) continue;
      left += std::to_string(status.st_uid) + " " + (S_ISFIFO(status.st_mode) ? "fifo " : "") +
              file.path().filename().string() + "\n";
      if (S_ISDIR(status.st_mode)) {
        for (const auto& inner : fs::directory_iterator(file.path(), ignored)) {
          left += "  " + inner.path().filename().string() + "\n";
        }
      }
    }
    harness_->KeepText(left, "tmp-listing.txt");
    for (const auto& file : fs::recursive_directory_iterator(Path("/var/lib/Morva"), ignored)) {
      if (file.path().extension() == ".record") harness_->KeepFile(file.path().string(), file.path().filename().string());
    }
    services_.reset();
    platform::SetHttpTestCaFileForTesting("");
    harness_.reset();
  }

  std::string Path(const std::string& inside) const { return harness_->Path(inside); }
  static std::string RuntimeFolder() { return "/run/user/" + std::to_string(e2e::TheE2EUser().uid); }
  testsupport::PrivateRootProgram::Options UserOptions() const {
    testsupport::PrivateRootProgram::Options options = harness_->UserOptions();
    options.environment["XDG_RUNTIME_DIR"] = RuntimeFolder();
    if (!xauthority_.empty()) options.environment["XAUTHORITY"] = xauthority_;
    return options;
  }
  std::string UserImage() const { return e2e::TheE2EUser().home + "/Downloads/" + kImageName; }

  // The walker with its scenario, root's and root-only as the installer wants it.
  void PlaceWalker(const std::vector<std::string>& steps) {
    harness_->PlaceFile(VIEW_TESTER_PATH, std::string(kWalkerFolder) + "/HTMLViewTester.so");
    std::string scenario = std::string("output ") + kWalkOutput + "\ntimeout " +
                           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kTimings.walkerStep).count()) +
                           "\n";
    for (const std::string& step : steps) scenario += step + "\n";
    testsupport::WriteFile(Path(std::string(kWalkerFolder) + "/HTMLViewTester.scenario"), scenario);
    fs::permissions(Path(kWalkerFolder), fs::perms(0755));
  }

  // The local services, with the faults of `document` in force from the start ("" for none).
  void StartServices(const std::string& document = "") {
    std::string faults;
    if (!document.empty()) {
      faults = Path("/tmp/faults.json");
      testsupport::WriteFile(faults, document);
    }
    // The LOCAL port may be held a while by another run on this machine (outside this test run's lock).
    const bool started = WaitUntil(
        [&] {
          services_ = std::make_unique<LocalServicesProgram>(Path("/tmp/" + std::string(kServicesLog)), faults);
          baseUrl_ = services_->BaseUrl(kTimings.servicesListening);
          return !baseUrl_.empty();
        },
        kTimings.portTaken);
    ASSERT_TRUE(started) << "local-services did not start";
  }
  // Puts other faults in force while the run goes on ("{}" clears them).
  void SetFaults(const std::string& document) {
    platform::HttpTransferRequest request;
    request.url = baseUrl_ + "/__faults";
    request.method = "POST";
    request.headers = {{"Content-Type", "application/json"}};
    request.sendBody = true;
    request.body = document;
    request.timeout = 10s;
    EXPECT_EQ(platform::GetHttpTransport().Transfer(request).httpStatus, 200);
  }

  // The user's copy of the installer's image, attached as the user at the volume.
  void AttachImageAsUser() {
    const e2e::E2EUser& user = e2e::TheE2EUser();
    fs::copy_file(E2E_INSTALLER_IMAGE, Path(UserImage()));
    ASSERT_EQ(chown(Path(UserImage()).c_str(), user.uid, user.gid), 0);
    const testsupport::ProgramResult attach = harness_->Run(
        {kDiskImageTool, "attach", UserImage(), "-nobrowse", "-readonly", "-mountpoint", kVolume}, UserOptions());
    ASSERT_EQ(attach.exitCode, 0) << attach.out << attach.err << attach.error;
  }

  // The installer from the image, as the user; then the privileged helper, as root, for that process.
  testsupport::PrivateRootProgram& StartInstallerWithHelper() {
    testsupport::PrivateRootProgram::Options options = UserOptions();
    options.limit = kTimings.run;
    testsupport::PrivateRootProgram& installer = harness_->Start(
        {std::string(kVolume) + "/Install.app/Contents/MacOS/Install", "--environment=LOCAL"}, options);
    EXPECT_TRUE(installer.started());
    StartHelperFor(installer.pid());
    return installer;
  }
  void StartHelperFor(pid_t client) {
    const std::string helper = std::string("/usr/local/libexec/") + kHelperName;
    harness_->PlaceFile(std::string(INSTALLER_BUNDLE_DIR) + "/Contents/Resources/" + kHelperName, helper);
    testsupport::PrivateRootProgram::Options options = harness_->RootOptions();
    options.limit = kTimings.run;
    // Started for the user's process as pkexec would start it: the caller is the E2E user.
    options.environment["PKEXEC_UID"] = std::to_string(e2e::TheE2EUser().uid);
    helper_ = &harness_->Start({helper, "--serve", "--client-pid=" + std::to_string(client)}, options);
    EXPECT_TRUE(helper_->started());
  }

  std::vector<std::string> WalkRecord() const {
    const std::string record = Path(std::string(kWalkOutput) + "/HTMLViewTester.record");
    return fs::exists(record) ? Lines(testsupport::ReadFile(record)) : std::vector<std::string>{};
  }
  // Waits until the walk recorded `line` (or failed, or the run ended).
  bool WaitForWalk(const std::string& line, std::chrono::milliseconds limit) {
    return WaitUntil(
        [&] {
          const std::vector<std::string> record = WalkRecord();
          for (const std::string& seen : record) {
            if (seen == line || seen.rfind("fail step", 0) == 0) return true;
          }
          return false;
        },
        limit) &&
           Contains(WalkRecord(), line);
  }
  // Every screen the walk saved, and that none was refused.
  void ExpectScreensSaved(size_t atLeast) {
    const std::vector<std::string> record = WalkRecord();
    size_t snapshots = 0;
    for (const std::string& line : record) {
      EXPECT_NE(line.rfind("fail", 0), 0u) << line;
      if (line.rfind("snapshot ", 0) == 0) {
        ++snapshots;
        EXPECT_TRUE(fs::is_regular_file(Path(std::string(kWalkOutput) + "/" + line.substr(9)))) << line;
      }
    }
    EXPECT_GE(snapshots, atLeast);
  }
  // Waits until the program ended (not reaped: Wait collects it) or the walk saved an error dialog; true when it
  // ended without one.
  bool WaitForEndWithoutError(const testsupport::PrivateRootProgram& program, std::chrono::milliseconds limit) {
    bool errorShown = false;
    const auto ended = [&] {
      for (const std::string& line : WalkRecord()) {
        if (line.rfind("snapshot ", 0) == 0 && line.find("dialog-error") != std::string::npos) errorShown = true;
      }
      siginfo_t info{};
      return errorShown ||
             (waitid(P_PID, program.pid(), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == program.pid());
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
  void KeepRun(const testsupport::ProgramResult& result) {
    harness_->KeepRun(result, "installer", e2e::TheE2EUser().home);
  }

  std::unique_ptr<e2e::Harness> harness_;
  std::unique_ptr<LocalServicesProgram> services_;
  std::string baseUrl_;
  std::string xauthority_;  // as the programs meet it; "" when the display needs none
  testsupport::PrivateRootProgram* helper_ = nullptr;
};

// The pages up to the main screen, where the install begins.
const std::vector<std::string> kToTheMainScreen = {
    "screen tavo sign-in",         "click tavo sign-in",        "screen main screen-survey",
    "click main survey-continue",  "screen main screen-pii",    "click main pii-continue",
    "screen main screen-main",
};

TEST_F(InteractiveTest, FromTheImageThroughSignInToTheInstallHandOverAndCleanUp) {
  PlaceWalker(kToTheMainScreen);
  ASSERT_NO_FATAL_FAILURE(StartServices());
  ASSERT_NO_FATAL_FAILURE(AttachImageAsUser());
  testsupport::PrivateRootProgram& installer = StartInstallerWithHelper();
  ASSERT_TRUE(WaitForWalk("done", kTimings.run)) << "the walk stopped";
  ASSERT_TRUE(WaitForEndWithoutError(installer, kTimings.run)) << "the run showed an error";
  const testsupport::ProgramResult result = installer.Wait();
  KeepRun(result);
  EXPECT_EQ(result.exitCode, 0) << result.err << result.error;
  // Every screen the user passed was saved: the spinner, the sign-in page, survey, notice, main, launching.
  ExpectScreensSaved(6);

  // The clean-up copy detaches the image and deletes it once the installer has ended, and then removes
  // itself.
  EXPECT_TRUE(WaitUntil([&] { return !fs::exists(Path(std::string(kVolume) + "/Install.app")); }, kTimings.cleanUp))
      << "the image was not detached";
  EXPECT_TRUE(WaitUntil([&] { return !fs::exists(Path(UserImage())); }, kTimings.cleanUp))
      << "the image was not deleted";
  // The install helpers end once nobody comes to the pipes they were last told to wait at, removing them.
  EXPECT_TRUE(WaitUntil([&] { return NothingLeftInTmp(); }, kTimings.helpersGiveUp)) << "/tmp is not clean";

  e2e::Expected expected;
  expected.asE2EUser = true;
  expected.preferences = true;
  expected.mlmcVersion = "9.1.0";
  harness_->ExpectInstalled(expected);
}

// The package service fails: the user sees the error with its code and Retry; once the service answers again,
// Retry completes the install.
TEST_F(InteractiveTest, APackageServiceFailureShowsTheErrorWithItsCodeAndRetryCompletesOnceItIsCleared) {
  std::vector<std::string> steps = kToTheMainScreen;
  steps.insert(steps.end(), {"screen main dialog-error", "text main error-code P2", "screen main error-retry",
                             "wait go-ahead", "click main error-retry", "screen main screen-launching"});
  PlaceWalker(steps);
  ASSERT_NO_FATAL_FAILURE(StartServices(R"({"faults": [{"endpoint": "applications", "status": 503}]})"));
  ASSERT_NO_FATAL_FAILURE(AttachImageAsUser());
  testsupport::PrivateRootProgram& installer = StartInstallerWithHelper();
  ASSERT_TRUE(WaitForWalk("step 10 screen main error-retry ok", kTimings.run)) << "no error with its code and Retry";

  // The service answers again; the user retries.
  SetFaults("{}");
  testsupport::WriteFile(Path(std::string(kWalkOutput) + "/go-ahead"), "");
  ASSERT_TRUE(WaitForWalk("done", kTimings.run)) << "the retried install did not complete";
  const testsupport::ProgramResult result = installer.Wait();
  KeepRun(result);
  EXPECT_EQ(result.exitCode, 0) << result.err << result.error;
  e2e::Expected expected;
  expected.asE2EUser = true;
  expected.mlmcVersion = "9.1.0";
  EXPECT_TRUE(WaitUntil([&] { return NothingLeftInTmp(); }, kTimings.helpersGiveUp)) << "/tmp is not clean";
  harness_->ExpectInstalled(expected);
}

// The identity service is down: the network check fails before sign-in with "MLMInstallNetworkUnavailable"
// (P206), and nothing is installed.
TEST_F(InteractiveTest, AnIdentityServiceThatIsDownShowsTheNetworkError) {
  PlaceWalker({"screen main dialog-error", "text main error-code P206"});
  ASSERT_NO_FATAL_FAILURE(StartServices(R"({"faults": [{"endpoint": "identity", "status": 503}]})"));
  ASSERT_NO_FATAL_FAILURE(AttachImageAsUser());
  StartInstallerWithHelper();
  EXPECT_TRUE(WaitForWalk("done", kTimings.run)) << "no network error";
  harness_->ExpectNothingInstalled();
}

// The helper refuses the installer (it serves another process) and there is no elevation tool: the elevated copy
// cannot start, the run ends at initialisation with exit 1, and no process ran as root for it.
TEST_F(InteractiveTest, AHelperThatRefusesTheInstallerEndsTheRunWithoutARootProcess) {
  PlaceWalker({});
  ASSERT_NO_FATAL_FAILURE(StartServices());
  ASSERT_NO_FATAL_FAILURE(AttachImageAsUser());
  testsupport::PrivateRootProgram::Options options = UserOptions();
  options.limit = kTimings.run;
  testsupport::PrivateRootProgram& installer = harness_->Start(
      {std::string(kVolume) + "/Install.app/Contents/MacOS/Install", "--environment=LOCAL"}, options);
  ASSERT_TRUE(installer.started());
  StartHelperFor(getpid());
  const testsupport::ProgramResult result = installer.Wait();
  KeepRun(result);
  EXPECT_EQ(result.exitCode, 1) << result.err << result.error;
  const std::string log = harness_->InstallerLog(e2e::TheE2EUser().home);
  EXPECT_NE(log.find("Unable to create authorization"), std::string::npos);
  EXPECT_EQ(log.find("Running as: elevated child"), std::string::npos) << "a root process ran";
  harness_->ExpectNothingInstalled();
}

}  // namespace
