// The one test environment: a relocated system root, a fake console user whose home lies inside it, a temporary
// folder, and optionally capture of what foundation code logs through the library log route. Everything is put
// back when the sandbox goes: the root to what it was, the console user to the Linux one (and whether there is a
// display to what the environment says), the log route to none,
// the semaphore sets the test registered removed, and the folder deleted with everything in it.
//
//   testsupport::Sandbox sandbox;                          // root <tmp>/installer-test-XXXXXX, user "tester"
//   std::string logs = sandbox.Path("/home/tester/.local/state");
//   testsupport::Sandbox quiet(testsupport::Sandbox::Options().NoConsoleUser().CaptureLog());
//
// Thread rules: made and destroyed on the test's main thread, before and after the threads it starts; what it
// installs (root, console user, log hook) may be read from any thread while it lives. One sandbox at a time.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/fakes/console_user_fake.h"
#include "testsupport/log_capture.h"
#include "testsupport/scoped_temp_folder.h"

namespace testsupport {

class Sandbox {
 public:
  // What the sandbox sets up, named in a chain: Sandbox(Sandbox::Options().User("ann").Ids(1000, 1000)).
  struct Options {
    bool consoleUser = true;   // false: there is no console user
    std::string userName = "tester";
    uid_t uid = geteuid();     // the console user's ids (the process's own by default)
    gid_t gid = getegid();
    bool captureLog = false;   // capture the library log route (see log())
    // Whether the process has a display to show windows on: with nobody at the console, programs started for the
    // person at the console then run as the process's own user. None by default, whatever the test's environment.
    bool display = false;
    // Folders relative to the temporary folder: the one that becomes the root ("": the temporary folder itself)
    // and the home ("": <root>/home/<name>). A home outside the root lets tests tell the two apart.
    std::string rootFolder;
    std::string homeFolder;

    Options& User(std::string name) { userName = std::move(name); return *this; }
    Options& Ids(uid_t userId, gid_t groupId) { uid = userId; gid = groupId; return *this; }
    Options& NoConsoleUser() { consoleUser = false; return *this; }
    Options& CaptureLog() { captureLog = true; return *this; }
    Options& AtADisplay() { display = true; return *this; }
    Options& RootFolder(std::string folder) { rootFolder = std::move(folder); return *this; }
    Options& HomeFolder(std::string folder) { homeFolder = std::move(folder); return *this; }
  };

  Sandbox() : Sandbox(Options()) {}
  explicit Sandbox(Options options);
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  // The test's temporary folder ("<tmp>/installer-test-XXXXXX"), deleted with everything in it.
  const std::string& folder() const { return folder_.path(); }
  // The relocated root: the temporary folder, or the subfolder named in the options.
  const std::string& root() const { return root_; }
  // A name in the temporary folder: folder() + "/" + name.
  std::string Join(const std::string& name) const { return folder() + "/" + name; }
  // An absolute system path as it lies in the sandbox: root() + path.
  std::string Path(const std::string& absolutePath) const { return root() + absolutePath; }
  // The console user's home, root() + "/home/<name>" (made), also when there is no console user.
  const std::string& home() const { return home_; }
  // The user's Logs folder and the installer's log folder in it (not made).
  std::string logsFolder() const { return home_ + "/.local/state"; }
  std::string logFolder() const { return home_ + "/.local/state/Lumera/MLM"; }

  // The console user now; Set changes it (nullopt: none) for the rest of the test.
  platform::FakeConsoleUser& consoleUser() { return consoleUser_; }
  platform::ConsoleUser user() const { return user_; }

  // What foundation code logged through the library route: since the sandbox was made with captureLog, else since
  // the first call.
  testing_log::LogCapture& log() {
    if (!log_) log_ = std::make_unique<testing_log::LogCapture>();
    return *log_;
  }

  // Gives everything below the home to the console user's ids (root only), as if the user's own processes had made
  // it: the elevated process works there with the user's rights, not root's.
  void GiveHomeToUser() const;

  // Removes, when the sandbox goes, the System V semaphore set keyed by (path, projectId) that the test may leave.
  void Forget(const std::string& path, int projectId) { semaphoreKeys_.emplace_back(path, projectId); }

 private:
  ScopedTempFolder folder_;
  std::string previousRoot_;
  std::string root_;
  std::string home_;
  platform::ConsoleUser user_;
  platform::FakeConsoleUser consoleUser_;
  std::unique_ptr<testing_log::LogCapture> log_;
  std::vector<std::pair<std::string, int>> semaphoreKeys_;
};

}  // namespace testsupport
