// The installer locks against other processes: a forked child holds a key (the keys are the test's own), and the
// locks refuse with the right error and detail and hold nothing afterwards; silent runs neither take nor need the
// BRIX lock, and the updater does not look at the KV lock.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/native_lock.h"
#include "foundation/system_level_mutex.h"
#include "testsupport/forked_child.h"
#include "testsupport/hostile_user.h"
#include "testsupport/sandbox.h"
#include "workflow/fakes/install_error_sink_fake.h"
#include "workflow/fakes/workflow_context_fake.h"
#include "workflow/installer_locks.h"
#include "workflow/tests/workflow_step_harness.h"
#include "workflow/tests/workflow_test_fixture.h"

namespace workflow_test {
namespace {

using Flag = WorkflowContext::Flag;
using QUILUtils::LOCK_TYPE_TEMP;
using QUILUtils::NativeLock;
using QUILUtils::SystemLevelMutex;

// Tests InstallerLocks on the test's own keys against holders that run in forked processes. A
// LockHolder child takes one lock, reports the result and stays until it is killed; LocksUnderTest
// runs InstallerLocks over a fake context and records its log and errors; IsHeld then probes the
// locks from outside. A test must read the holder's report before it calls acquire, and end the
// holder before it probes a lock that either side could own. Locks taken in one row are released
// before the next, as the rows share their keys.
enum class Key { kBootstrapper, kBrix, kTulm, kKv, kMam, kInstallation };

// Tells whether a lock is taken, not by whom. The lock class and parameters must match those
// LockHolder uses for the same key, such as 255 for the MAM lock, or probe and holder may not mean
// the same lock.
bool IsHeld(Key key, const WorkflowLockKeys& keys) {
  switch (key) {
    case Key::kBootstrapper: return SystemLevelMutex::IsLocked(keys.bootstrapper);
    case Key::kBrix: return NativeLock::IsLocked(keys.brix, 1, LOCK_TYPE_TEMP, nullptr, false);
    case Key::kTulm: return SystemLevelMutex::IsLocked(keys.tulmWorkflow);
    case Key::kKv: return SystemLevelMutex::IsLocked(keys.kvWorkflow);
    case Key::kMam: return NativeLock::IsLocked(keys.mamWorkflow, 255, LOCK_TYPE_TEMP, nullptr, false);
    case Key::kInstallation: return NativeLock::IsLocked(keys.mlmInstallation, 1, LOCK_TYPE_TEMP, nullptr, false);
  }
  return false;
}

// Another process that holds one of the keys, as the installer or workflow that uses it would, until the test
// ends it (the kernel gives the lock back when the process goes).
class LockHolder {
 public:
  LockHolder(Key key, const WorkflowLockKeys& keys)
      : child_([key, keys](int fd) {
          bool held = false;
          switch (key) {
            // The lock objects are not deleted, so no destructor can give the lock up when the
            // case ends; it stays taken until the process dies.
            case Key::kBootstrapper: held = (new SystemLevelMutex(keys.bootstrapper))->acquireLock(); break;
            case Key::kBrix: held = (new NativeLock(keys.brix, 1, LOCK_TYPE_TEMP, nullptr, false))->acquireLock(); break;
            case Key::kTulm: held = (new SystemLevelMutex(keys.tulmWorkflow))->acquireLock(); break;
            case Key::kKv: held = (new SystemLevelMutex(keys.kvWorkflow))->acquireLock(); break;
            case Key::kMam:
              held = (new NativeLock(keys.mamWorkflow, 255, LOCK_TYPE_TEMP, nullptr, false))->acquireLock();
              break;
            case Key::kInstallation:
              held = (new NativeLock(keys.mlmInstallation, 1, LOCK_TYPE_TEMP, nullptr, false))->acquireLock();
              break;
          }
          // Sent after the attempt, so a caller that has read 'y' knows the lock is taken. pause()
          // then keeps the process, and with it the lock, alive until Kill.
          testsupport::ForkedChild::Report(fd, held ? 'y' : 'n');
          pause();
        }) {}

