/*
 * Exercises the semaphore locks and the log file helpers against real kernel objects and real
 * files in a sandbox. The lock tests compare what the lock objects report with what semget and
 * semctl show for the same key, and use child processes where a holder must hang, die or compete.
 * Children report one letter over a descriptor, and the parent reads it before going on, which
 * fixes the order of events without guessing at delays. Checks on ownership run only as root.
 */
#include "foundation/binary_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <memory>

#include "foundation/tests/log_test_support.h"
#include "testsupport/sandbox.h"

namespace {

using logtest::Child;
using testsupport::Sandbox;
namespace fs = std::filesystem;

constexpr int kFileLockId = 11;

// Looks the set up without creating it: with no IPC_CREAT flag semget gives -1 when the key has no
// set, which is how the tests see that a set was removed.
int SetOf(const std::string& path, int projectId) { return semget(ftok(path.c_str(), projectId), 0, 0); }

// Gives each test an empty key file, which has to exist before a lock is created because ftok
// reads the file's inode and device.
class LogLockTest : public ::testing::Test {
 protected:
  LogLockTest() {
    keyPath = sandbox.root() + "/QZApp.log";
    logtest::WriteFile(keyPath, "");
    sandbox.Forget(keyPath, kFileLockId);
  }
  Sandbox sandbox;
  std::string keyPath;
};

TEST_F(LogLockTest, LastFinalizeRemovesTheSetAnEarlierOneLeavesIt) {
  quil::BinaryLock first, second;
  ASSERT_TRUE(first.create(keyPath, kFileLockId));
  ASSERT_TRUE(second.create(keyPath, kFileLockId));
  EXPECT_TRUE(first.finalize());
  // The second lock is still attached, so the first finalize succeeds but must leave the set in
  // place.
  EXPECT_NE(SetOf(keyPath, kFileLockId), -1);
  EXPECT_TRUE(second.finalize());
  EXPECT_EQ(SetOf(keyPath, kFileLockId), -1);
  EXPECT_TRUE(second.finalize());  // not attached any more
}

TEST_F(LogLockTest, LockExcludesAndUnattachedLockFails) {
  quil::BinaryLock lock, other, never;
  ASSERT_TRUE(lock.create(keyPath, kFileLockId));
  ASSERT_TRUE(other.create(keyPath, kFileLockId));
  // Both locks live in this one thread, so nobody could release the first while the second waits;
  // the short limit makes that wait end with false.
  other.setTiming({std::chrono::milliseconds(20)});
  ASSERT_TRUE(lock.wait());
  EXPECT_FALSE(other.wait());
  EXPECT_TRUE(lock.release());
  EXPECT_TRUE(other.wait());
  EXPECT_TRUE(other.release());
  EXPECT_FALSE(never.wait());
  EXPECT_FALSE(never.create(sandbox.root() + "/missing", kFileLockId));
}

TEST_F(LogLockTest, HolderKilledWhileHoldingReleasesTheLock) {
  // The child stays in pause with the lock held, so it never reaches a release or the destructor.
  // After the kill only the kernel's undo can give the lock back.
  Child holder([&](int out) {
    quil::BinaryLock lock;
    Child::Report(out, lock.create(keyPath, kFileLockId) && lock.wait() ? 'L' : 'F');
    pause();
  });
  ASSERT_EQ(holder.Next(), 'L');
  quil::BinaryLock lock;
  ASSERT_TRUE(lock.create(keyPath, kFileLockId));
  lock.setTiming({std::chrono::milliseconds(20)});
  EXPECT_FALSE(lock.wait());
  holder.Kill();
  // The first wait was kept to 20 ms because it had to fail. This one has to succeed, so it leaves
  // ample time for the kernel to clean up after the child.
  lock.setTiming({std::chrono::milliseconds(2000)});
  EXPECT_TRUE(lock.wait());
}

// Processes that create the lock together take it one after another: the record of their holds never interleaves.
TEST_F(LogLockTest, CreatorsStartingTogetherHoldOneAtATime) {
  constexpr int kChildren = 6;
  const std::string record = sandbox.root() + "/record";
  auto children = logtest::StartTogether(kChildren, [&](int i, int out) {
    quil::BinaryLock lock;
    bool ok = lock.create(keyPath, kFileLockId) && lock.wait();
    // O_APPEND puts each write at the current end of the file, so children with separate
    // descriptors cannot overwrite each other's lines and an overlap of holds stays visible.
    int fd = open(record.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
    std::string enter = "+" + std::to_string(i) + "\n", leave = "-" + std::to_string(i) + "\n";
    ssize_t n = write(fd, enter.data(), enter.size());
    // Keeps the lock for 20 ms between the two lines, long enough for a second holder to write in
    // between if exclusion failed.
    usleep(20 * 1000);
    n = write(fd, leave.data(), leave.size());
    (void)n;
    close(fd);
    // The release stands first in the expression so that it runs even when an earlier step failed.
    ok = lock.release() && ok;
    Child::Report(out, ok ? 'D' : 'F');
  });
  // Each child reports after its last write, so once all reports are in the record is complete and
  // can be read.
  for (auto& child : children) EXPECT_EQ(child->Next(), 'D');
  auto lines = logtest::Lines(logtest::ReadFile(record));
  ASSERT_EQ(lines.size(), 2u * kChildren);
  // Lines are taken in pairs: "+3" must be followed by "-3". Which child comes first is left open.
  for (size_t i = 0; i < lines.size(); i += 2) {
    EXPECT_EQ(lines[i][0], '+');
    EXPECT_EQ(lines[i + 1], "-" + lines[i].substr(1));
  }
}

TEST_F(LogLockTest, WaitForAHungHolderIsBounded) {
  Child holder([&](int out) {
    MRVBinarySemaphore flag;
    Child::Report(out, flag.create(sandbox.home().c_str(), 2147483547) && flag.tryWait() ? 'L' : 'F');
    pause();
  });
  // The same folder and id are where the ownership test below finds the set of
  // MRVLoggingFileOperationFlag. As ftok uses only the low 8 bits of the id, 2147483547 counts as
  // 155.
  sandbox.Forget(sandbox.home(), 2147483547);
  ASSERT_EQ(holder.Next(), 'L');
  MRVBinarySemaphore flag;
  ASSERT_TRUE(flag.create(sandbox.home().c_str(), 2147483547));
  flag.setTiming({std::chrono::milliseconds(50)});
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(flag.tryWait());
  // The limit is 50 ms; two seconds leaves slack for a loaded machine and still catches a wait
  // without a bound.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_TRUE(flag.release());  // not held: nothing to give back
}

TEST_F(LogLockTest, SemaphoreReleaseOnlyWhenHeldAndFinalizeRemovesLastUser) {
  MRVBinarySemaphore flag;
  EXPECT_TRUE(flag.release());
  ASSERT_TRUE(flag.create(keyPath.c_str(), 7));
  sandbox.Forget(keyPath, 7);
  EXPECT_TRUE(flag.tryWait());
  EXPECT_TRUE(flag.release());
  EXPECT_TRUE(flag.release());
  // Taking brings the value from 1 to 0 and the first release back to 1. A second release that
  // also added would leave 2 and let two holders in.
  EXPECT_EQ(semctl(SetOf(keyPath, 7), 1, GETVAL), 1);  // given back once only
  EXPECT_TRUE(flag.finalize());
  EXPECT_EQ(SetOf(keyPath, 7), -1);
}

TEST(LogLockOwnerTest, SetsAreOwnerOnlyAndGivenToTheConsoleUser) {
  Sandbox sandbox(Sandbox::Options().Ids(4242, 4243));
  MRVLoggingFileOperationFlag flag;
  sandbox.Forget(sandbox.home(), 2147483547);
  ASSERT_TRUE(flag.createFlag());
  semid_ds info{};
  ASSERT_EQ(semctl(SetOf(sandbox.home(), 2147483547), 0, IPC_STAT, &info), 0);
  // The mask keeps only the permission bits: read and alter for the owner, nothing for group or
  // others.
  EXPECT_EQ(info.sem_perm.mode & 0777, 0600u);
  if (geteuid() == 0) {
    EXPECT_EQ(info.sem_perm.uid, 4242u);
  }
  EXPECT_TRUE(flag.startFileOperation());
  EXPECT_TRUE(flag.endFileOperation());
  EXPECT_TRUE(flag.finalizeFlag());
}

struct PathCase {
  const char* operation;
  const char* input;
  const char* expected;  // nullptr: the operation reports false
};

// Runs the helper named by the case and returns its result as text, so that one table can cover
// helpers that edit in place, fill an output or answer yes or no. Only "extension" can set ok to
// false. A misspelt operation changes nothing and returns the input.
std::string Apply(const PathCase& c, bool& ok) {
  std::string path = c.input;
  std::string out;
  const std::string op = c.operation;
  ok = true;
  if (op == "extension") ok = quil::getFileExtension(path, out), path = out;
  if (op == "removeExtension") quil::removeFileExtension(path);
  if (op == "changeExtension") quil::changeFileExtension(path, "trace");
  if (op == "append") quil::appendPath(path, "QZApp.log");
  if (op == "removeLast") quil::removeLastPathComponent(path);
  if (op == "baseName") quil::getFilePathBaseName(path, out), path = out;
  if (op == "isFileName") path = quil::isFileName(path) ? "yes" : "no";
  return path;
}

TEST(LogFileHelperTest, PathOperations) {
  // The rows with "/a.b/QZApp" pin down a difference: reading the extension accepts a dot in a
  // folder name, while removing the extension leaves such a path alone.
  const PathCase cases[] = {
      {"extension", "/logs/QZApp.log", "log"},
      {"extension", "/a.b/QZApp", "b/QZApp"},  // the whole text is searched
      {"extension", "/logs/QZApp", nullptr},
      {"removeExtension", "/logs/QZApp.log", "/logs/QZApp"},
      {"removeExtension", "/a.b/QZApp", "/a.b/QZApp"},
      {"changeExtension", "QZApp.log", "QZApp.trace"},
      {"append", "/logs/", "/logs/QZApp.log"},
      {"append", "", "QZApp.log"},
      {"removeLast", "/logs/MLM/", "/logs"},
      {"removeLast", "/logs", "/"},
      {"removeLast", "QZApp.log", ""},
      {"baseName", "/logs/QZApp.log", "QZApp.log"},
      {"baseName", "/logs/MLM/", "MLM"},
      {"isFileName", "QZApp.log", "yes"},
      {"isFileName", "MLM/QZApp.log", "no"},
      {"isFileName", "", "no"},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.operation);
    bool ok;
    std::string result = Apply(c, ok);
    if (c.expected == nullptr) {
      EXPECT_FALSE(ok) << c.operation << " " << c.input;
    } else {
      EXPECT_TRUE(ok) << c.operation << " " << c.input;
      EXPECT_EQ(result, c.expected) << c.operation << " " << c.input;
    }
  }
}

TEST(LogFileHelperTest, DatesAndTimeStamps) {
  std::string yesterday;
  ASSERT_TRUE(quil::getOffSetDate(yesterday, -1));
  time_t then = time(nullptr) - 86400;
  tm local{};
  localtime_r(&then, &local);
  // A date such as 2026-12-08 needs 10 characters and the terminator, so 16 is enough.
  char expected[16];
  strftime(expected, sizeof expected, "%Y-%m-%d", &local);
  EXPECT_EQ(yesterday, expected);

  std::string stamped = "/logs/QZApp.log";
  ASSERT_TRUE(quil::appendTimeStampToFile(stamped));
  // The date in this literal only supplies the length: 11 for "/logs/QZApp", a space, 19 for the
  // stamp and 4 for ".log", 35 in all.
  ASSERT_EQ(stamped.size(), std::string("/logs/QZApp 2026-12-08 10-20-30.log").size());
  EXPECT_EQ(stamped.substr(0, 12), "/logs/QZApp ");
  EXPECT_EQ(stamped.substr(stamped.size() - 4), ".log");
  EXPECT_EQ(quil::getStringFromInt(-42), "-42");
}

TEST(LogFileHelperTest, CopyMakesAFullCopyAndRefusesLinks) {
  Sandbox sandbox;
  const std::string empty = sandbox.root() + "/empty.log";
  logtest::WriteFile(empty, "");
  std::string copy = sandbox.root() + "/copy.log";
  // A source with no bytes still has to produce a destination file.
  EXPECT_TRUE(quil::copyContentOfFileToFile(empty, copy, false));
  EXPECT_TRUE(fs::exists(copy));
  EXPECT_EQ(fs::file_size(copy), 0u);

  const std::string big = sandbox.root() + "/big.log";
  // 12305 bytes, three times 4096 and 17 more, so a copy made in blocks of 4096 ends with a
  // partial one. The destination already exists from the step before and must be overwritten.
  std::string text(4096 * 3 + 17, 'x');
  logtest::WriteFile(big, text);
  EXPECT_TRUE(quil::copyContentOfFileToFile(big, copy, false));
  EXPECT_EQ(logtest::ReadFile(copy), text);

  // A link at the destination is replaced by a plain file; a destination under a linked folder is refused.
  const std::string victim = sandbox.root() + "/victim";
  logtest::WriteFile(victim, "keep");
  std::string linkCopy = sandbox.root() + "/link.log";
  fs::create_symlink(victim, linkCopy);
  EXPECT_TRUE(quil::copyContentOfFileToFile(big, linkCopy, false));
  EXPECT_FALSE(fs::is_symlink(linkCopy));
  // Shows that the link was not followed: writing through it would have replaced this text.
  EXPECT_EQ(logtest::ReadFile(victim), "keep");
  fs::create_directories(sandbox.root() + "/real");
  fs::create_directory_symlink(sandbox.root() + "/real", sandbox.root() + "/linked");
  // Planted by another user (a link of our own is one already when not root).
  if (geteuid() == 0) {
    // lchown changes the link itself; chown would follow it and change the real folder instead.
    ASSERT_EQ(lchown((sandbox.root() + "/linked").c_str(), 65534, 65534), 0);
  }
  std::string under = sandbox.root() + "/linked/copy.log";
  EXPECT_FALSE(quil::copyContentOfFileToFile(big, under, false));
  // Looks in the real folder, because a copy that reported failure could still have written
  // through the link.
  EXPECT_FALSE(fs::exists(sandbox.root() + "/real/copy.log"));
  std::string missing = sandbox.root() + "/nothing.log";
  EXPECT_FALSE(quil::copyContentOfFileToFile(missing, copy, false));

  long long size = 0;
  EXPECT_TRUE(quil::getFileSize(big, size));
  EXPECT_EQ(size, static_cast<long long>(text.size()));
  EXPECT_TRUE(quil::fileExistsAtPath(copy));
  std::string root = sandbox.root();
  EXPECT_FALSE(quil::fileExistsAtPath(root));
  EXPECT_TRUE(quil::folderExitsAtPath(sandbox.root()));
}

TEST(LogFileHelperTest, LogsFolderIsMadeForTheConsoleUser) {
  Sandbox sandbox(Sandbox::Options().Ids(4242, 4243));
  std::string logs;
  ASSERT_TRUE(quil::getTempPath(logs));
  EXPECT_EQ(logs, sandbox.home() + "/.local/state");
  std::string markers;
  ASSERT_TRUE(quil::getMarkerLogsPath(markers));
  EXPECT_EQ(markers, logs);
  // Both levels are checked, since the parent folder needs the same private mode and owner as the
  // one that is returned.
  for (const std::string& folder : {sandbox.home() + "/.local", logs}) {
    struct stat info {};
    ASSERT_EQ(lstat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u) << folder;
    if (geteuid() == 0) {
      EXPECT_EQ(info.st_uid, 4242u) << folder;
    }
  }
  std::string home;
  ASSERT_TRUE(quil::getUserFolder(home));
  EXPECT_EQ(home, sandbox.home());
}

}  // namespace
