#include "foundation/system_level_mutex.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <functional>
#include <sys/wait.h>
#include <grp.h>
#include <sys/ipc.h>
#include <sys/sem.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "foundation/internal/sysv_semaphore_set.h"
#include "foundation/native_lock.h"
#include "foundation/quil_native_lock.h"
#include "foundation/tests/log_test_support.h"
#include "platform/exclusive_create.h"
#include "testsupport/forked_child.h"
#include "testsupport/hostile_user.h"
#include "testsupport/log_capture.h"
#include "testsupport/sandbox.h"

namespace {

using logtest::Child;
using testsupport::Sandbox;
using QUILUtils::LOCK_TYPE_TEMP;
using QUILUtils::NativeLock;
using QUILUtils::SystemLevelMutex;

class SystemWideLockTest : public ::testing::Test {
 protected:
  // Each test has its own root, so its keys are its own; the ids stay distinct from the ones the system uses.
  int mutexId(int n) {
    sandbox.Forget(sandbox.root() + "/tmp", n);
    return n;
  }
  Sandbox sandbox;
};

TEST_F(SystemWideLockTest, SecondHolderIsRefusedUntilTheFirstReleases) {
  const int id = mutexId(0x31);
  SystemLevelMutex first(id), second(id);
  EXPECT_TRUE(first.acquireLock());
  EXPECT_TRUE(first.acquireLock());  // already held
  EXPECT_FALSE(second.acquireLock());
  EXPECT_TRUE(second.isLocked());
  EXPECT_TRUE(SystemLevelMutex::IsLocked(id));
  EXPECT_TRUE(first.releaseLock());
  EXPECT_FALSE(SystemLevelMutex::IsLocked(id));
  EXPECT_TRUE(second.acquireLock());

  NativeLock a(0x42, 1, LOCK_TYPE_TEMP, "native-key", false), b(0x42, 1, LOCK_TYPE_TEMP, "native-key", false);
  EXPECT_TRUE(a.acquireLock());
  EXPECT_FALSE(b.acquireLock());
  EXPECT_TRUE(b.isLocked());
  EXPECT_TRUE(a.releaseLock());
  EXPECT_FALSE(b.isLocked());
  EXPECT_TRUE(b.acquireLock());
}

TEST_F(SystemWideLockTest, ReleasingWhatIsNotHeldSucceeds) {
  SystemLevelMutex mutex(mutexId(0x32));
  EXPECT_TRUE(mutex.releaseLock());
  NativeLock lock(0x43, 1, LOCK_TYPE_TEMP, nullptr, false);
  EXPECT_TRUE(lock.releaseLock());
}

TEST_F(SystemWideLockTest, CountingLockAdmitsItsInitialValue) {
  std::vector<std::unique_ptr<NativeLock>> holders;
  for (int i = 0; i < 255; ++i) {
    holders.push_back(std::make_unique<NativeLock>(0x44, 255, LOCK_TYPE_TEMP, nullptr, true));
    ASSERT_TRUE(holders.back()->acquireLock()) << i;
    EXPECT_TRUE(holders.front()->isLocked());
  }
  NativeLock extra(0x44, 255, LOCK_TYPE_TEMP, nullptr, true);
  EXPECT_FALSE(extra.acquireLock());
  EXPECT_TRUE(NativeLock::IsLocked(0x44, 255, LOCK_TYPE_TEMP, nullptr, true));
}

TEST_F(SystemWideLockTest, LastUserRemovesTheSetSoTheNextStartsAfresh) {
  {
    NativeLock once(0x45, 1, LOCK_TYPE_TEMP, nullptr, false);
    ASSERT_TRUE(once.acquireLock());
  }
  key_t key = ftok((sandbox.root() + "/tmp").c_str(), 0x45);
  EXPECT_EQ(semget(key, 0, 0), -1);
  NativeLock a(0x45, 2, LOCK_TYPE_TEMP, nullptr, false), b(0x45, 2, LOCK_TYPE_TEMP, nullptr, false);
  EXPECT_TRUE(a.acquireLock());
  EXPECT_TRUE(b.acquireLock());
}

TEST_F(SystemWideLockTest, IdsAgreeingInTheLowByteShareOneLock) {
  SystemLevelMutex low(mutexId(0x1A8)), high(0x7A8);
  ASSERT_TRUE(low.acquireLock());
  EXPECT_FALSE(high.acquireLock());
}

TEST_F(SystemWideLockTest, LockThatCannotBeAttachedCountsAsHeld) {
  NativeLock noPath(0x46, 1, static_cast<QUILUtils::LockType>(2), "", false);
  EXPECT_FALSE(noPath.acquireLock());
  EXPECT_TRUE(NativeLock::IsLocked(0x46, 1, static_cast<QUILUtils::LockType>(2), nullptr, false));
  EXPECT_FALSE(SystemLevelMutex::IsLocked(mutexId(0x47)));  // no set at all: not held
}

TEST_F(SystemWideLockTest, KilledHolderReleasesBothKinds) {
  const int id = mutexId(0x33);
  Child holder([&](int out) {
    SystemLevelMutex mutex(id);
    NativeLock lock(0x48, 1, LOCK_TYPE_TEMP, "killed", false);
    Child::Report(out, mutex.acquireLock() && lock.acquireLock() ? 'L' : 'F');
    pause();
  });
  ASSERT_EQ(holder.Next(), 'L');
  NativeLock lock(0x48, 1, LOCK_TYPE_TEMP, "killed", false);
  EXPECT_TRUE(SystemLevelMutex::IsLocked(id));
  EXPECT_FALSE(lock.acquireLock());
  holder.Kill();
  EXPECT_FALSE(SystemLevelMutex::IsLocked(id));
  EXPECT_TRUE(lock.acquireLock());
}

TEST_F(SystemWideLockTest, WaitUntilReleasedBlocksWhileAnotherProcessHolds) {
  const int id = mutexId(0x34);
  SystemLevelMutex probe(id);
  EXPECT_TRUE(probe.waitUntilReleased());  // no such lock
  Child holder([&](int out) {
    SystemLevelMutex mutex(id);
    Child::Report(out, mutex.acquireLock() ? 'L' : 'F');
    usleep(100 * 1000);
    mutex.releaseLock();
    Child::Report(out, 'R');
    pause();
  });
  ASSERT_EQ(holder.Next(), 'L');
  EXPECT_TRUE(probe.waitUntilReleased());
  EXPECT_EQ(holder.Next(), 'R');
  EXPECT_TRUE(probe.acquireLock());
}

// Processes that start together and all create the set: exactly one of them holds the lock.
TEST_F(SystemWideLockTest, CreatorsStartingTogetherGiveOneHolder) {
  constexpr int kChildren = 8;
  for (int round = 0; round < 6; ++round) {
    const bool useMutex = round % 2 == 0;
    const int id = mutexId(0x50 + round);
    const std::string name = "together-" + std::to_string(round);
    sandbox.Forget(sandbox.root() + "/tmp/" + name, id);  // holders killed leave the set behind
    auto children = logtest::StartTogether(kChildren, [&](int, int out) {
      bool held;
      if (useMutex) {
        auto* mutex = new SystemLevelMutex(id);
        held = mutex->acquireLock();
      } else {
        auto* lock = new NativeLock(id, 1, LOCK_TYPE_TEMP, name.c_str(), false);
        held = lock->acquireLock();
      }
      Child::Report(out, held ? '1' : '0');
      pause();
    });
    int holders = 0;
    for (auto& child : children) {
      char answer = child->Next();
      ASSERT_NE(answer, 0);
      holders += answer == '1';
    }
    EXPECT_EQ(holders, 1) << "round " << round;
    children.clear();
    if (useMutex) {
      int semid = semget(ftok((sandbox.root() + "/tmp").c_str(), id), 0, 0);
      if (semid != -1) semctl(semid, 0, IPC_RMID);
    }
  }
}

// Sets every user's installers share: 0666, and a set root made stays root's (handed over, it would be the
// user's to change alone).
TEST(SystemWideLockOwnerTest, SharedSetsAreOpenToEveryUserAndStayWithTheirCreator) {
  Sandbox sandbox(Sandbox::Options().Ids(4242, 4243));
  sandbox.Forget(sandbox.root() + "/tmp", 0x35);
  SystemLevelMutex mutex(0x35);
  ASSERT_TRUE(mutex.acquireLock());
  int semid = semget(ftok((sandbox.root() + "/tmp").c_str(), 0x35), 0, 0);
  ASSERT_NE(semid, -1);
  semid_ds info{};
  ASSERT_EQ(semctl(semid, 0, IPC_STAT, &info), 0);
  EXPECT_EQ(info.sem_perm.mode & 0777, 0666u);
  EXPECT_EQ(info.sem_perm.uid, geteuid());
}

// One user's installer ended; another user's installer then gets the bootstrapper lock, and while one user holds
// it another user sees it held.
TEST(SystemWideLockOwnerTest, SecondUsersInstallerGetsTheLockAfterTheFirstEnded) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run installers as two users";
  Sandbox sandbox(Sandbox::Options().NoConsoleUser());
  chmod(sandbox.folder().c_str(), 0755);
  sandbox.Forget(sandbox.root() + "/tmp", 0x3A);
  auto asUser = [](uid_t uid, const std::function<char()>& body) {
    int fds[2];
    if (pipe(fds) != 0) return 'P';
    pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      char result = 'U';
      if (setgroups(0, nullptr) == 0 && setresgid(uid, uid, uid) == 0 && setresuid(uid, uid, uid) == 0) result = body();
      if (write(fds[1], &result, 1) != 1) _exit(2);
      _exit(0);
    }
    close(fds[1]);
    char result = 'X';
    if (read(fds[0], &result, 1) != 1) result = 'X';
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    return result;
  };
  EXPECT_EQ(asUser(65534, [] { return SystemLevelMutex(0x3A).acquireLock() ? 'L' : 'F'; }), 'L');
  EXPECT_EQ(asUser(65533, [] { return SystemLevelMutex(0x3A).acquireLock() ? 'L' : 'F'; }), 'L')
      << "the first user's installer has ended";
  SystemLevelMutex held(0x3A);
  ASSERT_TRUE(held.acquireLock());
  EXPECT_EQ(asUser(65533, [] { return SystemLevelMutex::IsLocked(0x3A) ? 'H' : 'F'; }), 'H');
  EXPECT_EQ(asUser(65533, [] { return SystemLevelMutex(0x3A).acquireLock() ? 'L' : 'B'; }), 'B');
}

