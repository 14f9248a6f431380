// What an interactive end-to-end run meets around it under the test display, for tests that play one window in a
// harness (e2e_harness.h): local-services on the LOCAL port with the build's certificate and payload, the E2E
// user's runtime folder and display authority, the installer's image attached as that user, the page walker
// (the view-testing stand-in) with its scenario, and the privileged helper started as root for a process, as an
// administrator's prompt would start it.
//
//   e2e::InteractiveSession session(harness);     // after InteractiveSession::SkipReason() was empty
//   session.PlaceWalker({"screen main screen-welcome"});
//   session.StartServices();
//   session.AttachImage();
//   testsupport::PrivateRootProgram& installer = harness.Start(session.InstallerArgv({}), session.UserOptions());
//
// Thread rules: one owner, the test's main thread. Ownership: it works in the harness it was given, which must
// outlive it; the services it started end with it, and it keeps the walk and the logs in the artifacts folder then.
#pragma once

#include <sys/types.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "e2e/e2e_harness.h"
#include "testsupport/main_job_skip.h"

namespace e2e {

// Upper bounds of the waits every interactive run has; each wait ends as soon as what it waits for happened. A test
// adds its own waits in a set derived from this one.
struct InteractiveRunTimings {
  std::chrono::milliseconds run{std::chrono::seconds(420)};  // the whole interactive run
  std::chrono::seconds walkerStep{60};                       // one step of the page walk
};

class InteractiveSession {
 public:
  // Where the walker's record, its screens and the test's go-ahead files lie, as the programs meet it.
  static constexpr char kWalkOutput[] = "/tmp/e2e-walk";

  explicit InteractiveSession(Harness& harness);
  ~InteractiveSession();
  InteractiveSession(const InteractiveSession&) = delete;
  InteractiveSession& operator=(const InteractiveSession&) = delete;

  // The harness's SkipReason(), plus the display the window needs.
  static std::string SkipReason();

  // The walker and its scenario, one instruction a line; each step may take `stepLimit`.
  void PlaceWalker(const std::vector<std::string>& steps,
                   std::chrono::seconds stepLimit = InteractiveRunTimings().walkerStep);
  // Shortened download-engine timings for every installer process of the run (development builds read them at
  // start-up): `document` as the root-owned file (0644) in the maker's common folder.
  void PlaceDownloadTimings(const std::string& document) const;
  // Starts local-services with the faults of `faults` in force ("" for none), waiting while another run holds the
  // LOCAL port; a test failure when it did not start.
  void StartServices(const std::string& faults = "");
  // Puts other faults in force while the run goes on ("{}" clears them).
  void SetFaults(const std::string& document) const;
  // The elevation tool the run meets instead of the machine's: a stand-in that reports the prompt dismissed
  // (pkexec's 126), or, when not `runnable`, a file that cannot run, which counts as no elevation tool.
  void PlaceElevationTool(testsupport::PrivateRootProgram::Options& options, bool runnable) const;
  // Copies the installer's image to the user's downloads and attaches it as the user at the volume.
  void AttachImage();
  // The user's copy of the image, as the programs meet it.
  static std::string UserImage();
  // The installer from the attached image, with `extra` after "--environment=LOCAL".
  static std::vector<std::string> InstallerArgv(const std::vector<std::string>& extra);
  // The harness's user options with the runtime folder and the display's authority.
  testsupport::PrivateRootProgram::Options UserOptions() const;
  // Places the privileged helper and starts it as root to serve `client`, the E2E user as the elevation's caller;
  // returns once it serves (or has ended: a test failure).
  testsupport::PrivateRootProgram& StartHelperFor(pid_t client, std::chrono::milliseconds limit);
  // Starts the installer (InstallerArgv(extra)) with `options`, the helper serving it before it runs, as an
  // administrator's prompt would have it; the walk's waits end once this installer has ended.
  testsupport::PrivateRootProgram& StartInstallerWithHelper(const std::vector<std::string>& extra,
                                                            testsupport::PrivateRootProgram::Options options);
  // The helper StartInstallerWithHelper started.
  testsupport::PrivateRootProgram& Helper() const { return *helper_; }
  // The installer the walk's waits watch, when it was not started through StartInstallerWithHelper.
  void Watch(const testsupport::PrivateRootProgram& installer) { installer_ = &installer; }

  // The walker's record, a line an entry; WaitForWalk waits until it holds `line` (false once a step failed, the
  // watched installer ended without it, or the limit passed).
  std::vector<std::string> WalkRecord() const;
  bool WaitForWalk(const std::string& line, std::chrono::milliseconds limit) const;
  // Lets the walk's "wait <name>" step go on.
  void GoAhead(const std::string& name) const;

 private:
  Harness& harness_;
  std::string xauthority_;  // as the programs meet it; "" when the display needs none
  pid_t services_ = -1;
  int servicesOut_ = -1;
  std::string baseUrl_;  // the services' address once they listen
  const testsupport::PrivateRootProgram* installer_ = nullptr;  // owned by the harness
  testsupport::PrivateRootProgram* helper_ = nullptr;           // owned by the harness
};

// A test of one interactive run: skipped with the reason when the run cannot be had here; a harness and its session
// for the test's lifetime; the installer's run kept in the artifacts folder.
class InteractiveRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string reason = InteractiveSession::SkipReason();
    if (!reason.empty()) MAIN_JOB_SKIP() << reason;
    harness_ = std::make_unique<Harness>();
    session_ = std::make_unique<InteractiveSession>(*harness_);
  }
  void TearDown() override {
    session_.reset();
    harness_.reset();
  }
  void KeepRun(const testsupport::ProgramResult& result) { harness_->KeepRun(result, "installer", TheE2EUser().home); }

  std::unique_ptr<Harness> harness_;
  std::unique_ptr<InteractiveSession> session_;
};

// The processes of this machine running as root whose command line holds `text` (the elevated copy's holds
// "--pipename=").
std::vector<pid_t> RootProcessesWith(const std::string& text);

}  // namespace e2e
