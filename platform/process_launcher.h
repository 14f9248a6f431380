// Starting programs: an executable with its argument vector (never through a shell), optionally as another user
// (the console user, from an elevated process), optionally detached so that nobody has to wait for it; opening URLs
// and files with the desktop's default handler; launching an application bundle's executable.
//
// Switching to a user: fork, drop the supplementary groups, set the group and then the user (real, effective and
// saved), then exec. When any step fails nothing is launched and the launch reports the failure.
//
// Thread rules: any thread may launch; the service is replaced (tests) before other threads use it, and the
// replacement is not owned.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/console_user.h"

namespace platform {

struct LaunchRequest {
  std::string path;                    // the executable, run as it stands
  std::vector<std::string> arguments;  // after argv[0], which is the path
  std::optional<ConsoleUser> asUser;   // run as this user (the caller must be root)
  bool detached = false;               // not a child of ours: no zombie, nobody waits
  bool discardOutput = false;          // standard output to /dev/null
  // Run the program open at this descriptor (fexecve) rather than whatever `path` names when it runs; argv[0]
  // stays `path`. The descriptor stays the caller's.
  int executableFd = -1;
  // Exactly these variables ("NAME=value") instead of this process's environment.
  std::optional<std::vector<std::string>> environment;
  // Standard input from /dev/null and a session of its own (no controlling terminal of ours).
  bool inputFromNull = false;
};

struct LaunchOutcome {
  bool started = false;
  pid_t pid = -1;
  int error = 0;                  // errno of the failing step when not started
  bool userSwitchFailed = false;  // the switch to asUser failed, so nothing ran
};

class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;
  virtual LaunchOutcome Launch(const LaunchRequest& request) = 0;
  // Waits for a process started without `detached`. `status` is the exit code, or the signal number when a signal
  // ended it. False when the process cannot be waited for.
  virtual bool WaitForExit(pid_t pid, int* status) = 0;
};

ProcessLauncher& GetProcessLauncher();
// nullptr restores the Linux launcher.
void SetProcessLauncherForTesting(ProcessLauncher* launcher);

// True for what the default handler may be given: an absolute path or a URL that starts with its scheme.
bool IsOpenableTarget(const std::string& target);

// Opens a URL or file with the desktop's default handler, as the console user, the target as one argument. False
// when the target is not openable, nobody can be found to open it as, or the handler did not start.
bool OpenWithDefaultHandler(const std::string& target);

// Starts a program for the person at the console: detached, output discarded, and, when this process is root, as
// the user to launch for (console_user.h: the console user, else root itself at its own display). Not started
// (outcome.started false) when root finds nobody to start it for.
LaunchOutcome LaunchForConsoleUser(const std::string& path, const std::vector<std::string>& arguments);

// The executable of an application bundle: Contents/MacOS/ + CFBundleExecutable of Contents/Info.plist (else the
// bundle's name without ".app"). A path that is no bundle is returned as it stands.
std::string BundleExecutablePath(const std::string& appPath);

// Starts the bundle's executable detached with `arguments`, its output discarded; as `asUser` when given.
LaunchOutcome LaunchApplicationBundle(const std::string& appPath, const std::vector<std::string>& arguments,
                                      const std::optional<ConsoleUser>& asUser);

// Brings a window of process `pid` to the front; false when the process shows no window that can be found.
bool ActivateProcessWindow(pid_t pid);

}  // namespace platform
