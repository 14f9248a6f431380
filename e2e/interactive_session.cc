/*
 * Sets the scene for an installer run on a display inside the harness's private root, starts the
 * programs it needs and reads back how it went. The constructor prepares the user's folders; a
 * test then places the walker's scenario, starts the local services and attaches the image before
 * it starts the installer, whose path lies on the attached volume. From there the test and the
 * walk meet through files in the walk's output folder: the test reads the record and writes
 * go-ahead files. The destructor hands the logs and listings to the harness and stops the
 * services, so the harness must outlive the session.
 */
#include "e2e/interactive_session.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include "platform/elevation.h"
#include "platform/http_transport.h"
#include "testsupport/test_files.h"

extern char** environ;

namespace e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Upper bounds only: each wait ends as soon as what it waits for happened.
constexpr std::chrono::milliseconds kServicesListening = 20s;
constexpr std::chrono::milliseconds kPortTaken = 300s;  // the LOCAL port held by another run on this machine
constexpr std::chrono::milliseconds kHelperServes = 60s;  // the helper's own copy, its socket and "ready"

// AttachImage mounts here and InstallerArgv builds the executable's path from it, so both must use
// this one constant.
constexpr char kVolume[] = "/media/lumera-e2e/Lumera Demo";
constexpr char kImageName[] = "Lumera Demo.dmg";
constexpr char kDiskImageTool[] = "/opt/test-tools/diskimage";
constexpr char kWalkerFolder[] = "/var/lib/Morva";
constexpr char kDownloadTimingsFile[] = "/var/lib/Morva/dev_download_timings.xml";
constexpr char kHelperName[] = "com.morva.mlm.installer.v2";
constexpr char kServicesLog[] = "/tmp/services.log";
constexpr char kFaultsFile[] = "/tmp/faults.json";
// The elevation tool's place, and a folder name below it that makes the private root give the programs a copy of
// its folder (the machine's entries bound in), in which the test's elevation tool stands instead of the machine's.
constexpr char kElevationTool[] = "/usr/bin/pkexec";
constexpr char kElevationToolFolderCopy[] = "/usr/bin/.e2e-elevation-tool";

// For uid 1001 this is /run/user/1001; UserOptions passes the same path on as XDG_RUNTIME_DIR.
std::string RuntimeFolder() { return "/run/user/" + std::to_string(TheE2EUser().uid); }


}  // namespace

InteractiveSession::InteractiveSession(Harness& harness) : harness_(harness) {
  platform::SetHttpTestCaFileForTesting(E2E_LOCAL_CA_CERT);
  const E2EUser& user = TheE2EUser();
  harness_.PlaceFile(DISKIMAGE_TOOL_PATH, kDiskImageTool);
  // The user's folders: its runtime folder (as the session manager makes it), where its images attach, the walk's
  // output, its downloads.
  for (const std::string& folder :
       {RuntimeFolder(), std::string("/media/lumera-e2e"), std::string(kWalkOutput), user.home + "/Downloads"}) {
    EXPECT_TRUE(harness_.MakeUserFolder(folder)) << folder;
  }
  // The E2E user must be able to pass through /media to reach its own folder below it.
  fs::permissions(harness_.Path("/media"), fs::perms(0755));
  // The user gets a copy of its own, as the original may be readable by the test's user only.
  // Without an authority file xauthority_ stays empty and UserOptions adds no XAUTHORITY.
  if (const char* authority = std::getenv("XAUTHORITY"); authority != nullptr && fs::exists(authority)) {
    xauthority_ = RuntimeFolder() + "/Xauthority";
    EXPECT_TRUE(harness_.PlaceUserFile(authority, xauthority_, 0600));
  }
}

