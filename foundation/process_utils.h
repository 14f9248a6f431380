// Starting other programs: an executable with arguments (optionally waiting for its exit status and bringing its
// window to the front), an application bundle, both also de-elevated (as the console user while this process runs
// as root), and opening a URL in the default browser.
//
// Every operation takes a trailing logger pointer (a quil::AbstractLogger*, not owned); null routes the messages
// through the library. Thread rules: callers run launches from one thread at a time; the timings are set before.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace QUILUtils {
namespace ProcessUtils {

// Error codes of LaunchProcess (the out-parameter is left unchanged on success).
enum LaunchError : unsigned long {
  kLaunchErrorEmptyPath = 1,
  kLaunchErrorNotFound = 2,
  kLaunchErrorNoProcess = 3,
  kLaunchErrorStartFailed = 4,
  kLaunchErrorWaitFailed = 5,
};

struct Timings {
  std::chrono::milliseconds bringToFrontSearch{5000};  // how long to look for the new process's window
  std::chrono::milliseconds bringToFrontPoll{10};      // between looks
};
Timings GetTimings();
void SetTimings(const Timings& timings);

// True when the process was started. With `wait`, blocks until it exits and stores its exit status (the signal
// number when a signal ended it). With `bringToFront`, its window is looked for until found, until the process
// ends or for the search time. `unused` has no effect.
bool LaunchProcess(const std::string& path, const std::vector<std::string>& arguments, unsigned long& errorCode,
                   bool wait, unsigned long& exitStatus, bool bringToFront, int& unused, void* logger = nullptr);

// The same as the console user; with no console user but a display, as this process's own user (the one at that
// display). False, with nothing started, when there is nobody to launch for or the switch to the user fails.
bool LaunchProcessDeElevated(const std::string& path, const std::vector<std::string>& arguments,
                             unsigned long& errorCode, bool wait, unsigned long& exitStatus, bool bringToFront,
                             void* logger = nullptr);

// Starts the application's executable detached, its output discarded. Always true; a failure is logged.
bool LaunchAppViaOpen(const std::string& appPath, const std::vector<std::string>& arguments, void* logger = nullptr);

// The same as the console user (or, as above, this process's own user at its display); false when there is nobody
// to launch for or the switch to the user fails.
bool LaunchAppViaOpenDeElevated(const std::string& appPath, const std::vector<std::string>& arguments,
                                void* logger = nullptr);

// Opens the URL with the default handler (with `addParameters`, mv=product and mv2=mlmc are added to its query).
// False only for an empty URL.
bool OpenURL(const std::string& url, bool addParameters);

}  // namespace ProcessUtils
}  // namespace QUILUtils