// A set another user made at the key before root: root does not rely on it (the user could set it free while
// root holds it) but removes it and makes its own; a single-holder lock is never held twice.
TEST(SystemWideLockOwnerTest, RootReplacesASetSquattedByAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  Sandbox sandbox(Sandbox::Options().NoConsoleUser());
  sandbox.Forget(sandbox.root() + "/tmp", 0x3B);
  const key_t key = ftok((sandbox.root() + "/tmp").c_str(), 0x3B);
  pid_t pid = fork();
  if (pid == 0) {
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(1);
    int semid = semget(key, 1, IPC_CREAT | IPC_EXCL | 0666);
    sembuf mark[2] = {{0, 1, 0}, {0, -1, 0}};
    _exit(semid != -1 && semop(semid, mark, 2) == 0 ? 0 : 1);
  }
  int status = -1;
  waitpid(pid, &status, 0);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  SystemLevelMutex mutex(0x3B);
  ASSERT_TRUE(mutex.acquireLock());
  const int semid = semget(key, 0, 0);
  semid_ds info{};
  ASSERT_EQ(semctl(semid, 0, IPC_STAT, &info), 0);
  EXPECT_EQ(info.sem_perm.cuid, 0u) << "the squatted set was replaced";
  SystemLevelMutex second(0x3B);
  EXPECT_FALSE(second.acquireLock());
}

