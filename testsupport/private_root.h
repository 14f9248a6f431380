// Running one of our programs so that it meets a test's relocated root at the real paths: the program runs in a
// private mount namespace in which /tmp, /run, /opt, /var/lib, /media, /etc/xdg/autostart, /usr/local/libexec,
// /usr/share/polkit-1/actions and the home of the test's own user are the folders of the same names below the root
// (made there when missing). A
// folder the machine lacks is reached through a copy of its nearest existing folder, whose real entries are bound
// or linked into the copy: nothing is made on the machine. What the program writes there lands in the test's
// folder; the test reads it through the same root in-process (a Sandbox whose root is that folder sees the same
// files). Paths on the program's command line are the real ones it meets ("/tmp/x" is <root>/tmp/x). Options add
// folders met the same way (another user's home) and files met in place of the machine's (a user database copy).
//
//   testsupport::PrivateRootProgram program(sandbox.root(), {INSTALL_EXECUTABLE, "--mode=silent"});
//   testsupport::ProgramResult result = program.Wait();
//   EXPECT_EQ(result.exitCode, 0) << result.err;
//
// The program gets the test's environment (X display, locale) with the changes asked for; an X authority file
// the display needs is copied into the root's /tmp, and the display's socket folder (/tmp/.X11-unix) stays in
// sight. The project's source and build folders stay where they are also when they lie below a replaced folder (a
// checkout in /tmp), so the built programs are met at their paths.
// Making mount namespaces needs root: PrivateRootSkipReason tells why a test cannot run, also when a built file the
// test runs lies below one of the replaced folders and outside those kept folders.
//
// Thread rules: one owner. Ownership: the object owns the child; a program still running when it goes is killed
// with its process group.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// The folders the program meets below the root, in the namespace: "/tmp", "/run", ... and the user's home.
std::vector<std::string> PrivateRootFolders();
// The home of the test's own user (the user database's entry), which the program meets as its user's home.
std::string PrivateRootHome();
// "" when programs can run in a private root here, else why not. `builtFiles` are host paths the test runs or
// hands over, which must stay visible (not below a replaced folder).
std::string PrivateRootSkipReason(const std::vector<std::string>& builtFiles);

struct ProgramResult {
  bool exited = false;  // false: killed (time limit) or never started
  int exitCode = -1;
  int signal = 0;
  std::string out;
  std::string err;
  std::string error;  // why it did not start
};

class PrivateRootProgram {
 public:
  struct Options {
    // Variables set for the program; an empty value removes the variable.
    std::map<std::string, std::string> environment;
    // The longest the program may run before Wait kills it.
    std::chrono::milliseconds limit{120000};
    // Runs the program as this user (ids; no supplementary groups) once its folders are in place.
    std::optional<std::pair<uid_t, gid_t>> user;
    // Further folders the program meets below the root, as the system folders (another user's home).
    std::vector<std::string> folders;
    // Files the program meets in place of the machine's: its path -> the test's file (a user database copy).
    std::map<std::string, std::string> files;
    // The process is made (its pid known, its folders in place) but does not start the program until Release:
    // for a test that must have something ready for that process before it runs.
    bool held = false;
    // The program runs in a session of its own (setsid), without the test's controlling terminal, as a program
    // started from a desktop would: nothing it starts can ask on the terminal the tests run from.
    bool ownSession = false;
  };

  PrivateRootProgram(std::string root, std::vector<std::string> argv);
  PrivateRootProgram(std::string root, std::vector<std::string> argv, Options options);
  ~PrivateRootProgram();
  PrivateRootProgram(const PrivateRootProgram&) = delete;
  PrivateRootProgram& operator=(const PrivateRootProgram&) = delete;

  bool started() const { return pid_ > 0 && error_.empty(); }
  pid_t pid() const { return pid_; }
  // Lets a held process start its program; false (with the reason in Wait's error) when the program did not start.
  bool Release();
  // True once the process has ended (it is not collected: Wait does that).
  bool Ended() const;
  // What the program wrote on its standard output so far.
  std::string OutputSoFar() const;
  // Waits for the program's end (killing it after the limit) and collects its output. Once.
  ProgramResult Wait();

 private:
  // Reads what the child reported of its start from `report` into error_ (nothing: it started, or it is held).
  void ReadStartReport(int report);

  std::string root_;
  Options options_;
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  int releaseFd_ = -1;  // a held process starts its program when this closes
  int reportFd_ = -1;   // a held process reports a failed start here
  std::string error_;
  bool waited_ = false;
};

// Runs the program to its end.
ProgramResult RunInPrivateRoot(const std::string& root, const std::vector<std::string>& argv,
                               PrivateRootProgram::Options options = PrivateRootProgram::Options());

}  // namespace testsupport