InteractiveSession::~InteractiveSession() {
  std::error_code ignored;
  for (const auto& file : fs::directory_iterator(harness_.Path(kWalkOutput), ignored)) {
    harness_.KeepFile(file.path().string(), file.path().filename().string());
  }
  harness_.KeepFile(harness_.Path(kServicesLog), "services.log");
  const std::string userLogs = Harness::LogFolder(TheE2EUser().home);
  harness_.KeepFile(harness_.Path(userLogs + "/ZEPH.log"), "installer.ZEPH.log");
  harness_.KeepFile(harness_.Path(userLogs + "/MorvaDownload/DLM.log"), "installer.DLM.log");
  const std::string rootLogs = Harness::LogFolder(harness_.RootHome());
  harness_.KeepFile(harness_.Path(rootLogs + "/ZEPH.log"), "elevated.ZEPH.log");
  harness_.KeepFile(harness_.Path(rootLogs + "/MorvaDownload/DLM.log"), "elevated.DLM.log");
  // What the run left in /tmp, with owners (named pipes and temporary copies are a fault after success).
  std::string left;
  // A folder that cannot be opened gives an empty loop here, so a run that failed early still gets
  // through the clean-up.
  for (const auto& file : fs::directory_iterator(harness_.Path("/tmp"), ignored)) {
    struct stat status {};
    // lstat describes a symbolic link itself, so a dangling one is listed too. A pipe "p" owned by
    // root becomes the line "0 fifo p"; a folder's direct entries follow it, indented.
    if (lstat(file.path().c_str(), &status) != 0) continue;
    left += std::to_string(status.st_uid) + " " + (S_ISFIFO(status.st_mode) ? "fifo " : "") +
            file.path().filename().string() + "\n";
    if (S_ISDIR(status.st_mode)) {
      for (const auto& inner : fs::directory_iterator(file.path(), ignored)) {
        left += "  " + inner.path().filename().string() + "\n";
      }
    }
  }
  harness_.KeepText(left, "tmp-listing.txt");
  for (const auto& file : fs::recursive_directory_iterator(harness_.Path(kWalkerFolder), ignored)) {
    if (file.path().extension() == ".record") harness_.KeepFile(file.path().string(), file.path().filename().string());
  }
  // The guard matters: kill with 0 or -1 would signal the test's own process group or every
  // process it may signal. waitpid then reaps the child.
  if (services_ > 0) {
    kill(services_, SIGTERM);
    waitpid(services_, nullptr, 0);
  }
  if (servicesOut_ >= 0) close(servicesOut_);
  platform::SetHttpTestCaFileForTesting("");
}

std::string InteractiveSession::SkipReason() {
  const std::string reason = e2e::SkipReason();
  if (!reason.empty()) return reason;
  return std::getenv("DISPLAY") == nullptr ? "the interactive run needs a display (xvfb-run)" : "";
}

// Writes two header lines and then one line for each step, so a step must not hold a line break.
// With a limit of 60s the second line is "timeout 60". The record numbers the steps from 1 in this
// order, which is what tests wait for, as in "step 1 screen tavo sign-in ok".
void InteractiveSession::PlaceWalker(const std::vector<std::string>& steps, std::chrono::seconds stepLimit) {
  harness_.PlaceFile(VIEW_TESTER_PATH, std::string(kWalkerFolder) + "/HTMLViewTester.so");
  std::string scenario =
      std::string("output ") + kWalkOutput + "\ntimeout " + std::to_string(stepLimit.count()) + "\n";
  for (const std::string& step : steps) scenario += step + "\n";
  testsupport::WriteFile(harness_.Path(std::string(kWalkerFolder) + "/HTMLViewTester.scenario"), scenario);
  fs::permissions(harness_.Path(kWalkerFolder), fs::perms(0755));
}

void InteractiveSession::PlaceDownloadTimings(const std::string& document) const {
  const std::string file = harness_.Path(kDownloadTimingsFile);
  testsupport::WriteFile(file, document);
  fs::permissions(file, fs::perms(0644));
  // The folder's mode is set here as well, so that the user can enter it whether or not
  // PlaceWalker was called.
  fs::permissions(harness_.Path(kWalkerFolder), fs::perms(0755));
}

