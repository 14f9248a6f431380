// Test support of the preferences tests: a private system root with a machine id, a fake Ethernet address, key
// material of the tests' own, a console user "nobody" (a user every Debian system has, so that a child dropped to
// its uid finds its name) whose home lies in the root, short busy limits, an empty key table, and forked children
// that report integers back through a pipe.
#pragma once

#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "platform/fakes/console_user_fake.h"
#include "platform/fakes/hardware_address_fake.h"
#include "platform/system_root.h"
#include "preferences/crypt_engine.h"
#include "preferences/key_material.h"
#include "preferences/qpm_lib.h"
#include "testsupport/test_files.h"

namespace qpmtest {

inline constexpr uid_t kUserId = 65534;
inline constexpr gid_t kGroupId = 65534;
inline constexpr char kUserName[] = "nobody";
inline constexpr char kMachineId[] = "0123456789abcdef0123456789abcdef";
inline constexpr char kKeyMaterial[] = "abcdefghijklmnopqrstuvwx\n1234567890\n000102030405060708090A0B0C0D0E0F\n";

class StoreSandbox {
 public:
  StoreSandbox() : address(platform::HardwareAddress{0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f}) {
    char pattern[] = "/tmp/qpm-test-XXXXXX";
    root = mkdtemp(pattern);
    chmod(root.c_str(), 0755);
    home = root + "/home/user";
    std::filesystem::create_directories(home);
    chmod((root + "/home").c_str(), 0755);
    if (chown(home.c_str(), kUserId, kGroupId) != 0) {
    }
    platform::SetSystemRootForTesting(root);
    user.Set(platform::ConsoleUser{kUserName, kUserId, kGroupId, home});
    SetMachineId(kMachineId);
    materialFile = root + "/key_material.txt";
    testsupport::WriteFile(materialFile, kKeyMaterial);
    qpm::SetKeyMaterialFileForTesting(materialFile);
    saved = qpdLimits();
    qpdLimits().busyPause = std::chrono::milliseconds(1);
    qpdLimits().busyTimeoutMs = 10;
    QPMLibStruct::ResetKeysForTesting();
    qpmDb::m_RecreateFileOnPermIssue = true;
  }
  ~StoreSandbox() {
    SetStatementFaultForTesting(nullptr);
    QPMLibStruct::ResetKeysForTesting();
    qpmDb::m_RecreateFileOnPermIssue = true;
    qpdLimits() = saved;
    qpm::SetKeyMaterialFileForTesting("");
    platform::SetSystemRootForTesting("");
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
  StoreSandbox(const StoreSandbox&) = delete;
  StoreSandbox& operator=(const StoreSandbox&) = delete;

  void SetMachineId(const std::string& id) {
    std::filesystem::create_directories(root + "/etc");
    testsupport::WriteFile(root + "/etc/machine-id", id + "\n");
  }
  // The user's default database.
  std::string defaultDb() const { return home + "/.local/share/Morva/QUIL/qpm.db"; }
  // A folder of the root for databases at explicit paths.
  std::string dataFolder() const {
    std::filesystem::create_directories(root + "/data");
    return root + "/data";
  }

  std::string root;
  std::string home;
  std::string materialFile;
  platform::FakeConsoleUser user;
  platform::FakeHardwareAddress address;

 private:
  QpdLimits saved;
};

// A forked child that runs `body` and reports integers through a pipe.
class Child {
 public:
  explicit Child(const std::function<void(Child&)>& body) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid = fork();
    if (pid == 0) {
      close(fds[0]);
      writeFd = fds[1];
      body(*this);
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
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Child side: becomes the unprivileged user (groups, group, then user); false when any step fails.
  static bool DropToUser() {
    return setgroups(0, nullptr) == 0 && setgid(kGroupId) == 0 && setuid(kUserId) == 0;
  }
  void Report(int value) {
    ssize_t n = write(writeFd, &value, sizeof(value));
    (void)n;
  }
  // Parent side: the next reported integer, or `missing` when the child ended without one.
  int Next(int missing = -999) {
    int value = 0;
    return read(readFd, &value, sizeof(value)) == static_cast<ssize_t>(sizeof(value)) ? value : missing;
  }
  int Wait() {
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid = -1;
  int readFd = -1;
  int writeFd = -1;
};

// Reads a value through the two-call protocol; the entry point's result, the value in `out`.
inline int ReadValue(QPMLibStruct* ref, const char* domain, const char* subDomain, const char* key, std::string& out) {
  int size = 0;
  int result = qpm_getValueForKey(ref, domain, subDomain, key, nullptr, &size, true);
  if (result != 0) return result;
  std::string buffer(static_cast<size_t>(size), 'x');
  char* data = buffer.data();
  result = qpm_getValueForKey(ref, domain, subDomain, key, &data, &size, true);
  if (result == 0) out = data;
  return result;
}

inline uid_t OwnerOf(const std::string& path) {
  struct stat info {};
  lstat(path.c_str(), &info);
  return info.st_uid;
}

inline mode_t ModeOf(const std::string& path) {
  struct stat info {};
  lstat(path.c_str(), &info);
  return info.st_mode & 07777;
}

}  // namespace qpmtest
