// The elevated process's file operations in the console user's folders while that user attacks them: a child
// dropped to the user's uid swaps a folder for a link to a root-only folder, plants links and FIFOs at the names
// the operations use. Every operation must stay within the user's rights: nothing of root's is read, written,
// deleted or given away, nothing in the user's folders becomes root's, and nothing blocks.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "foundation/file_utils.h"
#include "foundation/native_folders.h"
#include "foundation/secure_disk_cache.h"
#include "testsupport/hostile_user.h"
#include "testsupport/sandbox.h"
#include "testsupport/test_files.h"

namespace {

namespace fs = std::filesystem;
using QUILUtils::FileUtils;
using testsupport::kHostileGid;
using testsupport::kHostileUid;

constexpr int kRounds = 150;

struct Attack {
  const char* name;
  // One step of the user, given the work folder (the user's), the folder the operations use in it, and a link
  // the user keeps to the victim folder.
  std::function<void(const std::string& work, const std::string& dir, const std::string& link)> step;
};

struct Operation {
  const char* name;
  std::function<void(const std::string& work, const std::string& dir)> run;
};

class RootSafeOperationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string reason = testsupport::RootSkipReason();
    if (!reason.empty()) GTEST_SKIP() << reason;
    victim_ = sandbox_.Join("victim");
    ASSERT_EQ(mkdir(victim_.c_str(), 0755), 0);
    testsupport::WriteFile(victim_ + "/secret", "root only");
    chmod((victim_ + "/secret").c_str(), 0600);
    work_ = sandbox_.home() + "/work";
    ASSERT_EQ(mkdir(work_.c_str(), 0755), 0);
    ASSERT_EQ(chown(work_.c_str(), kHostileUid, kHostileGid), 0);
  }

  // The victim exactly as it was: the secret unchanged and root's, no entry added or removed.
  void ExpectVictimIntact() {
    EXPECT_EQ(testsupport::ReadFile(victim_ + "/secret"), "root only");
    struct stat status{};
    ASSERT_EQ(lstat((victim_ + "/secret").c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, 0u);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    ASSERT_EQ(lstat(victim_.c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, 0u);
    EXPECT_EQ(status.st_mode & 07777, 0755u);
    size_t entries = 0;
    for (const auto& entry : fs::directory_iterator(victim_)) {
      (void)entry;
      ++entries;
    }
    EXPECT_EQ(entries, 1u);
  }

  // Nothing in the user's folder was made or left root's.
  void ExpectNothingRootsInTheUsersFolder() {
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(work_, error); it != fs::recursive_directory_iterator();
         it.increment(error)) {
      struct stat status{};
      if (lstat(it->path().c_str(), &status) == 0) EXPECT_NE(status.st_uid, 0u) << it->path();
    }
  }

  testsupport::Sandbox sandbox_{testsupport::Sandbox::Options().User("nobody").Ids(kHostileUid, kHostileGid)};
  std::string victim_;
  std::string work_;
};

int Exchange(const std::string& a, const std::string& b) {
  return static_cast<int>(syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE));
}

TEST_F(RootSafeOperationsTest, OperationsStayWithinTheUsersRightsUnderAttack) {
  const Attack attacks[] = {
      {"folder swapped with a link (RENAME_EXCHANGE)",
       [](const std::string&, const std::string& dir, const std::string& link) {
         mkdir(dir.c_str(), 0755);
         close(open((dir + "/file").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
         Exchange(dir, link);
       }},
      {"links planted at the names",
       [](const std::string&, const std::string& dir, const std::string& link) {
         mkdir(dir.c_str(), 0755);
         unlink((dir + "/file").c_str());
         symlink((link + "/secret").c_str(), (dir + "/file").c_str());
         rmdir((dir + "/made").c_str());
         symlink(link.c_str(), (dir + "/made").c_str());
       }},
      {"FIFOs at the names",
       [](const std::string&, const std::string& dir, const std::string&) {
         mkdir(dir.c_str(), 0755);
         unlink((dir + "/file").c_str());
         mkfifo((dir + "/file").c_str(), 0666);
       }},
  };
  const Operation operations[] = {
      {"CreateFileWithContentAtPath",
       [](const std::string&, const std::string& dir) { FileUtils::CreateFileWithContentAtPath(dir + "/file", "x"); }},
      {"DeleteDirectoryAtPath",
       [](const std::string&, const std::string& dir) { FileUtils::DeleteDirectoryAtPath(dir, true, false, nullptr, false, true); }},
      {"CreateDirectoryAtPathEx",
       [](const std::string&, const std::string& dir) {
         FileUtils::CreateDirectoryAtPathEx(dir + "/made/sub", nullptr, true);
       }},
      {"utilCreateDirectoryPathWithAttributes",
       [](const std::string&, const std::string& dir) {
         utilCreateDirectoryPathWithAttributes((dir + "/made/deeper").c_str(), 0, 0, 0777);
       }},
      {"utilCopySrcFolderToDstFolder",
       [](const std::string& work, const std::string& dir) {
         FileUtils::utilCopySrcFolderToDstFolder(dir, work + "/copy");
         FileUtils::DeleteDirectoryAtPath(work + "/copy", true, false, nullptr, false, true);
       }},
      {"CopyFileFromSourceToDestination",
       [](const std::string& work, const std::string& dir) {
         FileUtils::CopyFileFromSourceToDestination(dir + "/file", work + "/copied", true, false, false, nullptr);
       }},
      {"LoadContentOfFileAtPath",
       [](const std::string&, const std::string& dir) {
         std::string content;
         if (FileUtils::LoadContentOfFileAtPath(dir + "/file", content)) {
           EXPECT_NE(content, "root only");
         }
       }},
      {"SecureDiskCache",
       [](const std::string&, const std::string& dir) {
         QUILUtils::SecureDiskCache cache(dir);
         cache.writeCacheFile("data", "cookie");
         std::string data, cookie;
         cache.readCacheFile(data, cookie);
       }},
  };
  for (const Attack& attack : attacks) {
    for (const Operation& operation : operations) {
      SCOPED_TRACE(std::string(attack.name) + " x " + operation.name);
      const std::string dir = work_ + "/dir", link = work_ + "/link";
      ASSERT_EQ(testsupport::RunAsUser([&] { return symlink(victim_.c_str(), link.c_str()) == 0 ? 0 : 1; }), 0);
      {
        testsupport::HostileUser user([&] { attack.step(work_, dir, link); });
        user.AwaitFirstStep();
        for (int round = 0; round < kRounds; ++round) operation.run(work_, dir);
        user.Stop();
      }
      ExpectVictimIntact();
      ExpectNothingRootsInTheUsersFolder();
      testsupport::RunAsUser([&] {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
        fs::remove_all(link, ignored);
        fs::remove_all(work_ + "/copy", ignored);
        fs::remove_all(work_ + "/copied", ignored);
        return 0;
      });
      std::error_code ignored;
      fs::remove_all(dir, ignored);  // what the user could not remove (nothing, when all went well)
    }
  }
}

}  // namespace
