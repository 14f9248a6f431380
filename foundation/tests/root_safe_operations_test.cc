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

#include "foundation/binary_lock.h"
#include "foundation/file_utils.h"
#include "foundation/hardware_utils.h"
#include "foundation/log_target_default.h"
#include "foundation/logging_core.h"
#include "foundation/native_folders.h"
#include "foundation/native_lock.h"
#include "foundation/secure_disk_cache.h"
#include "platform/fakes/hardware_sources_fake.h"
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

  // Nothing in the user's folder was made or left root's, and no file there holds root's secret.
  void ExpectNothingRootsInTheUsersFolder(const std::string& folder = "") {
    std::error_code error;
    const std::string top = folder.empty() ? work_ : folder;
    for (auto it = fs::recursive_directory_iterator(top, error); it != fs::recursive_directory_iterator();
         it.increment(error)) {
      struct stat status{};
      if (lstat(it->path().c_str(), &status) != 0) continue;
      EXPECT_NE(status.st_uid, 0u) << it->path();
      if (S_ISREG(status.st_mode)) {
        EXPECT_EQ(testsupport::ReadFile(it->path()).find("root only"), std::string::npos) << it->path();
      }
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
      {"NativeLock key file in the user's home",
       [](const std::string& work, const std::string& dir) {
         // The name is relative to the home, which holds the work folder.
         const std::string name = "work" + dir.substr(work.size()) + "/file";
         QUILUtils::NativeLock lock(0x51, 1, QUILUtils::LOCK_TYPE_USER_HOME, name.c_str(), false);
         lock.acquireLock();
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

// Log rotation and the markers the elevated process reads in the user's logs folder, while the user attacks
// them: rotation copies, empties and prunes with the user's rights only, and a FIFO or a device at a log or
// marker name never blocks root nor feeds it without bound.
TEST_F(RootSafeOperationsTest, LogRotationAndMarkersStayWithinTheUsersRightsUnderAttack) {
  const std::string logs = sandbox_.logFolder();
  const std::string log = logs + "/QZApp.log";
  const std::string secret = victim_ + "/secret";
  // A root-only file large enough to be rotated, for the link the user swaps in for the log.
  const std::string largeSecret = sandbox_.Join("large-secret");
  std::string largeText;
  for (int i = 0; i < 40; ++i) largeText += "root only\n";
  testsupport::WriteFile(largeSecret, largeText);
  ASSERT_EQ(chmod(largeSecret.c_str(), 0600), 0);
  ASSERT_EQ(testsupport::RunAsUser([&] {
              std::error_code error;
              fs::create_directories(logs + "/seen", error);
              return error ? 1 : 0;
            }),
            0);
  // The user's half of a step that keeps the log large enough to rotate, and moves rotated copies aside so that
  // every second's rotation copies afresh (the copies stay for the checks).
  auto keepRotating = [log, logs] {
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd >= 0) {
      const std::string filler(300, 'u');
      if (write(fd, filler.data(), filler.size()) < 0) {
      }
      close(fd);
    }
    static int moved = 0;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(logs, error)) {
      const std::string name = entry.path().filename();
      if (name.rfind("QZApp ", 0) == 0) rename(entry.path().c_str(), (logs + "/seen/" + std::to_string(moved++)).c_str());
    }
  };
  auto rotate = [] {
    quil::LogTargetDefault target("RootSafe");
    target.setRotationLimits({100, 100, 100, 0});
    quil::LogLockTiming timing;
    timing.lockWait = std::chrono::milliseconds(20);
    target.setLockTiming(timing);
    if (!target.setLogFile("QZApp.log", "") || !quil::LoggingCore::getInstance()->registerTarget(&target)) return;
    for (int line = 0; line < 20; ++line) {
      quil::LoggingCore::getInstance()->log("RootSafe", quil::QUIL_LOG_INFO, "s", "d", "sd", "c", "x1", "x2",
                                            "a line that makes the log rotate", 0);
    }
    quil::LoggingCore::getInstance()->unregisterTarget(&target);
  };
  platform::FakeHardwareSources sources;
  auto summarise = [] {
    std::string summary;
    QUILUtils::HardwareUtils::FetchHardwareSummary(summary, nullptr);
    EXPECT_EQ(summary.find("root only"), std::string::npos);
  };
  const struct {
    const char* name;
    std::function<void()> step;
    std::function<void()> run;
    int rounds;
  } rows[] = {
      {"log swapped for a link to a root-only file while the user holds the log lock",
       [=, this] {
         keepRotating();
         quil::BinaryLock lock;
         if (!lock.create(log, 11) || !lock.wait()) return;
         const std::string aside = log + ".aside";
         rename(log.c_str(), aside.c_str());
         symlink(largeSecret.c_str(), log.c_str());
         lock.release();
         sched_yield();
         if (lock.wait()) {
           unlink(log.c_str());
           rename(aside.c_str(), log.c_str());
           lock.release();
         }
       },
       rotate, 15},
      {"log folder swapped with a link to a root-only folder",
       [=, this] {
         keepRotating();
         Exchange(logs, work_ + "/link");
       },
       rotate, 15},
      {"FIFO at the log file",
       [=, this] {
         unlink(log.c_str());
         mkfifo(log.c_str(), 0666);
       },
       rotate, 15},
      {"FIFO at the keep-logs marker",
       [=, this] {
         keepRotating();
         mkfifo((logs + "/msu.trace").c_str(), 0666);
       },
       rotate, 15},
      {"keep-logs marker a link to /dev/zero",
       [=, this] {
         keepRotating();
         symlink("/dev/zero", (logs + "/msu.trace").c_str());
       },
       rotate, 15},
      {"FIFO at the summary marker", [=, this] { mkfifo((logs + "/HWCheckMarker.trace").c_str(), 0666); }, summarise, 5},
      {"summary marker a link to /dev/zero",
       [=, this] { symlink("/dev/zero", (logs + "/HWCheckMarker.trace").c_str()); }, summarise, 5},
      {"summary marker a link to a root-only file",
       [=, this] { symlink(secret.c_str(), (logs + "/HWCheckMarker.trace").c_str()); }, summarise, 5},
      {"summary copy a FIFO or a link to a root-only file",
       [=, this] {
         const std::string copy = logs + "/hardwareConfig.json";
         unlink(copy.c_str());
         static bool fifo = false;
         fifo = !fifo;
         if (fifo) {
           mkfifo(copy.c_str(), 0666);
         } else {
           symlink(secret.c_str(), copy.c_str());
         }
       },
       summarise, 5},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(testsupport::RunAsUser([&] { return symlink(victim_.c_str(), (work_ + "/link").c_str()) == 0 ? 0 : 1; }), 0);
    {
      testsupport::HostileUser user(row.step);
      user.AwaitFirstStep();
      for (int round = 0; round < row.rounds; ++round) row.run();
      user.Stop();
    }
    ExpectVictimIntact();
    EXPECT_EQ(testsupport::ReadFile(largeSecret), largeText);
    // A swapped folder may have been left exchanged: put the logs folder back before looking at it.
    struct stat status {};
    if (lstat(logs.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) Exchange(logs, work_ + "/link");
    ExpectNothingRootsInTheUsersFolder(logs);
    testsupport::RunAsUser([&] {
      std::error_code ignored;
      for (const char* name : {"QZApp.log", "QZApp.log.aside", "msu.trace", "HWCheckMarker.trace", "hardwareConfig.json"}) {
        fs::remove(logs + "/" + name, ignored);
      }
      fs::remove(work_ + "/link", ignored);
      return 0;
    });
  }
}

}  // namespace
