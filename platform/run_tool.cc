/*
 * Starts a child with posix_spawn, its standard streams redirected to a pipe or /dev/null, then
 * drains the pipe and reaps the child. The order matters: file actions are recorded before the
 * spawn, and the parent drops its write end before reading.
 */
#include "platform/run_tool.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/unique_fd.h"

extern char** environ;

namespace platform {
namespace {

// Ties the file actions to the scope, so that every early return in RunTool destroys them.
struct SpawnActions {
  posix_spawn_file_actions_t actions;
  SpawnActions() { posix_spawn_file_actions_init(&actions); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
};

}  // namespace

ToolRun RunTool(const std::vector<std::string>& argv, bool captureOutput, bool joinStandardError) {
  ToolRun run;
  if (argv.empty()) return run;
  std::vector<char*> args;
  // These pointers refer to the strings in argv, which outlive the spawn; the null added below
  // ends the list.
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  UniqueFd readEnd, writeEnd;
  SpawnActions spawn;
  if (captureOutput) {
    int fds[2];
    // Close-on-exec keeps the original pipe ends out of the program; the copies made by dup2 do
    // not carry the flag.
    if (pipe2(fds, O_CLOEXEC) != 0) return run;
    readEnd.reset(fds[0]);
    writeEnd.reset(fds[1]);
    posix_spawn_file_actions_adddup2(&spawn.actions, writeEnd.get(), STDOUT_FILENO);
    if (joinStandardError) {
      posix_spawn_file_actions_adddup2(&spawn.actions, writeEnd.get(), STDERR_FILENO);
    } else {
      posix_spawn_file_actions_addopen(&spawn.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
  } else {
    posix_spawn_file_actions_addopen(&spawn.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&spawn.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&spawn.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

  pid_t pid = 0;
  if (posix_spawn(&pid, args[0], &spawn.actions, nullptr, args.data(), environ) != 0) return run;
  run.started = true;
  if (captureOutput) {
    // While the parent holds a write end, read would never report end of file.
    writeEnd.reset();
    char buffer[8192];
    for (;;) {
      ssize_t n = read(readEnd.get(), buffer, sizeof buffer);
      if (n > 0) {
        run.output.append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    // A signal only interrupts the wait, so it is retried. On another error the result has started
    // true and exitStatus still -1.
    if (errno != EINTR) return run;
  }
  run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

}  // namespace platform
