/*
 * Starts executables and application bundles, as the current user or as the console user, and
 * opens URLs. The two process entry points meet in Launch and the two bundle ones in LaunchApp;
 * the de-elevated variants first ask ConsoleUserToBecome whom to run as. Launch checks the path,
 * starts the process, then optionally looks for its window and waits for its exit, in that order.
 * The only state shared between calls is the timings, which are copied in and out under a mutex.
 */
#include "foundation/process_utils.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

#include "foundation/log_route.h"
#include "foundation/url_utils.h"
#include "platform/console_user.h"
#include "platform/file_status.h"
#include "platform/own_process.h"
#include "platform/process_launcher.h"
#include "platform/process_watch.h"
#include "platform/user_identity.h"

namespace QUILUtils {
namespace ProcessUtils {
namespace {

constexpr char kTag[] = "ProcessUtils";

// Guards g_timings. It is held only for the copy in GetTimings and SetTimings, never during a
// launch or a window search.
std::mutex g_timingsMutex;
Timings g_timings;

enum class RunAs { kSelf, kConsoleUser };

// The user to launch for (the console user; root itself at its own display when there is none), or nullopt
// (logged) when there is nobody or this process cannot become them. `same` is set when that user is who we
// already are, so no switch is needed.
std::optional<platform::ConsoleUser> ConsoleUserToBecome(bool* same, void* logger) {
  *same = false;
  std::optional<platform::ConsoleUser> user = platform::UserToLaunchFor();
  if (!user) {
    LogMessage(logger, quil::QUIL_LOG_WARN, kTag, "No console user and no display to launch for: nothing is launched.");
    return std::nullopt;
  }
  // Both IDs must match; a process with only its effective ID set to the user still counts as
  // someone else. This stands before the elevation check so that the user's own unprivileged
  // process, which needs no switch, is not refused.
  if (platform::EffectiveUserId() == user->uid && platform::RealUserId() == user->uid) {
    *same = true;
    return user;
  }
  // Changing to another user needs elevation. Giving up here means the caller returns false before
  // anything is started, with its errorCode left untouched.
  if (!platform::IsElevated()) {
    LogMessage(logger, quil::QUIL_LOG_WARN, kTag, "Can not change the effective user ID of process.");
    return std::nullopt;
  }
  return user;
}

// Brings the new process's window to the front, looking for it for a while; never fails the launch. A process that
// ends meanwhile has no window left to find: the search ends with it.
void BringToFront(const platform::ProcessWatch& process, pid_t pid, void* logger) {
  // One copy serves the whole search, so a SetTimings call made meanwhile affects only later
  // launches.
  const Timings timings = GetTimings();
  LogMessage(logger, quil::QUIL_LOG_INFO, kTag, "Searching for application with PID %d", static_cast<int>(pid));
  // The steady clock keeps the time limit independent of changes to the system's wall clock.
  const auto deadline = std::chrono::steady_clock::now() + timings.bringToFrontSearch;
  for (;;) {
    // The look comes before the end and deadline tests, so even a search time of zero gives the
    // window one chance.
    if (platform::ActivateProcessWindow(pid)) {
      LogMessage(logger, quil::QUIL_LOG_INFO, kTag, "Bring application with PID %d to front", static_cast<int>(pid));
      LogMessage(logger, quil::QUIL_LOG_INFO, kTag, "Bring to front success");
      return;
    }
    if (process.ended()) {
      LogMessage(logger, quil::QUIL_LOG_INFO, kTag, "Application with PID %d ended before it showed a window",
                 static_cast<int>(pid));
      return;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    // With the default timings, 10 ms between looks within 5000 ms, this comes to roughly 500
    // looks at most.
    process.waitForEnd(timings.bringToFrontPoll);
  }
  LogMessage(logger, quil::QUIL_LOG_ERROR, kTag,
             "Could not find any application running with PID %d. Cannot do bringToFront", static_cast<int>(pid));
}

bool Launch(const std::string& path, const std::vector<std::string>& arguments, unsigned long& errorCode, bool wait,
            unsigned long& exitStatus, bool bringToFront, const std::optional<platform::ConsoleUser>& asUser,
            bool* userSwitchFailed, void* logger) {
  if (path.empty()) {
    LogMessage(logger, quil::QUIL_LOG_ERROR, kTag, "Inside LaunchProcess. Empty process path");
    errorCode = kLaunchErrorEmptyPath;
    return false;
  }
  // Tested ahead of the launch so that a missing file gets its own code, 2, instead of the general
  // start failure, 4.
  if (!platform::StatusOf(path)) {
    LogMessage(logger, quil::QUIL_LOG_ERROR, kTag, "Inside LaunchProcess. Process does not exists at: %s",
               path.c_str());
    errorCode = kLaunchErrorNotFound;
    return false;
  }
  LogMessage(logger, quil::QUIL_LOG_DEBUG, kTag, "Launch Process at path %s", path.c_str());
  for (size_t i = 0; i < arguments.size(); ++i) {
    LogMessage(logger, quil::QUIL_LOG_DEBUG, kTag, "Launch Process With Arg %d : %s", static_cast<int>(i),
               arguments[i].c_str());
  }
  LogMessage(logger, quil::QUIL_LOG_INFO, kTag, "Launch Process With Task ");

  platform::LaunchRequest request;
  request.path = path;
  request.arguments = arguments;
  request.asUser = asUser;
  // A process nobody waits for is handed to the system's reaper.
  request.detached = !wait;
  const platform::LaunchOutcome outcome = platform::GetProcessLauncher().Launch(request);
  if (!outcome.started) {
    // A failed user switch and a shortage of processes or memory (EAGAIN, ENOMEM) share code 3, so
    // errorCode alone does not tell them apart. Any other errno is logged as text and gives code
    // 4.
    if (outcome.userSwitchFailed) {
      if (userSwitchFailed) *userSwitchFailed = true;
      LogMessage(logger, quil::QUIL_LOG_WARN, kTag, "Can not change the effective user ID of process.");
      errorCode = kLaunchErrorNoProcess;
    } else if (outcome.error == EAGAIN || outcome.error == ENOMEM) {
      errorCode = kLaunchErrorNoProcess;
    } else {
      LogMessage(logger, quil::QUIL_LOG_ERROR, kTag, "launchedTaskWithLaunchPath failed with exception : %s",
                 std::strerror(outcome.error));
      errorCode = kLaunchErrorStartFailed;
    }
    return false;
  }
  // This must precede the wait below, since after the exit there is no window left to raise. It
  // also runs for detached launches, so the caller can be held up for the whole search time even
  // without `wait`.
  if (bringToFront) BringToFront(platform::ProcessWatch(outcome.pid), outcome.pid, logger);
  if (wait) {
    int status = 0;
    // A failed wait still returns true, because the process did start. The caller sees the failure
    // only through errorCode 5, and exitStatus keeps its earlier value.
    if (!platform::GetProcessLauncher().WaitForExit(outcome.pid, &status)) {
      LogMessage(logger, quil::QUIL_LOG_ERROR, kTag,
                 "launchedTaskWithLaunchPath. Exception while fetching terminationStatus");
      errorCode = kLaunchErrorWaitFailed;
    } else {
      // The cast through long extends the sign first, so a status of -1 becomes the largest
      // unsigned long.
      exitStatus = static_cast<unsigned long>(static_cast<long>(status));
    }
  }
  return true;
}

bool LaunchApp(const std::string& appPath, const std::vector<std::string>& arguments,
               const std::optional<platform::ConsoleUser>& asUser, void* logger) {
  // Worked out for the log line only; the launch below is given the bundle path itself.
  const std::string executable = platform::BundleExecutablePath(appPath);
  LogMessage(logger, quil::QUIL_LOG_DEBUG, kTag, "Launching App using command -  %s", executable.c_str());
  for (const std::string& argument : arguments) LogMessage(logger, quil::QUIL_LOG_DEBUG, kTag, " %s", argument.c_str());
  const platform::LaunchOutcome outcome = platform::LaunchApplicationBundle(appPath, arguments, asUser);
  if (!outcome.started) {
    LogMessage(logger, quil::QUIL_LOG_ERROR, kTag, "Launching the App failed with errno %d", outcome.error);
    // Only a failed user switch makes the result false. Any other failure to start is logged and
    // still ends in true.
    if (outcome.userSwitchFailed) {
      LogMessage(logger, quil::QUIL_LOG_WARN, kTag, "Can not change the effective user ID of process.");
      return false;
    }
  }
  return true;
}

}  // namespace

Timings GetTimings() {
  std::lock_guard<std::mutex> hold(g_timingsMutex);
  return g_timings;
}

void SetTimings(const Timings& timings) {
  std::lock_guard<std::mutex> hold(g_timingsMutex);
  g_timings = timings;
}

bool LaunchProcess(const std::string& path, const std::vector<std::string>& arguments, unsigned long& errorCode,
                   bool wait, unsigned long& exitStatus, bool bringToFront, int& /*unused*/, void* logger) {
  // No user is passed, so the new process runs as the current one.
  return Launch(path, arguments, errorCode, wait, exitStatus, bringToFront, std::nullopt, nullptr, logger);
}

bool LaunchProcessDeElevated(const std::string& path, const std::vector<std::string>& arguments,
                             unsigned long& errorCode, bool wait, unsigned long& exitStatus, bool bringToFront,
                             void* logger) {
  LogMessage(logger, quil::QUIL_LOG_INFO, kTag, "Launching process in de elevated mode %s", path.c_str());
  bool same = false;
  std::optional<platform::ConsoleUser> user = ConsoleUserToBecome(&same, logger);
  if (!user) return false;
  // An empty user tells Launch to start the process without a switch.
  if (same) user.reset();  // already the console user: nothing to switch
  const bool launched = Launch(path, arguments, errorCode, wait, exitStatus, bringToFront, user, nullptr, logger);
  if (!launched) LogMessage(logger, quil::QUIL_LOG_ERROR, kTag, "Launching the Process failed.");
  return launched;
}

bool LaunchAppViaOpen(const std::string& appPath, const std::vector<std::string>& arguments, void* logger) {
  // The result is dropped on purpose: failures are already logged inside, and this call promises
  // true.
  LaunchApp(appPath, arguments, std::nullopt, logger);
  return true;
}

bool LaunchAppViaOpenDeElevated(const std::string& appPath, const std::vector<std::string>& arguments, void* logger) {
  LogMessage(logger, quil::QUIL_LOG_INFO, kTag, "Launching App in de elevated mode %s", appPath.c_str());
  bool same = false;
  std::optional<platform::ConsoleUser> user = ConsoleUserToBecome(&same, logger);
  if (!user) return false;
  if (same) user.reset();
  return LaunchApp(appPath, arguments, user, logger);
}

bool OpenURL(const std::string& url, bool addParameters) {
  if (url.empty()) return false;
  std::string target = url;
  if (addParameters) {
    std::multimap<std::string, std::string> parameters{{"mv", "product"}, {"mv2", "mlmc"}};
    target = URLUtils::addQueryParamsToUrl(target, parameters);
  }
  // A handler failure is logged without changing the result, so true means only that the URL was
  // not empty.
  if (!platform::OpenWithDefaultHandler(target)) {
    // The URL may carry tokens: it is not written to the log.
    LogMessage(nullptr, quil::QUIL_LOG_WARN, kTag, "Opening the URL with the default handler failed");
  }
  return true;
}

}  // namespace ProcessUtils
}  // namespace QUILUtils
