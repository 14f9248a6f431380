#include "testsupport/sandbox.h"

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "platform/system_root.h"
#include "testsupport/user_home.h"

namespace testsupport {

Sandbox::Sandbox(Options options) : previousRoot_(platform::SystemRoot()) {
  root_ = options.rootFolder.empty() ? folder() : folder() + "/" + options.rootFolder;
  std::error_code ignored;
  std::filesystem::create_directories(root_ + "/tmp", ignored);
  home_ = options.homeFolder.empty() ? root_ + "/home/" + options.userName : folder() + "/" + options.homeFolder;
  std::filesystem::create_directories(home_, ignored);
  // As on a real system: <root>/tmp is open to everyone (sticky), and the home is the user's, reachable through
  // folders everyone may search, so that the elevated process's work there with the user's rights succeeds.
  chmod((root_ + "/tmp").c_str(), 01777);
  MakeUserHome(folder(), home_, options.uid, options.gid);
  user_ = platform::ConsoleUser{options.userName, options.uid, options.gid, home_};
  platform::SetSystemRootForTesting(root());
  if (options.consoleUser) consoleUser_.Set(user_);
  platform::SetDisplayForTesting(options.display);
  if (options.captureLog) log_ = std::make_unique<testing_log::LogCapture>();
}

void Sandbox::GiveHomeToUser() const {
  if (geteuid() != 0) return;
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(home_, error);
       it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    if (lchown(it->path().c_str(), user_.uid, user_.gid) != 0) {
      // Left as it is; the test's own checks show what matters.
    }
  }
}

Sandbox::~Sandbox() {
  log_.reset();
  platform::SetDisplayForTesting(std::nullopt);
  for (const auto& [path, projectId] : semaphoreKeys_) {
    key_t key = ftok(path.c_str(), projectId);
    int semid = key == -1 ? -1 : semget(key, 0, 0);
    if (semid != -1) semctl(semid, 0, IPC_RMID);
  }
  platform::SetSystemRootForTesting(previousRoot_);
}

}  // namespace testsupport
