// The installer locks against other processes: a forked child holds a key (the keys are the test's own), and the
// workflow refuses with the right error and detail and holds nothing afterwards; silent runs neither take nor need
// the BRIX lock, and the updater does not look at the KV lock.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/native_lock.h"
#include "foundation/system_level_mutex.h"
#include "testsupport/forked_child.h"
#include "workflow/tests/workflow_step_harness.h"

namespace workflow_test {
namespace {

using Flag = WorkflowContext::Flag;
using QUILUtils::LOCK_TYPE_TEMP;
using QUILUtils::NativeLock;
using QUILUtils::SystemLevelMutex;

// Both IsHeld and LockHolder switch on this, so a new value needs a case in each. Without one,
// IsHeld answers false and the child of LockHolder reports 'n'.
enum class Key { kBootstrapper, kBrix, kTulm, kKv, kMam };

// Probes a key with the same lock type and numbers that LockHolder uses to take it. The answer
// does not say who the holder is, so the caller has to end the other holders before it can read
// true as "held by us".
bool IsHeld(Key key, const WorkflowLockKeys& keys) {
  switch (key) {
    case Key::kBootstrapper: return SystemLevelMutex::IsLocked(keys.bootstrapper);
    case Key::kBrix: return NativeLock::IsLocked(keys.brix, 1, LOCK_TYPE_TEMP, nullptr, false);
    case Key::kTulm: return SystemLevelMutex::IsLocked(keys.tulmWorkflow);
    case Key::kKv: return SystemLevelMutex::IsLocked(keys.kvWorkflow);
    case Key::kMam: return NativeLock::IsLocked(keys.mamWorkflow, 255, LOCK_TYPE_TEMP, nullptr, false);
  }
  return false;
}

// Another process that holds one of the keys, as the installer or workflow that uses it would, until the test
// ends it (the kernel gives the lock back when the process goes).
class LockHolder {
 public:
  // The lambda is the child's whole life: take the lock, report the result, wait. The lock object
  // is made with new and not deleted, so no destructor runs on it while the child waits; a local
  // in the case would be destroyed before the report.
  LockHolder(Key key, const WorkflowLockKeys& keys)
      : child_([key, keys](int fd) {
          bool held = false;
          switch (key) {
            case Key::kBootstrapper: held = (new SystemLevelMutex(keys.bootstrapper))->acquireLock(); break;
            case Key::kBrix: held = (new NativeLock(keys.brix, 1, LOCK_TYPE_TEMP, nullptr, false))->acquireLock(); break;
            case Key::kTulm: held = (new SystemLevelMutex(keys.tulmWorkflow))->acquireLock(); break;
            case Key::kKv: held = (new SystemLevelMutex(keys.kvWorkflow))->acquireLock(); break;
            case Key::kMam:
              held = (new NativeLock(keys.mamWorkflow, 255, LOCK_TYPE_TEMP, nullptr, false))->acquireLock();
              break;
          }
          testsupport::ForkedChild::Report(fd, held ? 'y' : 'n');
          // Keeps the process, and with it the lock, alive until a signal ends it. Returning would
          // let the child finish while the test still counts on the key being held.
          pause();
        }) {}

  // The child reports one byte in its life, so ask once per holder. False means that the child ran
  // but did not get the lock.
  bool Holds() { return child_.Next() == 'y'; }
  void End() { child_.Kill(); }

