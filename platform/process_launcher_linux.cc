/*
 * Turns a LaunchRequest into a running program, or into the errno of the step that failed.
 * ExecImage lays out argv and envp first; a plain request then goes through posix_spawn, while a
 * user switch, a detached start, a program descriptor or null input goes through fork and
 * ExecInChild. On that second path the child answers over a close-on-exec pipe: a ChildFailure
 * record means nothing ran, and end of file without one is taken as a successful exec. The
 * request-building functions at the end go through GetProcessLauncher(), so a replaced launcher
 * receives them too.
 */
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <linux/close_range.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/process_launcher.h"
#include "platform/property_list.h"

extern char** environ;

namespace platform {
namespace {

constexpr char kDefaultHandlerPath[] = "/usr/bin/xdg-open";
constexpr char kNullDevice[] = "/dev/null";
constexpr char kUserPath[] = "/usr/local/bin:/usr/bin:/bin";
constexpr char kDefaultShell[] = "/bin/sh";

// What a child that could not exec reports on its error pipe.
struct ChildFailure {
  int userSwitch;  // 1 when the user switch failed
  int error;
};

// A program started for a user gets the user's environment only: the user's identity, a plain PATH, and of ours
// only what belongs to the user's session (display, locale), never root's own variables.
std::vector<std::string> UserEnvironment(const ConsoleUser& user) {
  std::vector<std::string> out = {"HOME=" + user.home, "USER=" + user.name, "LOGNAME=" + user.name,
                                  std::string("PATH=") + kUserPath};
  std::string shell = kDefaultShell;
  passwd entry{};
  passwd* found = nullptr;
  // Holds the strings that the passwd entry points into, so it must outlive the use of pw_shell
  // below.
  std::vector<char> buffer(16384);
  if (getpwuid_r(user.uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_shell &&
      *found->pw_shell) {
    shell = found->pw_shell;
  }
  out.push_back("SHELL=" + shell);
  for (char** e = environ; e && *e; ++e) {
    const std::string variable = *e;
    const std::string name = variable.substr(0, variable.find('='));
    if (name == "DISPLAY" || name == "WAYLAND_DISPLAY" || name == "LANG" || name == "LANGUAGE" ||
        name.rfind("LC_", 0) == 0) {
      out.push_back(variable);
    }
  }
  // The session's runtime folder and bus are the user's, not those of root's environment.
  const std::string runtime = "/run/user/" + std::to_string(user.uid);
  struct stat status{};
  // Both variables are set only when the folder exists and belongs to the user; without a session
  // they are left out.
  if (stat(runtime.c_str(), &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == user.uid) {
    out.push_back("XDG_RUNTIME_DIR=" + runtime);
    out.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime + "/bus");
  }
  return out;
}

// argv and envp prepared before fork, so that the child only makes async-signal-safe calls.
struct ExecImage {
  std::vector<std::string> strings;
  std::vector<char*> argv;
  std::vector<std::string> environmentStrings;
  std::vector<char*> envp;

  explicit ExecImage(const LaunchRequest& request) {
    strings.push_back(request.path);
    strings.insert(strings.end(), request.arguments.begin(), request.arguments.end());
    // Pointers are taken only once the vector is complete: a later push_back could move the
    // strings and leave argv dangling. For the same reason the image is passed by reference and
    // its strings stay untouched until exec.
    for (std::string& s : strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    // An explicit environment wins even when asUser is set; UserEnvironment is then not consulted.
    if (request.environment) {
      environmentStrings = *request.environment;
    } else if (request.asUser) {
      environmentStrings = UserEnvironment(*request.asUser);
    } else {
      for (char** e = environ; e && *e; ++e) environmentStrings.emplace_back(*e);
    }
    for (std::string& s : environmentStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
  }
};

void WriteAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    size -= static_cast<size_t>(n);
  }
}

// Returns fewer bytes than asked for at end of file or on an error; callers compare the count with
// the full record size to tell a whole record from none.
ssize_t ReadAll(int fd, void* data, size_t size) {
  char* p = static_cast<char*>(data);
  size_t got = 0;
  while (got < size) {
    ssize_t n = read(fd, p + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

// In the forked child: become the user, redirect, exec. Never returns.
[[noreturn]] void ExecInChild(const LaunchRequest& request, ExecImage& image, int errorFd) {
  if (request.inputFromNull || request.asUser) {
    // A session of its own (no controlling terminal of ours to push input into) and no input of ours.
    setsid();
    int input = open(kNullDevice, O_RDONLY | O_CLOEXEC);
    if (input < 0 || dup2(input, STDIN_FILENO) < 0) {
      // When a user was asked for, a failure here is also reported as a failed switch, because
      // nothing ran as that user.
      ChildFailure failure{request.asUser ? 1 : 0, errno};
      WriteAll(errorFd, &failure, sizeof failure);
      _exit(127);
    }
  }
  if (request.asUser) {
    const uid_t uid = request.asUser->uid;
    const gid_t gid = request.asUser->gid;
    // The order matters: groups and group ids are changed while the process still has root's
    // rights, since after setresuid to an ordinary user the other two calls would be refused.
    bool switched = setgroups(0, nullptr) == 0 && setresgid(gid, gid, gid) == 0 && setresuid(uid, uid, uid) == 0;
    uid_t ru, eu, su;
    gid_t rg, eg, sg;
    // The ids are read back, so that a launch goes ahead only when real, effective and saved ids
    // all hold the requested values.
    switched = switched && getresuid(&ru, &eu, &su) == 0 && getresgid(&rg, &eg, &sg) == 0 && ru == uid && eu == uid &&
               su == uid && rg == gid && eg == gid && sg == gid;
    // Root must not be regained once dropped.
    if (switched && uid != 0 && setuid(0) == 0) switched = false;
    if (!switched) {
      // Differing ids or a setuid(0) that succeeds set no errno themselves, so EPERM stands in
      // when it is 0.
      ChildFailure failure{1, errno != 0 ? errno : EPERM};
      WriteAll(errorFd, &failure, sizeof failure);
      _exit(127);
    }
    // Descriptors that this (root) process opened are not handed to the user's program.
    close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  }
  if (request.discardOutput) {
    int null = open(kNullDevice, O_WRONLY | O_CLOEXEC);
    // Only standard output is redirected; standard error stays inherited. If the null device
    // cannot be opened, the program still starts with the output it has.
    if (null >= 0) dup2(null, STDOUT_FILENO);
  }
  if (request.executableFd >= 0) {
    fexecve(request.executableFd, image.argv.data(), image.envp.data());
  } else {
    execve(image.argv[0], image.argv.data(), image.envp.data());
  }
  // Reached only when exec failed; a successful exec replaces this code and closes errorFd through
  // its close-on-exec flag.
  ChildFailure failure{0, errno};
  WriteAll(errorFd, &failure, sizeof failure);
  _exit(127);
}

LaunchOutcome SpawnDirect(const LaunchRequest& request, ExecImage& image) {
  LaunchOutcome outcome;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (request.discardOutput) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, kNullDevice, O_WRONLY, 0);
  }
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, image.argv[0], &actions, nullptr, image.argv.data(), image.envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    // posix_spawn returns the error number itself, so errno is not consulted.
    outcome.error = rc;
    return outcome;
  }
  outcome.started = true;
  outcome.pid = pid;
  return outcome;
}

void ReapChild(pid_t pid) {
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// fork + exec, for a user switch or a detached start (an intermediate child forks the program and exits at once,
// so the program is handed to the system's reaper).
LaunchOutcome ForkAndExec(const LaunchRequest& request, ExecImage& image) {
  LaunchOutcome outcome;
  int errorPipe[2];
  // Carries the program's pid back from the intermediate child; it stays at -1 and unused for a
  // start that is not detached.
  int pidPipe[2] = {-1, -1};
  if (pipe2(errorPipe, O_CLOEXEC) != 0) {
    outcome.error = errno;
    return outcome;
  }
  // Both pipes exist before the fork, so running out of descriptors is reported without any
  // process to clean up.
  if (request.detached && pipe2(pidPipe, O_CLOEXEC) != 0) {
    outcome.error = errno;
    close(errorPipe[0]);
    close(errorPipe[1]);
    return outcome;
  }
  const pid_t child = fork();
  if (child < 0) {
    outcome.error = errno;
    close(errorPipe[0]);
    close(errorPipe[1]);
    if (request.detached) {
      close(pidPipe[0]);
      close(pidPipe[1]);
    }
    return outcome;
  }
  if (child == 0) {
    close(errorPipe[0]);
    if (request.detached) {
      close(pidPipe[0]);
      const pid_t program = fork();
      if (program < 0) {
        ChildFailure failure{0, errno};
        WriteAll(errorPipe[1], &failure, sizeof failure);
        _exit(127);
      }
      // The intermediate child passes on the pid and exits; the inner child, where fork returned
      // 0, falls through to ExecInChild.
      if (program > 0) {
        WriteAll(pidPipe[1], &program, sizeof program);
        _exit(0);
      }
    }
    ExecInChild(request, image, errorPipe[1]);
  }
  // The parent must drop its own write end, or the read below would wait forever for an end of
  // file.
  close(errorPipe[1]);
  pid_t program = child;
  if (request.detached) {
    close(pidPipe[1]);
    // Waiting before reading cannot stall the intermediate child, as one pid_t fits easily in the
    // pipe's buffer.
    ReapChild(child);
    // A failed inner fork writes no pid, so the read comes up short; its errno then arrives on the
    // error pipe.
    if (ReadAll(pidPipe[0], &program, sizeof program) != sizeof program) program = -1;
    close(pidPipe[0]);
  }
  ChildFailure failure{};
  // Blocks until the program has been executed or has failed, so the caller learns of an exec
  // error from the launch itself.
  const ssize_t got = ReadAll(errorPipe[0], &failure, sizeof failure);
  close(errorPipe[0]);
  if (got == sizeof failure) {
    // A failed direct child is still ours and would remain a zombie; a detached one was left to
    // the system's reaper when its parent exited.
    if (!request.detached) ReapChild(child);
    outcome.error = failure.error;
    outcome.userSwitchFailed = failure.userSwitch != 0;
    return outcome;
  }
  // No failure record and no pid either, for instance when the intermediate child was killed
  // before it wrote.
  if (program <= 0) {
    outcome.error = ECHILD;
    return outcome;
  }
  outcome.started = true;
  outcome.pid = program;
  return outcome;
}

class LinuxProcessLauncher : public ProcessLauncher {
 public:
  LaunchOutcome Launch(const LaunchRequest& request) override {
    if (request.path.empty()) {
      LaunchOutcome outcome;
      outcome.error = ENOENT;
      return outcome;
    }
    ExecImage image(request);
    // An environment or discarded output alone stays on the direct path, because envp and a file
    // action cover them; the other options need steps in a forked child.
    if (!request.asUser && !request.detached && request.executableFd < 0 && !request.inputFromNull) {
      return SpawnDirect(request, image);
    }
    return ForkAndExec(request, image);
  }

  bool WaitForExit(pid_t pid, int* status) override {
    int raw = 0;
    pid_t rc;
    do {
      rc = waitpid(pid, &raw, 0);
    } while (rc < 0 && errno == EINTR);
    // A detached program is no child of this process, so waitpid fails with ECHILD and the answer
    // is false.
    if (rc != pid) return false;
    // exit(3) stores 3; an end by SIGKILL stores 9.
    if (status != nullptr) *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : WIFSIGNALED(raw) ? WTERMSIG(raw) : raw;
    return true;
  }
};

LinuxProcessLauncher& LinuxLauncher() {
  static LinuxProcessLauncher launcher;
  return launcher;
}

// Null means that the Linux launcher is in use.
std::atomic<ProcessLauncher*> g_launcher{nullptr};

bool IsSchemeCharacter(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

}  // namespace

ProcessLauncher& GetProcessLauncher() {
  ProcessLauncher* replaced = g_launcher.load();
  return replaced ? *replaced : LinuxLauncher();
}

void SetProcessLauncherForTesting(ProcessLauncher* launcher) { g_launcher.store(launcher); }

bool IsOpenableTarget(const std::string& target) {
  if (target.empty()) return false;
  if (target[0] == '/') return true;
  if (!std::isalpha(static_cast<unsigned char>(target[0]))) return false;
  size_t i = 1;
  while (i < target.size() && IsSchemeCharacter(target[i])) ++i;
  return i < target.size() && target[i] == ':';
}

bool OpenWithDefaultHandler(const std::string& target) {
  if (!IsOpenableTarget(target)) return false;
  return LaunchForConsoleUser(kDefaultHandlerPath, {target}).started;
}

LaunchOutcome LaunchForConsoleUser(const std::string& path, const std::vector<std::string>& arguments) {
  LaunchRequest request;
  request.path = path;
  request.arguments = arguments;
  request.detached = true;
  request.discardOutput = true;
  if (geteuid() == 0) {
    // Browsers and file managers run as the person at the console: root only when root is the one at the display.
    std::optional<ConsoleUser> user = UserToLaunchFor();
    if (!user) {
      LaunchOutcome nobody;
      // error stays 0 here, since no system call failed; this flag alone tells the reason.
      nobody.userSwitchFailed = true;
      return nobody;
    }
    // The switch is skipped only when the user is root and the real uid is root's as well. With an
    // effective uid of 0 but another real one, even root is switched to, which sets all ids and
    // builds a fresh environment.
    if (user->uid != geteuid() || getuid() != geteuid()) request.asUser = std::move(user);
  }
  return GetProcessLauncher().Launch(request);
}

std::string BundleExecutablePath(const std::string& appPath) {
  std::string bundle = appPath;
  while (bundle.size() > 1 && bundle.back() == '/') bundle.pop_back();
  struct stat info {};
  if (stat(bundle.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return appPath;
  std::string executable;
  if (std::optional<PlistValue> plist = ReadPropertyListFile(bundle + "/Contents/Info.plist")) {
    executable = plist->FindString("CFBundleExecutable").value_or("");
  }
  // Covers an unreadable plist as well as a missing or empty key.
  if (executable.empty()) {
    const size_t slash = bundle.find_last_of('/');
    executable = slash == std::string::npos ? bundle : bundle.substr(slash + 1);
    const size_t dot = executable.rfind(".app");
    // Only a trailing ".app" is cut: "/opt/Editor.app/" becomes "/opt/Editor.app", the name
    // "Editor.app" has its suffix at 6, and 6 + 4 equals its size 10, giving
    // "/opt/Editor.app/Contents/MacOS/Editor".
    if (dot != std::string::npos && dot + 4 == executable.size()) executable.erase(dot);
  }
  return bundle + "/Contents/MacOS/" + executable;
}

LaunchOutcome LaunchApplicationBundle(const std::string& appPath, const std::vector<std::string>& arguments,
                                      const std::optional<ConsoleUser>& asUser) {
  LaunchRequest request;
  request.path = BundleExecutablePath(appPath);
  request.arguments = arguments;
  // Taken as given: unlike LaunchForConsoleUser, this does not look up a user when running as
  // root.
  request.asUser = asUser;
  request.detached = true;
  request.discardOutput = true;
  return GetProcessLauncher().Launch(request);
}

}  // namespace platform
