// Test support of the preferences tests: the test sandbox with a console user "nobody" (a user every Debian
// system has, so that a child dropped to its uid finds its name), a machine id, a fake Ethernet address, key
// material of the tests' own, short busy limits and an empty key table.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/fakes/hardware_address_fake.h"
#include "preferences/crypt_engine.h"
#include "preferences/key_material.h"
#include "preferences/qpm_lib.h"
#include "testsupport/forked_child.h"
#include "testsupport/hostile_user.h"
#include "testsupport/sandbox.h"
#include "testsupport/test_files.h"

namespace qpmtest {

inline constexpr uid_t kUserId = testsupport::kHostileUid;
inline constexpr gid_t kGroupId = testsupport::kHostileGid;
inline constexpr char kUserName[] = "nobody";
inline constexpr char kMachineId[] = "0123456789abcdef0123456789abcdef";
inline constexpr char kKeyMaterial[] = "abcdefghijklmnopqrstuvwx\n1234567890\n000102030405060708090A0B0C0D0E0F\n";

class StoreSandbox {
 public:
  StoreSandbox()
      : sandbox(testsupport::Sandbox::Options().User(kUserName).Ids(kUserId, kGroupId)),
        address(platform::HardwareAddress{0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f}),
        root(sandbox.root()),
        home(sandbox.home()),
        user(sandbox.consoleUser()) {
    // A child dropped to the user reaches the store through these folders.
    chmod(sandbox.folder().c_str(), 0755);
    chmod(root.c_str(), 0755);
    chmod((root + "/home").c_str(), 0755);
    if (chown(home.c_str(), kUserId, kGroupId) != 0) ADD_FAILURE() << "cannot give the home to the user";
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
  }
  StoreSandbox(const StoreSandbox&) = delete;
  StoreSandbox& operator=(const StoreSandbox&) = delete;

  void SetMachineId(const std::string& id) { testsupport::WriteFile(root + "/etc/machine-id", id + "\n"); }
  // The user's default database.
  std::string defaultDb() const { return home + "/.local/share/Morva/QUIL/qpm.db"; }
  // A folder of the root for databases at explicit paths.
  std::string dataFolder() const {
    std::filesystem::create_directories(root + "/data");
    return root + "/data";
  }

 private:
  testsupport::Sandbox sandbox;

 public:
  platform::FakeHardwareAddress address;
  const std::string root;
  const std::string home;
  std::string materialFile;
  platform::FakeConsoleUser& user;

 private:
  QpdLimits saved;
};

using testsupport::ForkedChild;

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
