// A forked child for tests that need a second process (a lock holder, a user dropped to another uid): it runs a
// body and reports back through a pipe, one byte or one integer at a time. A child still running when the object
// goes is killed.
//
// Thread rules: made, read and destroyed on one thread. Ownership: the object owns the child and the pipe.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace testsupport {

class ForkedChild {
 public:
  explicit ForkedChild(const std::function<void(int writeFd)>& body) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid = fork();
    if (pid == 0) {
      close(fds[0]);
      body(fds[1]);
      _exit(0);
    }
    close(fds[1]);
    readFd = fds[0];
  }
  ~ForkedChild() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (readFd != -1) close(readFd);
  }
  ForkedChild(const ForkedChild&) = delete;
  ForkedChild& operator=(const ForkedChild&) = delete;

  // Child side.
  static void Report(int fd, char value) {
    ssize_t n = write(fd, &value, 1);
    (void)n;
  }
  static void ReportInt(int fd, int value) {
    ssize_t n = write(fd, &value, sizeof(value));
    (void)n;
  }

  // Parent side: the next reported byte, or 0 when the child ended without one.
  char Next() {
    char value = 0;
    return read(readFd, &value, 1) == 1 ? value : 0;
  }
  // The next reported integer, or `missing` when the child ended without one.
  int NextInt(int missing = -999) {
    int value = 0;
    return read(readFd, &value, sizeof(value)) == static_cast<ssize_t>(sizeof(value)) ? value : missing;
  }
  void Kill() {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
  // The wait status of the ended child.
  int Wait() {
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
    return status;
  }

  pid_t pid = -1;
  int readFd = -1;
};

}  // namespace testsupport