 private:
  testsupport::ForkedChild child_;
};

TEST(WorkflowLocksTest, AnotherHolderOfAKeyIsRefusedWithItsErrorAndNoLockIsLeftHeld) {
  struct Row {
    const char* name;
    // Each key listed here gets a child of its own, so the TULM and KV row runs two at once.
    std::vector<Key> heldElsewhere;
    bool silent;
    bool updater;
    // What follows.
    bool acquired;
    std::string viewCall;  // the alert; empty when none
    std::string detail;
    // Only kBootstrapper and kBrix are compared with this list; another key put here would not be
    // checked.
    std::vector<Key> heldByUs;  // after the call
  };
  // A refused row expects an empty heldByUs even where the bootstrapper and BRIX keys were free,
  // as in the TULM, KV and MAM rows: a lock taken before the refusal must have been given back.
  // The two KV rows differ only in the updater flag, which turns the refusal into success.
  const Row rows[] = {
      {"nothing else runs", {}, false, false, true, "", "", {Key::kBootstrapper, Key::kBrix}},
      {"a second installer holds the bootstrapper lock", {Key::kBootstrapper}, false, false, false,
       "showErrorAlert(InitErrorAnotherInstallerRunning|0|P81||||false)", "BootsrapperLockAcquireFailed", {}},
      {"another interactive installer holds the BRIX lock", {Key::kBrix}, false, false, false,
       "showErrorAlert(InitErrorAnotherInstallerRunning|0|P81||||false)", "BRIXLockAcquireFailed", {}},
      {"a silent run neither takes nor needs the BRIX lock", {Key::kBrix}, true, false, true, "", "",
       {Key::kBootstrapper}},
      {"TULM and KV both run", {Key::kTulm, Key::kKv}, false, false, false,
       "showErrorAlert(InitErrorAnotherInstallerRunning|0|P81||||false)", "DepWorkflowTULMKV", {}},
      {"TULM runs", {Key::kTulm}, false, false, false,
       "showErrorAlert(InitErrorAnotherInstallerRunning|0|P81||||false)", "DepWorkflowTULM", {}},
      {"KV runs", {Key::kKv}, false, false, false, "showErrorAlert(InitErrorAnotherInstallerRunning|0|P81||||false)",
       "DepWorkflowKV", {}},
      {"the updater does not look at KV", {Key::kKv}, false, true, true, "", "", {Key::kBootstrapper, Key::kBrix}},
      {"MAM runs: wait or close, with retry", {Key::kMam}, false, false, false,
       "showErrorAlert(MLMInstallWaitOrCloseOtherInstances|2|P82||||false)", "", {}},
  };
  testsupport::Sandbox sandbox;
  const WorkflowLockKeys keys = TestLockKeys();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::unique_ptr<LockHolder>> holders;
    for (Key key : row.heldElsewhere) {
      holders.push_back(std::make_unique<LockHolder>(key, keys));
      // The child must have the lock before acquireLocks runs; otherwise the two would race and a
      // refusal would depend on timing.
      ASSERT_TRUE(holders.back()->Holds());
    }
    StepHarness step(sandbox, keys);
    step.Set(Flag::kSilent, row.silent);
    step.Set(Flag::kUpdater, row.updater);

    EXPECT_EQ(step.workflow->acquireLocks(), row.acquired);
    // An empty viewCall stands for no calls at all, so it becomes an empty list and not a list
    // with one empty string.
    const std::vector<std::string> alert =
        row.viewCall.empty() ? std::vector<std::string>{} : std::vector<std::string>{row.viewCall};
    EXPECT_EQ(step.context.view.Calls(), alert);
    EXPECT_EQ(step.record().errorDetail(), row.detail);
    if (row.acquired) {
      EXPECT_EQ(step.record().uiAction, UIAction::kNone);
      EXPECT_TRUE(step.logger.Has(quil::QUIL_LOG_INFO, "Bootstrapper Lock acquired"));
    }

    // The children go first because IsHeld sees their locks too. In the row where a child holds
    // the bootstrapper key, probing earlier would find it held although heldByUs is empty.
    for (auto& holder : holders) holder->End();
    for (Key key : {Key::kBootstrapper, Key::kBrix}) {
      const bool ours = std::find(row.heldByUs.begin(), row.heldByUs.end(), key) != row.heldByUs.end();
      EXPECT_EQ(IsHeld(key, keys), ours) << "lock " << static_cast<int>(key);
    }
    // Runs after refusals as well, when nothing is held, and leaves both keys free for the next
    // row, which uses the same keys.
    step.workflow->releaseLocks(true);
    EXPECT_FALSE(IsHeld(Key::kBootstrapper, keys));
    EXPECT_FALSE(IsHeld(Key::kBrix, keys));
  }
}

TEST(WorkflowLocksTest, ReleasingIsAlwaysTrueAndLetsTheNextInstallerIn) {
  testsupport::Sandbox sandbox;
  const WorkflowLockKeys keys = TestLockKeys();
  StepHarness first(sandbox, keys);
  EXPECT_TRUE(first.workflow->releaseLocks(false));  // nothing held yet
  ASSERT_TRUE(first.workflow->acquireLocks());
  {
    // This rival lives in the same process as the first, so the refusal here does not depend on a
    // forked child. It is destroyed at the end of the block, while the first still holds its
    // locks.
    StepHarness second(sandbox, keys);
    EXPECT_FALSE(second.workflow->acquireLocks());
    EXPECT_TRUE(second.logger.Has(quil::QUIL_LOG_ERROR, "Failed to acquire Bootstrapper Lock"));
  }
  EXPECT_TRUE(first.workflow->releaseLocks(true));
  // A fresh harness gets both locks, which shows that neither the first run nor the refused second
  // one left a key taken.
  StepHarness third(sandbox, keys);
  EXPECT_TRUE(third.workflow->acquireLocks());
  EXPECT_TRUE(third.logger.Has(quil::QUIL_LOG_INFO, "BRIX Lock acquired"));
  // Covers both releases of the first harness, including the one made before it held anything.
  EXPECT_EQ(first.logger.CountStartingWith(quil::QUIL_LOG_ERROR, "Failed to release"), 0);
}

}  // namespace
}  // namespace workflow_test
