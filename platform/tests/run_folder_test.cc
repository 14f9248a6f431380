// Run folders in a folder that others can write: a run's folder with its lock, the removal of those that ended runs
// left behind, and what that removal leaves alone, also while a hostile user works in the same folder.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/descriptor_walk.h"
#include "platform/run_folder.h"
#include "testsupport/hostile_user.h"
#include "testsupport/sandbox.h"
#include "testsupport/test_files.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using testsupport::kHostileUid;

bool RunName(const std::string& name) { return name.rfind("run-", 0) == 0; }

class RunFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sandbox's temporary folder is as the system's: everyone may make entries, only an entry's owner may
    // take it away.
    temp_ = sandbox_.Path("/tmp");
    tempFd_ = OpenFolder(temp_);
    ASSERT_TRUE(tempFd_.valid());
  }

  std::string Path(const std::string& name) const { return temp_ + "/" + name; }
  std::vector<std::string> RemoveEnded() const { return RemoveEndedRunFolders(temp_, RunName); }

  testsupport::Sandbox sandbox_;
  std::string temp_;
  UniqueFd tempFd_;
};

TEST_F(RunFolderTest, ARunFolderIsPrivateAndHoldsItsLockUntilTheRunLetsGo) {
  UniqueFd lock = CreateRunFolderAt(tempFd_.get(), "run-a");
  ASSERT_TRUE(lock.valid());
  struct stat status {};
  ASSERT_EQ(lstat(Path("run-a").c_str(), &status), 0);
  EXPECT_TRUE(S_ISDIR(status.st_mode));
  EXPECT_EQ(status.st_mode & 07777, 0700u);
  EXPECT_EQ(status.st_uid, geteuid());

  // Taken: nobody else gets the lock, and the folder stays.
  const UniqueFd other(open(Path(std::string("run-a/") + kRunFolderLockName).c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(other.valid());
  EXPECT_NE(flock(other.get(), LOCK_EX | LOCK_NB), 0);
  EXPECT_TRUE(RemoveEnded().empty());
  EXPECT_TRUE(fs::exists(Path("run-a")));

  // A name that is taken is never taken over.
  testsupport::WriteFile(Path("run-b"), "someone's file");
  errno = 0;
  EXPECT_FALSE(CreateRunFolderAt(tempFd_.get(), "run-b").valid());
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(testsupport::ReadFile(Path("run-b")), "someone's file");
}

TEST_F(RunFolderTest, TheFoldersOfEndedRunsGoWithTheirContentsAndNothingOutsideThem) {
  const std::string outside = sandbox_.Join("outside");
  ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
  testsupport::WriteFile(outside + "/keep", "kept");

  // A run killed with SIGKILL: while it lives, its folder stays.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t killed = fork();
  if (killed == 0) {
    close(ready[0]);
    UniqueFd lock = CreateRunFolderAt(tempFd_.get(), "run-killed");
    const char made = lock.valid() ? '1' : '0';
    if (write(ready[1], &made, 1) != 1) _exit(1);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char made = 0;
  ASSERT_EQ(read(ready[0], &made, 1), 1);
  close(ready[0]);
  ASSERT_EQ(made, '1');
  EXPECT_TRUE(RemoveEnded().empty());
  kill(killed, SIGKILL);
  waitpid(killed, nullptr, 0);
  // A run that ended without removing its folder (its lock closed), with contents and a link out.
  {
    UniqueFd lock = CreateRunFolderAt(tempFd_.get(), "run-closed");
    ASSERT_TRUE(lock.valid());
    ASSERT_EQ(mkdir(Path("run-closed/LMBRIX").c_str(), 0700), 0);
    testsupport::WriteFile(Path("run-closed/LMBRIX/package.zip"), "bytes");
    ASSERT_EQ(symlink(outside.c_str(), Path("run-closed/link").c_str()), 0);
  }
  // A live run beside them keeps its folder.
  UniqueFd live = CreateRunFolderAt(tempFd_.get(), "run-live");
  ASSERT_TRUE(live.valid());

  std::vector<std::string> removed = RemoveEnded();
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<std::string>{"run-closed", "run-killed"}));
  EXPECT_FALSE(fs::exists(fs::symlink_status(Path("run-closed"))));
  EXPECT_FALSE(fs::exists(fs::symlink_status(Path("run-killed"))));
  EXPECT_TRUE(fs::is_directory(Path("run-live")));
  EXPECT_EQ(testsupport::ReadFile(outside + "/keep"), "kept");
}

TEST_F(RunFolderTest, OnlyFoldersThatARunOfThisUserMadeAreRemoved) {
  const std::string victim = sandbox_.Join("victim");
  ASSERT_EQ(mkdir(victim.c_str(), 0700), 0);
  testsupport::WriteFile(victim + "/secret", "root only");
  // Each row makes one folder that is no ended run's and answers the path that must stay.
  const struct {
    const char* name;
    std::function<std::string(const std::string& folder)> make;
  } rows[] = {
      {"a name the caller does not accept",
       [&](const std::string&) {
         EXPECT_TRUE(CreateRunFolderAt(tempFd_.get(), "other-folder").valid());
         return Path("other-folder");
       }},
      {"a folder without the lock file",
       [&](const std::string& folder) {
         EXPECT_EQ(mkdir(folder.c_str(), 0700), 0);
         return folder;
       }},
      {"a lock file that is a link",
       [&](const std::string& folder) {
         EXPECT_EQ(mkdir(folder.c_str(), 0700), 0);
         testsupport::WriteFile(victim + "/lock", "");
         EXPECT_EQ(symlink((victim + "/lock").c_str(), (folder + "/" + kRunFolderLockName).c_str()), 0);
         return folder;
       }},
      {"a lock name that is a folder",
       [&](const std::string& folder) {
         EXPECT_EQ(mkdir(folder.c_str(), 0700), 0);
         EXPECT_EQ(mkdir((folder + "/" + kRunFolderLockName).c_str(), 0700), 0);
         return folder;
       }},
      {"a folder others may write",
       [&](const std::string& folder) {
         EXPECT_EQ(mkdir(folder.c_str(), 0700), 0);
         testsupport::WriteFile(folder + "/" + kRunFolderLockName, "");
         EXPECT_EQ(chmod(folder.c_str(), 0777), 0);
         return folder;
       }},
      {"a link to a folder a run made",
       [&](const std::string& folder) {
         const UniqueFd elsewhere = OpenFolder(victim);
         EXPECT_TRUE(CreateRunFolderAt(elsewhere.get(), "made").valid());
         EXPECT_EQ(symlink((victim + "/made").c_str(), folder.c_str()), 0);
         return victim + "/made";
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string stays = row.make(Path("run-" + std::to_string(&row - rows)));
    EXPECT_TRUE(RemoveEnded().empty());
    EXPECT_TRUE(fs::exists(fs::symlink_status(stays))) << stays;
  }
  EXPECT_EQ(testsupport::ReadFile(victim + "/secret"), "root only");
}

// Root cleans up while the hostile user makes look-alike folders of its own (with lock files nobody holds) and swaps
// links to root's folders in and out under run names: what the user made stays the user's and stays there, and root
// removes nothing outside its own ended run folders.
TEST_F(RunFolderTest, AHostileUsersLookAlikesAndLinksAreLeftAloneWhileRootCleansUp) {
  const std::string reason = testsupport::RootSkipReason();
  if (!reason.empty()) GTEST_SKIP() << reason;
  // The hostile user reaches the temporary folder, not what root keeps beside it.
  ASSERT_EQ(chmod(sandbox_.folder().c_str(), 0755), 0);
  const std::string victim = sandbox_.Join("victim");
  ASSERT_EQ(mkdir(victim.c_str(), 0700), 0);
  const UniqueFd victimFd = OpenFolder(victim);
  ASSERT_TRUE(CreateRunFolderAt(victimFd.get(), "run-roots").valid());  // ended, but not in the temporary folder
  testsupport::WriteFile(victim + "/run-roots/secret", "root only");
  ASSERT_EQ(chmod(victim.c_str(), 0755), 0);
  const std::string userRun = Path("run-users");
  ASSERT_EQ(testsupport::RunAsUser([&] {
              const UniqueFd temp = OpenFolder(temp_);
              return CreateRunFolderAt(temp.get(), "run-users").valid() ? 0 : 1;
            }),
            0);

  const std::string swapped = Path("run-swapped");
  testsupport::HostileUser hostile([&] {
    symlink((victim + "/run-roots").c_str(), swapped.c_str());
    unlink(swapped.c_str());
  });
  ASSERT_TRUE(hostile.started());
  for (int round = 0; round < 200; ++round) {
    {
      UniqueFd lock = CreateRunFolderAt(tempFd_.get(), "run-own");
      ASSERT_TRUE(lock.valid());
    }
    const std::vector<std::string> removed = RemoveEnded();
    ASSERT_EQ(removed, std::vector<std::string>{"run-own"}) << "round " << round;
  }
  hostile.Stop();
  EXPECT_EQ(testsupport::ReadFile(victim + "/run-roots/secret"), "root only");
  struct stat status {};
  ASSERT_EQ(lstat(userRun.c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, kHostileUid);
  EXPECT_TRUE(fs::exists(userRun + "/" + kRunFolderLockName));
}

}  // namespace
}  // namespace platform