  bool Holds() { return child_.Next() == 'y'; }
  void End() { child_.Kill(); }

 private:
  testsupport::ForkedChild child_;
};

// The locks of one installer process over the fake context, its errors recorded.
struct LocksUnderTest {
  LocksUnderTest(const WorkflowLockKeys& keys, bool silent = false, bool updater = false) {
    context.application.logger = &logger;
    context.SetFlag(WorkflowContext::Flag::kSilent, silent);
    context.SetFlag(WorkflowContext::Flag::kUpdater, updater);
    locks = std::make_unique<InstallerLocks>(context, errors, keys);
  }

  testing_log::RecordingLogger logger;
  workflow_fakes::FakeWorkflowContext context;
  workflow_fakes::RecordingErrorSink errors;
  // Declared last and so destroyed first, while the context, the error sink and the logger it
  // works with still exist.
  std::unique_ptr<InstallerLocks> locks;
};

TEST(InstallerLocksTest, AnotherHolderOfAKeyIsRefusedWithItsErrorAndNoLockIsLeftHeld) {
  struct Row {
    const char* name;
    std::vector<Key> heldElsewhere;
    bool silent;
    bool updater;
    // What follows.
    bool acquired;
    std::vector<std::string> reports;  // the detail, then the error
    // Just the bootstrapper and BRIX locks are checked against this list. It is empty for the
    // refused rows, so whatever the attempt had taken must have been given back.
    std::vector<Key> heldByUs;  // after the call
  };
  const Row rows[] = {
      {"nothing else runs", {}, false, false, true, {}, {Key::kBootstrapper, Key::kBrix}},
      {"a second installer holds the bootstrapper lock", {Key::kBootstrapper}, false, false, false,
       {"detail(BootsrapperLockAcquireFailed)", "error(81, fatal)"}, {}},
      {"another interactive installer holds the BRIX lock", {Key::kBrix}, false, false, false,
       {"detail(BRIXLockAcquireFailed)", "error(81, fatal)"}, {}},
      {"a silent run neither takes nor needs the BRIX lock", {Key::kBrix}, true, false, true, {}, {Key::kBootstrapper}},
      {"TULM and KV both run", {Key::kTulm, Key::kKv}, false, false, false,
       {"detail(DepWorkflowTULMKV)", "error(81, fatal)"}, {}},
      {"TULM runs", {Key::kTulm}, false, false, false, {"detail(DepWorkflowTULM)", "error(81, fatal)"}, {}},
      {"KV runs", {Key::kKv}, false, false, false, {"detail(DepWorkflowKV)", "error(81, fatal)"}, {}},
      {"the updater does not look at KV", {Key::kKv}, false, true, true, {}, {Key::kBootstrapper, Key::kBrix}},
      {"MAM runs: wait or close, with retry", {Key::kMam}, false, false, false, {"detail()", "error(82, recoverable)"},
       {}},
  };
  testsupport::Sandbox sandbox;
  const WorkflowLockKeys keys = TestLockKeys();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::unique_ptr<LockHolder>> holders;
    for (Key key : row.heldElsewhere) {
      holders.push_back(std::make_unique<LockHolder>(key, keys));
      // Without this wait acquire() could run before the child has its lock and succeed by
      // mistake.
      ASSERT_TRUE(holders.back()->Holds());
    }
    LocksUnderTest ours(keys, row.silent, row.updater);

    EXPECT_EQ(ours.locks->acquire(), row.acquired);
    // TULM and KV running at once give one combined report, DepWorkflowTULMKV, rather than one
    // each. A row that acquires must report nothing.
    EXPECT_EQ(ours.errors.Reports(), row.reports);
    if (row.acquired) {
      EXPECT_TRUE(ours.logger.Has(quil::QUIL_LOG_INFO, "Bootstrapper Lock acquired"));
    }

    // IsHeld cannot tell whose lock it sees, so the other holders go first. In the refused BRIX
    // row the lock must then read as free, while in the first row both are still held by ours.
    for (auto& holder : holders) holder->End();
    for (Key key : {Key::kBootstrapper, Key::kBrix}) {
      const bool held = std::find(row.heldByUs.begin(), row.heldByUs.end(), key) != row.heldByUs.end();
      EXPECT_EQ(IsHeld(key, keys), held) << "lock " << static_cast<int>(key);
    }
    // Also called after a refusal, where there is nothing to give back. It leaves both keys free
    // for the next row.
    ours.locks->release(true);
    EXPECT_FALSE(IsHeld(Key::kBootstrapper, keys));
    EXPECT_FALSE(IsHeld(Key::kBrix, keys));
  }
}

TEST(InstallerLocksTest, ARefusalReachesThePageAsItsAlert) {
  testsupport::Sandbox sandbox;
  const WorkflowLockKeys keys = TestLockKeys();
  LockHolder other(Key::kBootstrapper, keys);
  ASSERT_TRUE(other.Holds());
  StepHarness step(sandbox, keys);
  EXPECT_FALSE(step.workflow->acquireLocks());
  // The error number 81 reaches the page as P81 inside the alert text, while the detail is kept in
  // the record checked below.
  EXPECT_EQ(step.context.view.Calls(),
            std::vector<std::string>{"showErrorAlert(InitErrorAnotherInstallerRunning|0|P81||||false)"});
  EXPECT_EQ(step.record().errorDetail(), "BootsrapperLockAcquireFailed");
  other.End();
}

TEST(InstallerLocksTest, ReleasingIsAlwaysTrueAndLetsTheNextInstallerIn) {
  testsupport::Sandbox sandbox;
  const WorkflowLockKeys keys = TestLockKeys();
  LocksUnderTest first(keys);
  EXPECT_TRUE(first.locks->release(false));  // nothing held yet
  ASSERT_TRUE(first.locks->acquire());
  {
    LocksUnderTest second(keys);
    // The lock excludes a second InstallerLocks in the same process too, not just one in another
    // process.
    EXPECT_FALSE(second.locks->acquire());
    EXPECT_TRUE(second.logger.Has(quil::QUIL_LOG_ERROR, "Failed to acquire Bootstrapper Lock"));
  }
  EXPECT_TRUE(first.locks->release(true));
  LocksUnderTest third(keys);
  EXPECT_TRUE(third.locks->acquire());
  EXPECT_TRUE(third.logger.Has(quil::QUIL_LOG_INFO, "BRIX Lock acquired"));
  // Covers both releases of the first installer, including the one with nothing held.
  EXPECT_EQ(first.logger.CountStartingWith(quil::QUIL_LOG_ERROR, "Failed to release"), 0);
}

// A user's interactive installer holds the installer locks when an installer of root's starts (its elevated copy,
// or one root runs for another console user or none): root's is refused with error 81 and leaves the user's locks
// alone, and once root's has ended first the user's installer releases them without a failure.
TEST(InstallerLocksTest, RootsInstallerIsRefusedWhileAUsersInstallerHoldsTheLocksAndTheUserReleasesThemAfterwards) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: one installer runs as root, the other as a user";
  const struct {
    const char* name;
    testsupport::Sandbox::Options options;
  } rows[] = {
      {"root's console user is the user (its elevated copy)",
       testsupport::Sandbox::Options().User("nobody").Ids(testsupport::kHostileUid, testsupport::kHostileGid)},
      {"root's console user is root", testsupport::Sandbox::Options()},
      {"root's console user is another user", testsupport::Sandbox::Options().User("ann").Ids(4242, 4243)},
      {"root has no console user", testsupport::Sandbox::Options().NoConsoleUser()},
  };
  const WorkflowLockKeys keys = TestLockKeys();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testsupport::Sandbox sandbox(row.options);
    chmod(sandbox.folder().c_str(), 0755);  // the user's installer reaches its key folder, <root>/tmp
    for (int key : {keys.bootstrapper, keys.brix}) sandbox.Forget(sandbox.Path("/tmp"), key);
    sandbox.Forget(sandbox.Path("/run/quil"), keys.brix);
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    testsupport::ForkedChild user([&](int fd) {
      // If the child kept a write end of its own, its read below could not see the end of the pipe
      // when the test closes the other.
      close(go[1]);
      // The order matters: once the user id is changed, the process may no longer change its
      // groups. Setting the real, effective and saved ids together leaves no way back to root.
      if (setgroups(0, nullptr) != 0 ||
          setresgid(testsupport::kHostileGid, testsupport::kHostileGid, testsupport::kHostileGid) != 0 ||
          setresuid(testsupport::kHostileUid, testsupport::kHostileUid, testsupport::kHostileUid) != 0) {
        // A separate letter tells a failed change of identity from a refused lock, which reports
        // 'n'.
        testsupport::ForkedChild::Report(fd, 'u');
        return;
      }
      LocksUnderTest installer(keys);
      testsupport::ForkedChild::Report(fd, installer.locks->acquire() ? 'y' : 'n');
      char released = 0;
      if (read(go[0], &released, 1) != 1) return;
      installer.locks->release(false);
      const bool clean = installer.logger.CountStartingWith(quil::QUIL_LOG_ERROR, "Failed to release") == 0;
      // 'c' needs two things: no logged failure to release, and a bootstrapper lock that reads as
      // free. Otherwise the report is 'f'.
      testsupport::ForkedChild::Report(fd, clean && !IsHeld(Key::kBootstrapper, keys) ? 'c' : 'f');
    });
    close(go[0]);
    ASSERT_EQ(user.Next(), 'y') << "the user's installer took its locks";