// Starts the services anew until one process prints its first line, which becomes baseUrl_. An
// empty first line counts as a failed attempt, as when the port is still held, and the next
// attempt follows until kPortTaken has passed.
void InteractiveSession::StartServices(const std::string& faults) {
  std::string faultsFile;
  if (!faults.empty()) {
    // The services are spawned directly and not in the private root, so they need the paths as
    // seen from outside it.
    faultsFile = harness_.Path(kFaultsFile);
    testsupport::WriteFile(faultsFile, faults);
  }
  const bool started = WaitUntil(
      [&] {
        std::vector<std::string> all = {LOCAL_SERVICES_PATH, "--tls-cert", E2E_LOCAL_SERVER_CERT,
                                        "--tls-key",         E2E_LOCAL_SERVER_KEY, "--payload",
                                        E2E_PAYLOAD_DIR,     "--log",              harness_.Path(kServicesLog)};
        if (!faultsFile.empty()) all.insert(all.end(), {"--faults", faultsFile});
        int out[2];
        // Close-on-exec keeps both ends out of other programs; the copy that becomes the child's
        // standard output does not inherit the flag.
        if (pipe2(out, O_CLOEXEC) != 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        std::vector<char*> argv;
        // The pointers lead into the strings of all, which must stay unchanged until posix_spawn
        // has returned.
        for (std::string& argument : all) argv.push_back(argument.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        // After a failed spawn the value of pid is unspecified, so it is set to -1 for the checks
        // below.
        if (posix_spawn(&pid, all[0].c_str(), &actions, nullptr, argv.data(), environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        // With the write end still open here, a child that dies at once would not bring end of
        // file, and the read would last its full 20 seconds.
        close(out[1]);
        if (pid > 0 && !(baseUrl_ = FirstLine(out[0], kServicesListening)).empty()) {
          services_ = pid;
          // The read end stays open until the destructor; once it is closed, a later write by the
          // services to standard output would raise SIGPIPE.
          servicesOut_ = out[0];
          return true;
        }
        close(out[0]);
        if (pid > 0) {
          // The failed process is ended and reaped before the next attempt, so that it cannot hold
          // the port against its successor.
          kill(pid, SIGTERM);
          waitpid(pid, nullptr, 0);
        }
        return false;
      },
      kPortTaken);
  // A fatal failure returns from this function only; callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE to stop as well.
  ASSERT_TRUE(started) << "local-services did not start";
}

// Changes the faults while the services run, whereas StartServices hands them over at the start.
// It needs the baseUrl_ that StartServices sets.
void InteractiveSession::SetFaults(const std::string& document) const {
  platform::HttpTransferRequest request;
  request.url = baseUrl_ + "/__faults";
  request.method = "POST";
  request.headers = {{"Content-Type", "application/json"}};
  request.sendBody = true;
  request.body = document;
  request.timeout = 10s;
  EXPECT_EQ(platform::GetHttpTransport().Transfer(request).httpStatus, 200);
}

// Status 126 is pkexec's answer for a dismissed prompt. Without the execute bit the file cannot be
// started at all, even by root. Call this before options goes to Start, since it adds a folder to
// them.
void InteractiveSession::PlaceElevationTool(testsupport::PrivateRootProgram::Options& options, bool runnable) const {
  options.folders.push_back(kElevationToolFolderCopy);
  testsupport::WriteFile(harness_.Path(kElevationTool), "#!/bin/sh\nexit 126\n");
  fs::permissions(harness_.Path(kElevationTool), runnable ? fs::perms(0755) : fs::perms(0644));
}

std::string InteractiveSession::UserImage() { return TheE2EUser().home + "/Downloads/" + kImageName; }

// The image is attached as the E2E user, from that user's own Downloads folder, with the tool the
// constructor placed.
void InteractiveSession::AttachImage() {
  ASSERT_TRUE(harness_.PlaceUserFile(E2E_INSTALLER_IMAGE, UserImage(), 0644));
  const testsupport::ProgramResult attach = harness_.Run(
      {kDiskImageTool, "attach", UserImage(), "-nobrowse", "-readonly", "-mountpoint", kVolume}, UserOptions());
  ASSERT_EQ(attach.exitCode, 0) << attach.out << attach.err << attach.error;
}

// Element 0 is the executable, which callers also take alone to run it in another mode. The extra
// arguments follow the environment.
std::vector<std::string> InteractiveSession::InstallerArgv(const std::vector<std::string>& extra) {
  std::vector<std::string> argv = {std::string(kVolume) + "/Install.app/Contents/MacOS/Install", "--environment=LOCAL"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return argv;
}

testsupport::PrivateRootProgram::Options InteractiveSession::UserOptions() const {
  testsupport::PrivateRootProgram::Options options = harness_.UserOptions();
  options.environment["XDG_RUNTIME_DIR"] = RuntimeFolder();
  if (!xauthority_.empty()) options.environment["XAUTHORITY"] = xauthority_;
  return options;
}

// Runs the helper as root for the one process named by client; a test passes another process's id
// to have the installer refused. PKEXEC_UID is set by hand because pkexec, which would set it to
// the calling user's id, is not involved.
testsupport::PrivateRootProgram& InteractiveSession::StartHelperFor(pid_t client, std::chrono::milliseconds limit) {
  const std::string helper = std::string("/usr/local/libexec/") + kHelperName;
  harness_.PlaceFile(std::string(INSTALLER_BUNDLE_DIR) + "/Contents/Resources/" + kHelperName, helper);
  testsupport::PrivateRootProgram::Options options = harness_.RootOptions();
  options.limit = limit;
  options.environment["PKEXEC_UID"] = std::to_string(TheE2EUser().uid);
  testsupport::PrivateRootProgram& program =
      harness_.Start({helper, "--serve", "--client-pid=" + std::to_string(client)}, options);
  EXPECT_TRUE(program.started()) << program.pid();
  // The wait also ends when the helper dies, so a crash does not cost the full minute; the check
  // after it therefore asks again whether the helper still runs.
  const bool serves = WaitUntil(
      [&] { return program.OutputSoFar().find(platform::kHelperReadyLine) != std::string::npos || program.Ended(); },
      kHelperServes);
  EXPECT_TRUE(serves && !program.Ended()) << "the helper does not serve process " << client;
  return program;
}

testsupport::PrivateRootProgram& InteractiveSession::StartInstallerWithHelper(
    const std::vector<std::string>& extra, testsupport::PrivateRootProgram::Options options) {
  // The helper needs the installer's process id before the installer may run. Held, the process
  // exists without having started; the helper is brought up for its id, and only then is it
  // released.
  options.held = true;
  // Read before options is moved from.
  const std::chrono::milliseconds limit = options.limit;
  testsupport::PrivateRootProgram& installer = harness_.Start(InstallerArgv(extra), std::move(options));
  EXPECT_TRUE(installer.started()) << "the installer's process was not made";
  helper_ = &StartHelperFor(installer.pid(), limit);
  EXPECT_TRUE(installer.Release()) << "the installer did not start";
  installer_ = &installer;
  return installer;
}

// A missing record gives no lines. A line still being written may come back cut short; WaitForWalk
// compares whole lines and so passes over it until it is complete.
std::vector<std::string> InteractiveSession::WalkRecord() const {
  std::vector<std::string> lines;
  std::istringstream in(
      Harness::ReadAsOwner(harness_.Path(std::string(kWalkOutput) + "/HTMLViewTester.record")).value_or(""));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// True only when the line is in the record. A line beginning with "fail step" ends the wait early:
// waiting for "done" when step 2 failed returns false at once and not after the limit.
bool InteractiveSession::WaitForWalk(const std::string& line, std::chrono::milliseconds limit) const {
  bool seen = false;
  const auto walked = [&] {
    for (const std::string& entry : WalkRecord()) {
      if (entry == line) seen = true;
      if (seen || entry.rfind("fail step", 0) == 0) return true;
    }
    return false;
  };
  // Once the installer has ended the record holds all it ever will: one more look, then the answer.
  WaitUntil([&] { return walked() || (installer_ != nullptr && installer_->Ended() && (walked(), true)); }, limit);
  return seen;
}

// The file's existence is the signal, its content is empty. GoAhead("killed") lets a walk go on
// that stands at "wait killed".
void InteractiveSession::GoAhead(const std::string& name) const {
  testsupport::WriteFile(harness_.Path(std::string(kWalkOutput) + "/" + name), "");
}

// Looks through the whole machine's /proc, so other runs' processes can be among the results and
// callers must narrow them down.
std::vector<pid_t> RootProcessesWith(const std::string& text) {
  std::vector<pid_t> found;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator("/proc", ignored)) {
    const std::string name = entry.path().filename().string();
    // Keeps the numeric entries, which are the processes, and so also gives stol below a number to
    // read.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    struct stat status {};
    // A process may end between the listing and this call; it is then passed over.
    if (stat(entry.path().c_str(), &status) != 0 || status.st_uid != 0) continue;
    const std::string commandLine = testsupport::ReadFile(entry.path() / "cmdline");
    // The arguments in cmdline are separated by NUL bytes, so a text that spans two arguments with
    // a space does not match.
    if (commandLine.find(text) != std::string::npos) found.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return found;
}

}  // namespace e2e
