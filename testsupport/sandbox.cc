#include "testsupport/sandbox.h"

#include <sys/ipc.h>
#include <sys/sem.h>

#include <filesystem>
#include <system_error>

#include "platform/system_root.h"

namespace testsupport {

Sandbox::Sandbox(Options options) : previousRoot_(platform::SystemRoot()) {
  root_ = options.rootFolder.empty() ? folder() : folder() + "/" + options.rootFolder;
  std::error_code ignored;
  std::filesystem::create_directories(root_ + "/tmp", ignored);
  home_ = options.homeFolder.empty() ? root_ + "/home/" + options.userName : folder() + "/" + options.homeFolder;
  std::filesystem::create_directories(home_, ignored);
  user_ = platform::ConsoleUser{options.userName, options.uid, options.gid, home_};
  platform::SetSystemRootForTesting(root());
  if (options.consoleUser) consoleUser_.Set(user_);
  if (options.captureLog) log_ = std::make_unique<testing_log::LogCapture>();
}

Sandbox::~Sandbox() {
  log_.reset();
  for (const auto& [path, projectId] : semaphoreKeys_) {
    key_t key = ftok(path.c_str(), projectId);
    int semid = key == -1 ? -1 : semget(key, 0, 0);
    if (semid != -1) semctl(semid, 0, IPC_RMID);
  }
  platform::SetSystemRootForTesting(previousRoot_);
}

}  // namespace testsupport