// Makes, as `uid`, an initialised set of `count` semaphores (values 1, 0, ...) with `mode` at `key`; true when made.
bool MakeSetAs(uid_t uid, key_t key, int count, int mode) {
  pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) _exit(1);
    int semid = semget(key, count, IPC_CREAT | IPC_EXCL | mode);
    sembuf mark[3] = {{0, 1, 0}, {0, -1, 0}, {0, 1, 0}};
    _exit(semid != -1 && semop(semid, mark, 3) == 0 ? 0 : 1);
  }
  int status = -1;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Root's own counting lock (type 0 in an elevated process: the desktop application's installation lock) is keyed
// in the root-only folder and lies in a set only root may change: another user can neither take nor release it,
// and a set the console user made at its key first is replaced, so the single-holder lock is never held twice.
TEST(RootsOwnLockTest, OnlyRootMayChangeItsSet) {
  const std::string reason = testsupport::RootSkipReason();
  if (!reason.empty()) GTEST_SKIP() << reason;
  const struct {
    const char* name;
    bool consoleUserMadeTheSetFirst;
  } rows[] = {{"no set before", false}, {"the console user's set at the key", true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Sandbox sandbox(Sandbox::Options().User("nobody").Ids(testsupport::kHostileUid, testsupport::kHostileGid));
    const std::string folder = platform::OwnFilesFolder();
    ASSERT_EQ(folder, platform::RootOnlyFolderPath());
    sandbox.Forget(folder, 0x52);
    const key_t key = ftok(folder.c_str(), 0x52);
    if (row.consoleUserMadeTheSetFirst) {
      ASSERT_TRUE(MakeSetAs(testsupport::kHostileUid, key, 2, 0666));
    }

    NativeLock lock(0x52, 1, LOCK_TYPE_TEMP, nullptr, false);
    ASSERT_TRUE(lock.acquireLock());
    const int semid = semget(key, 0, 0);
    ASSERT_NE(semid, -1);
    semid_ds info{};
    ASSERT_EQ(semctl(semid, 0, IPC_STAT, &info), 0);
    EXPECT_EQ(info.sem_perm.cuid, 0u);
    EXPECT_EQ(info.sem_perm.uid, 0u);
    EXPECT_EQ(info.sem_perm.mode & 0777, 0644u);
    NativeLock second(0x52, 1, LOCK_TYPE_TEMP, nullptr, false);
    EXPECT_FALSE(second.acquireLock());
    EXPECT_EQ(testsupport::RunAsUser([&] {
                sembuf give{0, 1, IPC_NOWAIT};
                if (semop(semid, &give, 1) == 0) return 1;  // released root's lock
                if (semctl(semid, 0, IPC_RMID) == 0) return 2;
                return 0;
              }),
              0);
    EXPECT_FALSE(second.acquireLock());
    EXPECT_TRUE(lock.releaseLock());
    EXPECT_TRUE(second.acquireLock());
  }
  // A named lock of the kind: its key file is root's, in the root-only folder.
  Sandbox sandbox;
  sandbox.Forget(platform::RootOnlyFolderPath("root-key"), 0x53);
  NativeLock named(0x53, 1, LOCK_TYPE_TEMP, "root-key", false);
  EXPECT_TRUE(named.acquireLock());
  struct stat status {};
  ASSERT_EQ(lstat(platform::RootOnlyFolderPath("root-key").c_str(), &status), 0);
  EXPECT_TRUE(S_ISREG(status.st_mode));
  EXPECT_EQ(status.st_uid, 0u);
  EXPECT_FALSE(std::filesystem::exists(sandbox.root() + "/tmp/root-key"));
}

// A lock that a user's process holds, met by root at the key of one of its own (a single-holder lock every user
// shares, and root's own counting lock, whose key file in the root-only folder can give the key of a user's
// lock: ftok keeps only 16 bits of the file's inode): root neither takes the lock nor removes the set, and the
// user, whose process ends after root's, releases it. A set whose user has ended is replaced by root's own.
TEST(SystemWideLockOwnerTest, RootLeavesALockAUsersRunningProcessHoldsToThatUser) {
  const std::string reason = testsupport::RootSkipReason();
  if (!reason.empty()) GTEST_SKIP() << reason;
  struct Lock {
    std::unique_ptr<SystemLevelMutex> mutex;
    std::unique_ptr<NativeLock> counting;
    bool acquire() { return mutex ? mutex->acquireLock() : counting->acquireLock(); }
    bool release() { return mutex ? mutex->releaseLock() : counting->releaseLock(); }
  };
  const struct {
    const char* name;
    int id;
    std::function<Lock(const std::string& rootsKeyFolder)> users;  // the user's lock at the key of root's
    std::function<Lock()> roots;
    int rootsMode;
  } rows[] = {
      {"the single-holder lock every user shares", 0x3C,
       [](const std::string&) { return Lock{std::make_unique<SystemLevelMutex>(0x3C), nullptr}; },
       [] { return Lock{std::make_unique<SystemLevelMutex>(0x3C), nullptr}; }, 0666},
      {"root's own counting lock", 0x3D,
       [](const std::string& folder) {
         return Lock{nullptr, std::make_unique<NativeLock>(0x3D, 1, static_cast<QUILUtils::LockType>(2),
                                                           folder.c_str(), false)};
       },
       [] { return Lock{nullptr, std::make_unique<NativeLock>(0x3D, 1, LOCK_TYPE_TEMP, nullptr, false)}; }, 0644},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Sandbox sandbox(Sandbox::Options().NoConsoleUser());
    chmod(sandbox.folder().c_str(), 0755);
    const std::string keyFolder = row.rootsMode == 0644 ? platform::OwnFilesFolder() : sandbox.root() + "/tmp";
    ASSERT_FALSE(keyFolder.empty());
    sandbox.Forget(keyFolder, row.id);
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    testsupport::ForkedChild user([&](int fd) {
      close(go[1]);
      testsupport::BecomeHostileUser();
      Lock lock = row.users(keyFolder);
      testsupport::ForkedChild::Report(fd, lock.acquire() ? 'y' : 'n');
      char released = 0;
      if (read(go[0], &released, 1) != 1) return;
      testsupport::ForkedChild::Report(fd, lock.release() ? 'r' : 'f');
    });
    close(go[0]);
    ASSERT_EQ(user.Next(), 'y') << "the user's process took its lock";
    EXPECT_FALSE(row.roots().acquire()) << "held by the user";  // root's object ends first
    ASSERT_EQ(write(go[1], "r", 1), 1);
    close(go[1]);
    EXPECT_EQ(user.Next(), 'r') << "the user's process released its lock";
    user.Wait();

    Lock roots = row.roots();
    EXPECT_TRUE(roots.acquire()) << "the user's process has ended";
    semid_ds info{};
    ASSERT_EQ(semctl(semget(ftok(keyFolder.c_str(), row.id), 0, 0), 0, IPC_STAT, &info), 0);
    EXPECT_EQ(info.sem_perm.mode & 0777, static_cast<unsigned>(row.rootsMode));
  }
}

// A user's process meets an owner-only set (a log-file lock) that another user made at its key: it refuses the
// set, with a log line, instead of sharing a lock that user controls.
TEST(SquattedSetTest, UserProcessRefusesAnotherUsersOwnerOnlySetWithALogLine) {
  const std::string reason = testsupport::RootSkipReason();
  if (!reason.empty()) GTEST_SKIP() << reason;
  Sandbox sandbox(Sandbox::Options().NoConsoleUser());
  const std::string keyFile = sandbox.root() + "/tmp/log-key";
  logtest::WriteFile(keyFile, "");
  sandbox.Forget(keyFile, 0x54);
  const key_t key = ftok(keyFile.c_str(), 0x54);
  ASSERT_TRUE(MakeSetAs(testsupport::kHostileUid - 1, key, 2, 0666));
  char text[160];
  std::snprintf(text, sizeof text, "The lock set with key 0x%x was made by another user (uid %u) and is not used.",
                static_cast<unsigned>(key), static_cast<unsigned>(testsupport::kHostileUid - 1));
  const std::string expected = text;
  EXPECT_EQ(testsupport::RunAsUser([&] {
              testing_log::LogCapture logger;
              const int semid = QUILUtils::internal::AttachOrCreateSemaphoreSet(
                  key, {0, 1}, QUILUtils::internal::DefaultSemaphoreSetTiming(), QUILUtils::internal::kOwnerOnlySet);
              if (semid != -1) return 1;
              if (errno != EPERM) return 2;
              return logger.Contains(quil::QUIL_LOG_ERROR, expected) ? 0 : 3;
            }),
            0);
  // Shared sets stay open to every user's processes.
  EXPECT_EQ(testsupport::RunAsUser([&] {
              return QUILUtils::internal::AttachSemaphoreSet(key, 2) != -1 ? 0 : 1;
            }),
            0);
}

// A set this process may not read is refused at once instead of being waited for as if still being initialised.
TEST_F(SystemWideLockTest, SetThatCannotBeReadIsRefusedWithoutWaiting) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const int id = mutexId(0x36);
  const key_t key = ftok((sandbox.root() + "/tmp").c_str(), id);
  int semid = semget(key, 1, IPC_CREAT | IPC_EXCL | 0600);
  ASSERT_NE(semid, -1);
  sembuf mark[2] = {{0, 1, 0}, {0, -1, 0}};
  ASSERT_EQ(semop(semid, mark, 2), 0);
  Child other([&](int out) {
    if (setegid(4243) != 0 || seteuid(4242) != 0) return Child::Report(out, 'U');
    const int attached = QUILUtils::internal::AttachSemaphoreSet(key, 1);
    Child::Report(out, attached == -1 && errno == EACCES ? 'A' : 'W');
    Child::Report(out, SystemLevelMutex::IsLocked(id) ? 'L' : 'F');
  });
  EXPECT_EQ(other.Next(), 'A');
  EXPECT_EQ(other.Next(), 'F');
}

