#include "platform/elevation.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/console_user.h"
#include "platform/exclusive_create.h"
#include "platform/process_launcher.h"
#include "platform/program_identity.h"
#include "platform/safe_open.h"
#include "platform/system_root.h"

extern char** environ;

namespace platform {
namespace {

constexpr char kElevationToolPath[] = "/usr/bin/pkexec";
// pkexec's exit statuses when it ran nothing: the prompt dismissed; or not authorised, not asked, or another error.
constexpr int kToolDismissedStatus = 126;
constexpr int kToolRefusedStatus = 127;
// What pkexec says on standard error when it ran nothing, for the causes one exit status covers: polkit's answer
// was no (the administrator refused, or the password failed).
constexpr char kToolNotAuthorisedText[] = "Not authorized";
// Nobody could be asked: no system bus or no polkit service to ask (pkexec names the authority it cannot reach),
// or no authentication agent to show the prompt (without a terminal pkexec cannot make its own either).
constexpr const char* kToolCannotAskTexts[] = {
    "Error getting authority",
    "Error checking for authorization",
    "No authentication agent found",
    "Error creating textual authentication agent",
    "Error registering local authentication agent",
};
// The first words of what pkexec said that are kept in a cause.
constexpr size_t kToolLineLimit = 300;
// What our child reports when it could not run the program at all.
constexpr int kExecFailedStatus = 125;
constexpr size_t kReadyLineLimit = 64;
// How much of a started process's standard error is kept for the cause of a failed elevation.
constexpr size_t kToolTextLimit = 4096;
constexpr size_t kTapChunk = 4096;
constexpr char kHelperInstallFolder[] = "/usr/local/libexec";
constexpr char kPolkitActionsFolder[] = "/usr/share/polkit-1/actions";
// The largest helper program compared with its installed copy.
constexpr size_t kHelperProgramLimit = size_t{256} << 20;
constexpr char kRootPath[] = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

std::mutex g_toolLock;
std::string g_testTool;  // guarded by g_toolLock

std::string TestTool() {
  std::lock_guard<std::mutex> guard(g_toolLock);
  return g_testTool;
}

// The standard error of a started process, passed on to this process's as it comes, with its beginning kept for
// the cause of a failed elevation. A thread of its own reads it until every writer has closed it (the process and
// whatever it started); it holds nothing but the pipe's end and this object, and is not joined: once the elevation
// served, the program's later messages keep passing through it for as long as the program runs.
class ErrorTap {
 public:
  static std::shared_ptr<ErrorTap> Start(UniqueFd readEnd) {
    auto tap = std::make_shared<ErrorTap>();
    std::thread([tap, fd = std::make_shared<UniqueFd>(std::move(readEnd))] { tap->Run(fd->get()); }).detach();
    return tap;
  }

  // What the process said, once its output has ended.
  std::string Text() {
    std::unique_lock<std::mutex> guard(lock_);
    ended_.wait(guard, [this] { return done_; });
    return text_;
  }

 private:
  void Run(int fd) {
    char chunk[kTapChunk];
    for (;;) {
      const ssize_t n = read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (ssize_t done = 0; done < n;) {
        const ssize_t w = write(STDERR_FILENO, chunk + done, static_cast<size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        done += w;
      }
      std::lock_guard<std::mutex> guard(lock_);
      text_.append(chunk, static_cast<size_t>(n) < kToolTextLimit - text_.size() ? static_cast<size_t>(n)
                                                                                   : kToolTextLimit - text_.size());
    }
    {
      std::lock_guard<std::mutex> guard(lock_);
      done_ = true;
    }
    ended_.notify_all();
  }

  std::mutex lock_;
  std::condition_variable ended_;
  bool done_ = false;  // guarded by lock_
  std::string text_;   // guarded by lock_
};

// A child of ours, reaped once: by whoever asks how it ended, or by the service's sweep of ended children.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  // The wait status; blocks until the child has ended.
  int Wait() {
    std::lock_guard<std::mutex> guard(lock_);
    Reap(0);
    return raw_;
  }
  // True once the child has ended and is reaped.
  bool ReapIfEnded() {
    std::lock_guard<std::mutex> guard(lock_);
    return Reap(WNOHANG);
  }

