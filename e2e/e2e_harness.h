// The end-to-end runs' harness: the built installer, run as a process in a private root (testsupport/private_root.h)
// whose /tmp, /run, /opt, /var/lib, /media, /etc/xdg/autostart, /usr/local/libexec, /usr/share/polkit-1/actions,
// root's home and the E2E user's home are folders below the test's sandbox, with a user database copy that holds
// the E2E user. Programs see the
// real paths; the test reads what they wrote through Path(). What a test keeps (screenshots, server and installer
// logs) goes to its artifacts folder, <build>/Testing/e2e-artifacts/<suite>.<test>/, which stays after the test.
//
//   e2e::Harness harness;                       // in SetUp, after SkipReason() was empty
//   const std::string install = harness.PlaceEsd();
//   testsupport::ProgramResult result = harness.Run({install, "--mode=silent"});
//   harness.ExpectInstalled(e2e::Expected::SilentEsd());
//
// Thread rules: one owner, the test's main thread. Ownership: the harness owns its sandbox (deleted with it) and
// the programs it started (ended with it); the artifacts folder outlives it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/user_database.h"
#include "testsupport/private_root.h"
#include "testsupport/sandbox.h"

namespace e2e {

// The user as whom the interactive process runs: an unprivileged uid with an entry of its own in the user
// database the programs meet, and a home below the sandbox.
// Its home is the one the programs meet.
using E2EUser = platform::ConsoleUser;
const E2EUser& TheE2EUser();

// "" when the end-to-end runs can run here, else why not (they need root for the private mount namespace).
std::string SkipReason();

// What a finished run must have left, as the "what gets installed where" table holds it. Rows a run does not reach
// are switched off.
struct Expected {
  bool desktopApplication = true;  // /opt/Utilities/Morva Lumera/MLM/Lumera.app with its executable
  bool desktopCommon = true;       // the library copy, the install helper and Setup below Morva Desktop Common
  bool product = false;            // LMDEMO in /opt/Morva/Lumera Demo/LMDEMO.app with its version record
  bool launchAgent = true;         // an entry in /etc/xdg/autostart
  bool capsMarker = true;          // /var/lib/Morva/caps/caps.db
  // /usr/local/libexec/com.morva.mlm.installer.v2 with its signature, and its polkit action
  // /usr/share/polkit-1/actions/com.morva.mlm.installer.v2.policy naming it
  bool privilegedHelper = true;
  bool userOwnsLogs = true;        // ZEPH.log in the user's log folder, 0600, the user's
  bool preferences = false;        // ~/.local/share/Morva/QUIL/ holds the preferences
  std::string mlmcVersion;         // the version the library recorded for MLMC ("": not checked)
  bool asE2EUser = false;          // the user folders are the E2E user's (else root's: a silent run)
  // Texts that must appear in no log of the run (tokens, passwords).
  std::vector<std::string> secrets;

  // A silent run from the ESD layout as root: the desktop installs, no product, root's user folders.
  static Expected SilentEsd();
};

// True when a line of an installer log was written by `component` and holds `text` (fields joined by " | ").
bool LogHas(const std::string& log, const std::string& component, const std::string& text);
// Waits until `done` holds or the limit passed, asking every few milliseconds (for checks that read files or
// processes no event announces).
template <typename Condition>
bool WaitUntil(Condition done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}
// The first line a program writes on the descriptor, "" when none came within the limit.
std::string FirstLine(int fd, std::chrono::milliseconds limit);
// Waits until the file holds `text` (read as its owner), at most `limit`; true when it does.
bool WaitForFileText(const std::string& file, const std::string& text,
                     std::chrono::milliseconds limit = std::chrono::seconds(60));

class Harness {
 public:
  Harness();
  ~Harness();
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  // The sandbox's root; a path as the programs meet it, in the test's process.
  const std::string& root() const;
  std::string Path(const std::string& inside) const;
  testsupport::Sandbox& sandbox() { return *sandbox_; }
  // The test's artifacts folder (made; emptied by the test's first harness).
  const std::string& artifacts() const { return artifacts_; }

  // The home of root (a silent run's user) and of the E2E user, as the programs meet them.
  std::string RootHome() const;
  // The installer's log folder below a home ("<home>/.local/state/Lumera/MLM"), as the programs meet it.
  static std::string LogFolder(const std::string& home);
  // The text of ZEPH.log below the home, "" when there is none.
  std::string InstallerLog(const std::string& home) const;

  // Copies the built ESD layout (the bundle, packages/, resources/, products/) to `at`; the executable's path as
  // the programs meet it. The bundle keeps the build's signature.
  std::string PlaceEsd(const std::string& at = "/tmp/esd");
  // Copies a built file to `at` (made readable and, for programs, executable for everyone), with its signature.
  void PlaceFile(const std::string& built, const std::string& at);
  // Makes the folder `at` (as the programs meet it) the E2E user's, 0700, as its session would have it; made when
  // missing. No link is followed and nothing but the folder made here is handed over. False when it fails.
  bool MakeUserFolder(const std::string& at) const;
  // Copies `built` to `at` (in a folder of the E2E user's) as a fresh file of the user's with `mode`.
  bool PlaceUserFile(const std::string& built, const std::string& at, mode_t mode) const;

  // Options for a run as root, or as the E2E user (the user database copy and its home in place either way).
  testsupport::PrivateRootProgram::Options RootOptions() const;
  testsupport::PrivateRootProgram::Options UserOptions() const;
  // Runs a program to its end (as root unless the options say otherwise).
  testsupport::ProgramResult Run(const std::vector<std::string>& argv);
  testsupport::ProgramResult Run(const std::vector<std::string>& argv, testsupport::PrivateRootProgram::Options options);
  // Starts a program that runs on while the test goes on; ended with the harness at the latest.
  testsupport::PrivateRootProgram& Start(const std::vector<std::string>& argv,
                                         testsupport::PrivateRootProgram::Options options);

  // A file's bytes, read with the rights of whoever can change its path and never through a link at its name;
  // none when it cannot be read so.
  static std::optional<std::string> ReadAsOwner(const std::string& hostPath);
  // Copies a file into the artifacts folder under `name` (nothing when it cannot be read as its owner); writes
  // text there.
  void KeepFile(const std::string& hostPath, const std::string& name) const;
  void KeepText(const std::string& text, const std::string& name) const;
  // Keeps the installer's logs below the home and a run's standard output and error, named after `run`.
  void KeepRun(const testsupport::ProgramResult& result, const std::string& run, const std::string& home) const;

  // Checks the table for a finished run: each missing or wrong row is a test failure naming it.
  void ExpectInstalled(const Expected& expected) const;
  // Checks that nothing of the installer's is left below /opt, /var/lib/Morva/Morva Desktop Common and
  // /etc/xdg/autostart: a failed run installed nothing.
  void ExpectNothingInstalled() const;

 private:
  std::unique_ptr<testsupport::Sandbox> sandbox_;
  std::string artifacts_;
  std::string passwd_;
  std::string group_;
  std::vector<std::unique_ptr<testsupport::PrivateRootProgram>> started_;
};

}  // namespace e2e
