// Test support of the engine tests: the project's sandbox (relocated root, fake console user, temporary folder)
// with the engine log closed on entry and exit, so each sandbox logs into its own folder; for a console user other
// than the process's own, the folders down to the home are made reachable and the home is given to that user.
// Forked children (optionally dropped to an unprivileged user) report one result through a pipe.
#pragma once

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "download_engine/dle_logger.h"
#include "testsupport/sandbox.h"

namespace enginetest {

inline constexpr uid_t kOtherUid = 4321;
inline constexpr gid_t kOtherGid = 4321;

inline testsupport::Sandbox::Options UserOptions(uid_t uid, gid_t gid) {
  testsupport::Sandbox::Options options;
  options.uid = uid;
  options.gid = gid;
  return options;
}

class Sandbox : public testsupport::Sandbox {
 public:
  explicit Sandbox(uid_t uid = geteuid(), gid_t gid = getegid())
      : testsupport::Sandbox((CloseEngineLog(), UserOptions(uid, gid))) {
    if (uid != geteuid()) {
      chmod(folder().c_str(), 0755);
      chmod(root().c_str(), 0755);
      chmod((root() + "/home").c_str(), 0755);
      const int given = chown(home().c_str(), uid, gid);
      (void)given;  // a home left root-owned shows as a failure of the test that needs it
    }
  }
  ~Sandbox() { CloseEngineLog(); }

  std::string engineLogFolder() const { return home() + "/.local/state/Lumera/MLM/MorvaDownload"; }

  static void CloseEngineLog() {
    while (dleLogger::isInitialised()) dleLogger::closeLogger();
  }
};

// Runs `body` in a forked child (after dropping to uid/gid when given) and returns its int result, or -9999 when
// the child died.
inline int RunInChild(const std::function<int()>& body, uid_t uid = 0, gid_t gid = 0) {
  int fds[2];
  if (pipe(fds) != 0) return -9999;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    if (uid != 0 && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)) _exit(1);
    int result = body();
    ssize_t n = write(fds[1], &result, sizeof result);
    (void)n;
    _exit(0);
  }
  close(fds[1]);
  int result = -9999;
  if (read(fds[0], &result, sizeof result) != sizeof result) result = -9999;
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return result;
}

}  // namespace enginetest
