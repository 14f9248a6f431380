// Test support of the lock and logging tests: a private system root with a fake console user whose home lies
// inside it, forked children with a pipe back to the parent, and clean-up of the semaphore sets a test made.
#pragma once

#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/internal/sysv_semaphore_set.h"
#include "platform/fakes/console_user_fake.h"
#include "platform/system_root.h"
#include "testsupport/test_files.h"
#include "testsupport/user_home.h"

namespace logtest {

using testsupport::ReadFile;
using testsupport::WriteFile;

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

inline std::vector<std::string> Split(const std::string& line, const std::string& separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t at; (at = line.find(separator, start)) != std::string::npos; start = at + separator.size()) {
    parts.push_back(line.substr(start, at - start));
  }
  parts.push_back(line.substr(start));
  return parts;
}

// A temporary system root holding tmp/ and the console user's home; removed with its semaphore sets.
class Sandbox {
 public:
  explicit Sandbox(uid_t uid = 0, gid_t gid = 0) {
    char pattern[] = "/tmp/quil-log-test-XXXXXX";
    root = mkdtemp(pattern);
    std::filesystem::create_directories(root + "/tmp");
    home = root + "/home/tester";
    testsupport::MakeUserHome(root, home, uid, gid);
    platform::SetSystemRootForTesting(root);
    user.Set(platform::ConsoleUser{"tester", uid, gid, home});
  }
  ~Sandbox() {
    for (auto& [path, projectId] : keys) {
      key_t key = ftok(path.c_str(), projectId);
      int semid = key == -1 ? -1 : semget(key, 0, 0);
      if (semid != -1) semctl(semid, 0, IPC_RMID);
    }
    platform::SetSystemRootForTesting("");
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
  // Gives everything in the home to the console user, as if the user's own processes had made it.
  void GiveHomeToUser() const {
    if (geteuid() != 0) return;
    auto user = platform::GetConsoleUser();
    for (auto it = std::filesystem::recursive_directory_iterator(home); it != std::filesystem::recursive_directory_iterator(); ++it) {
      lchown(it->path().c_str(), user->uid, user->gid);
    }
  }
  // Remembers a key whose set the test may leave behind.
  void Forget(const std::string& path, int projectId) { keys.emplace_back(path, projectId); }

  std::string logsFolder() const { return home + "/.local/state"; }
  std::string logFolder() const { return home + "/.local/state/Lumera/MLM"; }

  std::string root;
  std::string home;
  platform::FakeConsoleUser user;

 private:
  std::vector<std::pair<std::string, int>> keys;
};

// A forked child that runs `body` and reports one byte per `report` call through a pipe.
class Child {
 public:
  explicit Child(const std::function<void(int writeFd)>& body) {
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
  ~Child() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (readFd != -1) close(readFd);
  }
  static void Report(int fd, char value) {
    ssize_t n = write(fd, &value, 1);
    (void)n;
  }
  // The next reported byte, or 0 when the child ended without one.
  char Next() {
    char value = 0;
    return read(readFd, &value, 1) == 1 ? value : 0;
  }
  void Kill() {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
  int Wait() {
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
    return status;
  }

  pid_t pid = -1;
  int readFd = -1;
};

// Forks `count` children that wait until all exist and then run `body(index, reportFd)` at once. Each child
// pauses for a different time between creating a semaphore set and initialising it, so that a creator resetting
// a set that another one already holds would show.
inline std::vector<std::unique_ptr<Child>> StartTogether(int count, const std::function<void(int, int)>& body) {
  std::vector<std::unique_ptr<Child>> children;
  int go[2];
  if (pipe(go) != 0) return children;
  for (int i = 0; i < count; ++i) {
    children.push_back(std::make_unique<Child>([&, i](int out) {
      close(go[1]);
      char c;
      ssize_t n = read(go[0], &c, 1);  // returns when the parent closes its end
      (void)n;
      QUILUtils::internal::SemaphoreSetTiming timing;
      timing.creatorPause = std::chrono::milliseconds(5 * (i + 1));
      QUILUtils::internal::SetSemaphoreSetTimingForTesting(timing);
      body(i, out);
    }));
  }
  close(go[0]);
  close(go[1]);
  return children;
}

}  // namespace logtest