TEST_F(SystemWideLockTest, KeyFileIsMadeWithoutFollowingALinkAndKept) {
  const std::string key = sandbox.root() + "/tmp/key-file";
  NativeLock lock(0x49, 1, static_cast<QUILUtils::LockType>(2), key.c_str(), false);
  EXPECT_TRUE(lock.acquireLock());
  ASSERT_TRUE(std::filesystem::is_regular_file(key));
  EXPECT_EQ(std::filesystem::status(key).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // A second object finds the same file, so the same lock.
  NativeLock other(0x49, 1, static_cast<QUILUtils::LockType>(2), key.c_str(), false);
  EXPECT_FALSE(other.acquireLock());

  NativeLock inHome(0x4B, 1, QUILUtils::LOCK_TYPE_USER_HOME, "home-key", false);
  EXPECT_TRUE(inHome.acquireLock());
  EXPECT_TRUE(std::filesystem::is_regular_file(sandbox.home() + "/home-key"));
  const std::string target = sandbox.root() + "/elsewhere";
  const std::string link = sandbox.root() + "/tmp/linked-key";
  std::filesystem::create_symlink(target, link);
  NativeLock linked(0x4A, 1, static_cast<QUILUtils::LockType>(2), link.c_str(), false);
  EXPECT_FALSE(std::filesystem::exists(target));
  EXPECT_FALSE(linked.acquireLock());
}

// Threads that each take the lock for a read-modify-write never lose an update, and a second taker waits until
// the holder frees it.
TEST(ProcessLocalLockTest, ExcludesOtherThreadsWhileHeld) {
  QUIL_NativeLock::NativeLock lock;
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        lock.acquireLock();
        volatile long seen = counter;
        counter = seen + 1;
        lock.freeLock();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counter, 4 * 20000);

  std::atomic<bool> entered{false};
  lock.acquireLock();
  std::thread waiter([&] {
    lock.acquireLock();
    entered = true;
    lock.freeLock();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(entered.load());
  lock.freeLock();
  waiter.join();
  EXPECT_TRUE(entered.load());
}

}  // namespace