 private:
  bool Reap(int flags) {
    if (reaped_) return true;
    pid_t rc;
    do {
      rc = waitpid(pid_, &raw_, flags);
    } while (rc < 0 && errno == EINTR);
    if (rc == 0) return false;
    // Reaped, or not ours to wait for any more: nothing to wait for either way.
    if (rc != pid_) raw_ = W_EXITCODE(kExecFailedStatus, 0);
    reaped_ = true;
    return true;
  }

  const pid_t pid_;
  std::mutex lock_;
  bool reaped_ = false;  // guarded by lock_
  int raw_ = 0;          // guarded by lock_
};

struct Spawned {
  std::shared_ptr<Child> child;
  UniqueFd handle;  // pidfd
  UniqueFd output;  // the read end of its standard output, when asked for
  std::shared_ptr<ErrorTap> errors;
};

// Runs the command (an argument vector, no shell) with this process's environment, its standard error through a
// tap and, when asked, its standard output on a pipe. No child when the start failed.
Spawned Spawn(const std::vector<std::string>& command, bool captureOutput) {
  Spawned out;
  std::vector<std::string> strings = command;
  std::vector<char*> argv;
  for (std::string& s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  int output[2] = {-1, -1};
  int errors[2] = {-1, -1};
  if ((captureOutput && pipe2(output, O_CLOEXEC) != 0) || pipe2(errors, O_CLOEXEC) != 0) {
    for (int fd : {output[0], output[1], errors[0], errors[1]}) {
      if (fd >= 0) close(fd);
    }
    return out;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    // Only the three standard descriptors reach the program.
    if ((captureOutput && dup2(output[1], STDOUT_FILENO) < 0) || dup2(errors[1], STDERR_FILENO) < 0) {
      _exit(kExecFailedStatus);
    }
    close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    execve(argv[0], argv.data(), environ);
    _exit(kExecFailedStatus);
  }
  if (output[1] >= 0) close(output[1]);
  close(errors[1]);
  UniqueFd outputEnd(output[0]);
  UniqueFd errorEnd(errors[0]);
  if (pid < 0) return out;
  out.child = std::make_shared<Child>(pid);
  out.handle = OpenProcessHandle(pid);
  out.output = std::move(outputEnd);
  out.errors = ErrorTap::Start(std::move(errorEnd));
  return out;
}

bool Contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// The last line of what the tool said that names an error (pkexec's warnings come before its answer), bounded.
std::string ToolLine(const std::string& said) {
  std::string found;
  size_t start = 0;
  while (start < said.size()) {
    size_t end = said.find('\n', start);
    if (end == std::string::npos) end = said.size();
    const std::string line = said.substr(start, end - start);
    if (line.find("Error") != std::string::npos || line.find("Refusing") != std::string::npos ||
        line.find("Cannot") != std::string::npos || line.find("must") != std::string::npos) {
      found = line;
    }
    start = end + 1;
  }
  if (found.empty()) found = said.substr(0, said.find('\n'));
  return found.substr(0, kToolLineLimit);
}

// Why a process started for an elevation ended before it served: its wait status and what it said.
ElevationOutcome EndedBeforeServing(int raw, const std::string& said, bool throughTool) {
  ElevationOutcome outcome;
  if (!WIFEXITED(raw)) {
    outcome.cause = "the program was ended by signal " + std::to_string(WTERMSIG(raw)) + " before it served";
    return outcome;
  }
  const int status = WEXITSTATUS(raw);
  if (throughTool && status == kToolDismissedStatus) {
    outcome.status = kElevationCancelled;
    outcome.cause = "the administrator's authorisation was dismissed";
  } else if (throughTool && status == kToolRefusedStatus && Contains(said, kToolNotAuthorisedText)) {
    outcome.status = kElevationDenied;
    outcome.cause = "an administrator's authorisation was not given";
  } else if (throughTool && status == kToolRefusedStatus &&
             std::any_of(std::begin(kToolCannotAskTexts), std::end(kToolCannotAskTexts),
                         [&](const char* text) { return Contains(said, text); })) {
    outcome.status = kElevationUnavailable;
    outcome.cause = Contains(said, "agent")
                        ? "no polkit authentication agent runs in this session to ask for an administrator's password"
                        : "the polkit service cannot be reached (no system bus, or no polkitd)";
    outcome.cause += " (the elevation tool said: " + ToolLine(said) + ")";
  } else if (throughTool && status == kToolRefusedStatus) {
    outcome.cause = "the elevation tool did not run the program: " + ToolLine(said);
  } else if (status == kExecFailedStatus) {
    outcome.cause = "the program could not be started";
  } else {
    outcome.cause = "the program ended with status " + std::to_string(status) + " before it served";
  }
  return outcome;
}

// The whole program file, bounded; none when it cannot be read.
std::optional<std::string> ProgramBytes(const UniqueFd& fd) {
  std::string bytes;
  if (!fd.valid() || !ReadAtMost(fd.get(), kHelperProgramLimit, bytes)) return std::nullopt;
  return bytes;
}

// What the elevation tool runs for `helperProgram`: its installed copy (HelperInstallFolder, the same name) when
// that is root's, unshared, and the same program; otherwise `helperProgram` itself, which installs its copy.
// pkexec picks the installer's own polkit action by the path it runs (the action's exec.path names the installed
// copy), so its prompt names the installer and what it will do; a first install or an update runs the bundle's
// program under pkexec's general action instead.
std::string ProgramForTool(const std::string& helperProgram) {
  const size_t slash = helperProgram.rfind('/');
  const std::string installed =
      HelperInstallFolder() + "/" + (slash == std::string::npos ? helperProgram : helperProgram.substr(slash + 1));
  if (installed == helperProgram) return helperProgram;
  const std::optional<std::string> copy = ProgramBytes(OpenRootOnlyFile(installed));
  if (!copy) return helperProgram;
  SafeOpenOptions options;
  options.maxSize = static_cast<off_t>(kHelperProgramLimit);
  const std::optional<std::string> given = ProgramBytes(OpenRegularFile(helperProgram, options));
  return given && *given == *copy ? installed : helperProgram;
}

class LinuxElevation : public ElevationService {
 public:
  ElevationOutcome StartPrivilegedHelper(const std::string& helperProgram, pid_t clientPid) override {
    ReapEnded();
    std::vector<std::string> command;
    const std::optional<std::string> tool = Tool();
    if (tool) {
      if (!HaveTool(*tool)) return NoTool(*tool);
      command.push_back(*tool);
      command.push_back(ProgramForTool(helperProgram));
    } else {
      command.push_back(helperProgram);
    }
    command.push_back(kHelperServeArgument);
    command.push_back(kHelperClientPidArgument + std::to_string(clientPid));
    Spawned helper = Spawn(command, true);
    if (!helper.child) return {kElevationFailed, "the program could not be started"};

    std::string line;
    char c;
    for (;;) {
      const ssize_t n = read(helper.output.get(), &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || c == '\n' || line.size() >= kReadyLineLimit) break;
      line.push_back(c);
    }
    helper.output.reset();
    if (line == kHelperReadyLine) {
      Keep(helper.child);
      return {kElevationGranted, ""};
    }
    // The program ended (or closed its output) without serving: why, from its exit status and what it said.
    const int raw = helper.child->Wait();
    return EndedBeforeServing(raw, helper.errors->Text(), tool.has_value());
  }

  PrivilegedRun RunWithPrivileges(const std::string& program, const std::vector<std::string>& arguments) override {
    ReapEnded();
    PrivilegedRun run;
    const std::optional<std::string> tool = Tool();
    if (!tool) {
      // Root needs nobody's answer: the program starts at once.
      LaunchRequest request;
      request.detached = true;
      request.path = program;
      request.arguments = arguments;
      const bool started = GetProcessLauncher().Launch(request).started;
      run.status = started ? kElevationGranted : kElevationFailed;
      run.ended = [started] {
        return started ? ElevationOutcome{kElevationGranted, ""}
                       : ElevationOutcome{kElevationFailed, "the program could not be started"};
      };
      return run;
    }
    if (!HaveTool(*tool)) {
      const ElevationOutcome none = NoTool(*tool);
      run.status = none.status;
      run.ended = [none] { return none; };
      return run;
    }
    std::vector<std::string> command = {*tool, program};
    command.insert(command.end(), arguments.begin(), arguments.end());
    // Not detached: the tool refuses a caller that is gone, and its end is the answer when it ran nothing.
    Spawned started = Spawn(command, false);
    if (!started.child) {
      run.ended = [] { return ElevationOutcome{kElevationFailed, "the elevation tool could not be started"}; };
      return run;
    }
    Keep(started.child);
    run.status = kElevationGranted;
    run.process = std::move(started.handle);
    run.ended = [child = started.child, errors = started.errors] {
      return EndedBeforeServing(child->Wait(), errors->Text(), true);
    };
    return run;
  }

 private:
  // The elevation tool to go through, or nullopt when this process is root and needs none.
  static std::optional<std::string> Tool() {
    const std::string test = TestTool();
    if (!test.empty()) return test;
    if (geteuid() == 0) return std::nullopt;
    return std::string(kElevationToolPath);
  }
  static bool HaveTool(const std::string& tool) { return access(tool.c_str(), X_OK) == 0; }
  static ElevationOutcome NoTool(const std::string& tool) {
    return {kElevationUnavailable, "there is no elevation tool at " + tool};
  }

  void Keep(const std::shared_ptr<Child>& child) {
    std::lock_guard<std::mutex> guard(lock_);
    children_.push_back(child);
  }

  // Children started earlier that have ended since are reaped here.
  void ReapEnded() {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<std::shared_ptr<Child>> running;
    for (const std::shared_ptr<Child>& child : children_) {
      if (!child->ReapIfEnded()) running.push_back(child);
    }
    children_ = std::move(running);
  }

  std::mutex lock_;
  std::vector<std::shared_ptr<Child>> children_;  // guarded by lock_
};

std::atomic<ElevationService*> g_override{nullptr};

}  // namespace

ElevationService& GetElevation() {
  if (ElevationService* service = g_override.load()) return *service;
  static LinuxElevation linux_service;
  return linux_service;
}

void SetElevationForTesting(ElevationService* service) { g_override.store(service); }

void SetElevationToolForTesting(const std::string& path) {
  std::lock_guard<std::mutex> guard(g_toolLock);
  g_testTool = path;
}

std::string HelperInstallFolder() { return Rooted(kHelperInstallFolder); }

std::string PolkitActionsFolder() { return Rooted(kPolkitActionsFolder); }

std::vector<std::string> PlainRootEnvironment(std::optional<uid_t> caller) {
  std::vector<std::string> out = {kRootPath, "HOME=/root", "USER=root", "LOGNAME=root", "SHELL=/bin/sh"};
  for (char** e = environ; e && *e; ++e) {
    const std::string variable = *e;
    const std::string name = variable.substr(0, variable.find('='));
    if (name == "LANG" || name == "LANGUAGE" || name.rfind("LC_", 0) == 0) out.push_back(variable);
  }
  if (caller) out.push_back(ElevationToolCallerEntry(*caller));
  return out;
}

}  // namespace platform