    {
      LocksUnderTest root(keys);
      EXPECT_FALSE(root.locks->acquire());
      EXPECT_EQ(root.errors.Reports(),
                (std::vector<std::string>{"detail(BootsrapperLockAcquireFailed)", "error(81, fatal)"}));
      // Checked after the refusal and before the child is told to go on, so the holder seen here
      // must still be the user.
      EXPECT_TRUE(IsHeld(Key::kBootstrapper, keys));
    }  // root's installer ends first
    // Root's installer has been destroyed by now, so the child's release comes second, which is
    // the order under test.
    ASSERT_EQ(write(go[1], "r", 1), 1);
    close(go[1]);
    EXPECT_EQ(user.Next(), 'c') << "the user's installer released its locks without a failure";
    EXPECT_TRUE(WIFEXITED(user.Wait()));

    LocksUnderTest next(keys);
    // Runs as root after the user's release, so anything the user's installer left behind must not
    // block it.
    EXPECT_TRUE(next.locks->acquire()) << "the next installer gets the locks";
    next.locks->release(false);
  }
}

TEST(InstallerLocksTest, TheInstallationLockIsOneInstallationsAndOutlivesTheInstallerLocksWhenKept) {
  testsupport::Sandbox sandbox;
  const WorkflowLockKeys keys = TestLockKeys();
  {
    LockHolder other(Key::kInstallation, keys);
    ASSERT_TRUE(other.Holds());
    LocksUnderTest ours(keys);
    EXPECT_FALSE(ours.locks->acquireInstallationLock());
    EXPECT_TRUE(ours.logger.Has(quil::QUIL_LOG_ERROR, "Failed to Acquire mlm installation lock."));
    EXPECT_TRUE(ours.errors.Reports().empty()) << "not an error of the run";
    other.End();
  }
  LocksUnderTest ours(keys);
  ASSERT_TRUE(ours.locks->acquireInstallationLock());
  EXPECT_TRUE(IsHeld(Key::kInstallation, keys));
  // true keeps the installation lock and false gives it up, so the second call below finishes what
  // the first left.
  ours.locks->release(true);
  EXPECT_TRUE(IsHeld(Key::kInstallation, keys)) << "kept with the installation locks";
  ours.locks->release(false);
  EXPECT_FALSE(IsHeld(Key::kInstallation, keys));
}

}  // namespace
}  // namespace workflow_test
