// Test support of the engine tests: a private system root holding the fake console user's home, and forked
// children (optionally dropped to an unprivileged user) that report one result through a pipe.
#pragma once

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "platform/fakes/console_user_fake.h"
#include "platform/system_root.h"
#include "testsupport/scoped_temp_folder.h"

namespace enginetest {

inline constexpr uid_t kOtherUid = 4321;
inline constexpr gid_t kOtherGid = 4321;

class Sandbox {
 public:
  explicit Sandbox(uid_t uid = getuid(), gid_t gid = getgid()) {
    home = root.Join("home/tester");
    std::filesystem::create_directories(home);
    if (uid != getuid()) chown(home.c_str(), uid, gid);
    platform::SetSystemRootForTesting(root.path());
    user.Set(platform::ConsoleUser{"tester", uid, gid, home});
  }
  ~Sandbox() { platform::SetSystemRootForTesting(""); }

  std::string engineLogFolder() const { return home + "/.local/state/Lumera/MLM/MorvaDownload"; }

  testsupport::ScopedTempFolder root;
  std::string home;
  platform::FakeConsoleUser user;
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
