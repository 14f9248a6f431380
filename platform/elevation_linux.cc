#include "platform/elevation.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "platform/console_user.h"
#include "platform/process_launcher.h"
#include "platform/system_root.h"

extern char** environ;

namespace platform {
namespace {

constexpr char kElevationToolPath[] = "/usr/bin/pkexec";
// pkexec's exit statuses when it ran nothing: the prompt dismissed, or not authorised (also: no agent to ask).
constexpr int kToolDismissedStatus = 126;
constexpr int kToolRefusedStatus = 127;
// What our child reports when it could not run the program at all.
constexpr int kExecFailedStatus = 125;
constexpr size_t kReadyLineLimit = 64;
constexpr char kHelperInstallFolder[] = "/usr/local/libexec";
constexpr char kRootPath[] = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

bool HaveElevationTool() { return access(kElevationToolPath, X_OK) == 0; }

class LinuxElevation : public ElevationService {
 public:
  int StartPrivilegedHelper(const std::string& helperProgram, pid_t clientPid) override {
    ReapEnded();
    std::vector<std::string> command;
    const bool throughTool = geteuid() != 0;
    if (throughTool) {
      if (!HaveElevationTool()) return kElevationUnavailable;
      command.push_back(kElevationToolPath);
    }
    command.push_back(helperProgram);
    command.push_back(kHelperServeArgument);
    command.push_back(kHelperClientPidArgument + std::to_string(clientPid));
    return SpawnAndAwaitReady(command, throughTool);
  }

  int RunWithPrivileges(const std::string& program, const std::vector<std::string>& arguments) override {
    LaunchRequest request;
    request.detached = true;
    if (geteuid() == 0) {
      request.path = program;
      request.arguments = arguments;
    } else {
      if (!HaveElevationTool()) return kElevationUnavailable;
      request.path = kElevationToolPath;
      request.arguments.push_back(program);
      request.arguments.insert(request.arguments.end(), arguments.begin(), arguments.end());
    }
    return GetProcessLauncher().Launch(request).started ? kElevationGranted : kElevationFailed;
  }

 private:
  // Runs the command with its standard output on a pipe and reads until the ready line or the end of the output.
  int SpawnAndAwaitReady(const std::vector<std::string>& command, bool throughTool) {
    std::vector<std::string> strings = command;
    std::vector<char*> argv;
    for (std::string& s : strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    int output[2];
    if (pipe2(output, O_CLOEXEC) != 0) return kElevationFailed;
    const pid_t pid = fork();
    if (pid < 0) {
      close(output[0]);
      close(output[1]);
      return kElevationFailed;
    }
    if (pid == 0) {
      // Only the three standard descriptors reach the program; its output is the pipe.
      if (dup2(output[1], STDOUT_FILENO) < 0) _exit(kExecFailedStatus);
      close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
      execve(argv[0], argv.data(), environ);
      _exit(kExecFailedStatus);
    }
    close(output[1]);
    std::string line;
    char c;
    for (;;) {
      const ssize_t n = read(output[0], &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || c == '\n' || line.size() >= kReadyLineLimit) break;
      line.push_back(c);
    }
    close(output[0]);
    if (line == kHelperReadyLine) {
      std::lock_guard<std::mutex> guard(lock_);
      serving_.push_back(pid);
      return kElevationGranted;
    }
    // The program ended (or closed its output) without serving: why, from its exit status.
    int raw = 0;
    pid_t rc;
    do {
      rc = waitpid(pid, &raw, 0);
    } while (rc < 0 && errno == EINTR);
    if (rc != pid || !WIFEXITED(raw)) return kElevationFailed;
    if (throughTool && WEXITSTATUS(raw) == kToolDismissedStatus) return kElevationCancelled;
    if (throughTool && WEXITSTATUS(raw) == kToolRefusedStatus) return kElevationDenied;
    return kElevationFailed;
  }

  // Helpers started earlier that have ended since are reaped here.
  void ReapEnded() {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<pid_t> running;
    for (pid_t pid : serving_) {
      if (waitpid(pid, nullptr, WNOHANG) == 0) running.push_back(pid);
    }
    serving_ = std::move(running);
  }

  std::mutex lock_;
  std::vector<pid_t> serving_;  // guarded by lock_
};

std::atomic<ElevationService*> g_override{nullptr};

}  // namespace

ElevationService& GetElevation() {
  if (ElevationService* service = g_override.load()) return *service;
  static LinuxElevation linux_service;
  return linux_service;
}

void SetElevationForTesting(ElevationService* service) { g_override.store(service); }

std::string HelperInstallFolder() { return Rooted(kHelperInstallFolder); }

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
