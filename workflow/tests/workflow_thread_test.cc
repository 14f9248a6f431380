// The workflow thread and whole roads through the step machine: one thread however often it is started, no step
// after the quit flag, the test workflow's road to its last page, and silent runs as root and as a user.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "foundation/native_lock.h"
#include "foundation/system_level_mutex.h"
#include "workflow/tests/workflow_step_harness.h"

namespace workflow_test {
namespace {

using Flag = WorkflowContext::Flag;
using S = WorkflowState;

WorkflowTimings ShortTicks() {
  WorkflowTimings timings;
  timings.stepTick = std::chrono::milliseconds(1);
  return timings;
}

TEST(WorkflowThreadTest, StartingTwiceRunsOneThreadAlongTheTestWorkflowsRoad) {
  testsupport::Sandbox sandbox;
  StepHarness step(sandbox, TestLockKeys(), ShortTicks());
  step.Set(Flag::kTestWorkflow);
  step.Set(Flag::kElevated);  // the test workflow is elevated

  ASSERT_TRUE(step.workflow->StartWorkflow());
  ASSERT_TRUE(step.context.view.WaitForCall("showWelcomeScreen(false|false|false)"));
  // Started again while it runs: the thread goes on where it is.
  EXPECT_TRUE(step.workflow->StartWorkflow());
  EXPECT_EQ(step.logger.CountStartingWith(quil::QUIL_LOG_WARN, "StartWorkflow: thread ("), 1);

  // The test page's continue goes straight to the main page, which the test workflow keeps at 100.
  step.record().state = S::SHOW_MAIN_SCREEN;
  ASSERT_TRUE(step.context.view.WaitForCall("updateProductProgress(100)"));
  step.context.setQuitFlag(true);
  EXPECT_EQ(step.workflow->waitForWorkflowThread(), 0);

  EXPECT_EQ(step.record().state, S::SHOWING_PII_SCREEN);
  EXPECT_EQ(step.context.view.Calls(), (std::vector<std::string>{"showWelcomeScreen(false|false|false)",
                                                                  "showMainScreen()", "updateProductProgress(100)"}));
  EXPECT_EQ(step.logger.CountStartingWith(quil::QUIL_LOG_INFO, "Performing operations for state: SHOW_WELCOME_SCREEN"),
            1);
  EXPECT_EQ(step.context.applet.featuresFetches, 0);
}

TEST(WorkflowThreadTest, AThreadStartedAfterTheQuitFlagPerformsNoStep) {
  testsupport::Sandbox sandbox;
  StepHarness step(sandbox, TestLockKeys(), ShortTicks());
  step.context.setQuitFlag(true);
  ASSERT_TRUE(step.workflow->StartWorkflow());
  EXPECT_EQ(step.workflow->waitForWorkflowThread(), 0);
  EXPECT_EQ(step.record().state, S::ACQUIRE_LOCKS);
  EXPECT_EQ(step.record().screen, WorkflowScreen::NO_SCREEN);
  EXPECT_EQ(step.logger.CountStartingWith(quil::QUIL_LOG_INFO, "Performing operations"), 0);
}

// The alert of SHOW_MAIN_SCREEN without the elevated copy.
constexpr char kInactiveAlert[] = "showErrorAlert(InitErrorGeneric|0|P1||||false)";

// A tick no test waits out: a step that comes is one that was woken.
WorkflowTimings EndlessTicks() {
  WorkflowTimings timings;
  timings.stepTick = std::chrono::minutes(30);
  return timings;
}

TEST(WorkflowThreadTest, AStepWhoseWorkIsReadyRunsAtOnceAndAQuitEndsTheWaitForTheTick) {
  testsupport::Sandbox sandbox;
  StepHarness step(sandbox, TestLockKeys(), EndlessTicks());
  step.Set(Flag::kTestWorkflow);
  step.Set(Flag::kElevated);

  // The first state's work is ready when the thread starts.
  ASSERT_TRUE(step.workflow->StartWorkflow());
  ASSERT_TRUE(step.context.view.WaitForCall("showWelcomeScreen(false|false|false)"));
  // The page moves the waiting state on: the next step comes at once, not at the tick.
  step.record().state = S::SHOW_MAIN_SCREEN;
  ASSERT_TRUE(step.context.view.WaitForCall("updateProductProgress(100)"));
  // A quit while the thread waits for its tick ends it at the join.
  step.context.setQuitFlag(true);
  EXPECT_EQ(step.workflow->waitForWorkflowThread(), 0);
  EXPECT_EQ(step.record().state, S::SHOWING_PII_SCREEN);
}

TEST(WorkflowThreadTest, AnErrorOnScreenHoldsTheStateUntilTheUsersAnswerWakesTheThread) {
  testsupport::Sandbox sandbox;
  StepHarness step(sandbox, TestLockKeys(), EndlessTicks());
  step.Set(Flag::kTestWorkflow);
  step.context.peer.up = false;  // not elevated and no channel to the elevated copy: the main page stays

  ASSERT_TRUE(step.workflow->StartWorkflow());
  ASSERT_TRUE(step.context.view.WaitForCall("showWelcomeScreen(false|false|false)"));
  step.record().state = S::SHOW_MAIN_SCREEN;
  ASSERT_TRUE(step.context.view.WaitForCall(kInactiveAlert));
  // The alert blocks the machine: the state is not performed again until the user answers, whose retry performs
  // it once more (and fails again the same way).
  EXPECT_EQ(step.record().uiAction, UIAction::kAlertShown);
  step.workflow->setCurrentUIAction(UIAction::kRetry);
  ASSERT_TRUE(step.context.view.WaitForCalls(kInactiveAlert, 2));
  step.context.setQuitFlag(true);
  step.workflow->waitForWorkflowThread();
  EXPECT_EQ(step.logger.CountStartingWith(quil::QUIL_LOG_INFO, "Performing operations for state: SHOW_MAIN_SCREEN"),
            2);
  EXPECT_EQ(step.record().state, S::SHOW_MAIN_SCREEN);
}

// The states a run passes through, one step at a time, until it reaches `last` (at most `steps` steps).
std::vector<S> Road(StepHarness& step, S last, int steps = 12) {
  std::vector<S> road{step.record().state.load()};
  for (int i = 0; i < steps && road.back() != last; ++i) {
    step.Step();
    if (step.record().state != road.back()) road.push_back(step.record().state);
  }
  return road;
}

TEST(WorkflowThreadTest, ASilentRunAsRootGoesFromTheChecksToTheProductInstallerLibrary) {
  testsupport::Sandbox sandbox;
  SetOsRelease(sandbox, "12");
  const WorkflowLockKeys keys = TestLockKeys();
  StepHarness step(sandbox, keys);
  step.Set(Flag::kSilent);
  step.Set(Flag::kElevated);
  step.record().state = S::ACQUIRE_LOCKS;

  EXPECT_EQ(Road(step, S::DOWNLOAD_AND_LOAD_HARN),
            (std::vector<S>{S::ACQUIRE_LOCKS, S::CHECK_GENERAL_SYSTEM_REQUIREMENTS, S::CHECK_FOR_PROXY,
                            S::DOWNLOAD_AND_LOAD_HARN}));
  // Performed here: with no product installer library on the machine its copy fails, which ends the silent run.
  testing::internal::CaptureStdout();
  step.Step();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Installation failed with error code: 43\n");
  EXPECT_TRUE(step.logger.Has(quil::QUIL_LOG_INFO, "Performing operations for state: DOWNLOAD_AND_LOAD_HARN"));
  EXPECT_EQ(step.context.view.Calls(), std::vector<std::string>{"setProxyCredentials(|)"});
  EXPECT_EQ(step.record().state, S::TERMINATE_BRIX);
  EXPECT_EQ(step.record().errorCode, 43u);
  EXPECT_TRUE(QUILUtils::SystemLevelMutex::IsLocked(keys.bootstrapper));
  EXPECT_FALSE(QUILUtils::NativeLock::IsLocked(keys.brix, 1, QUILUtils::LOCK_TYPE_TEMP, nullptr, false));
}

TEST(WorkflowThreadTest, ASilentRunWithoutAdministratorRightsEndsWith24) {
  testsupport::Sandbox sandbox;
  SetOsRelease(sandbox, "12");
  StepHarness step(sandbox);
  step.Set(Flag::kSilent);
  step.record().state = S::ACQUIRE_LOCKS;

  testing::internal::CaptureStdout();
  EXPECT_EQ(Road(step, S::TERMINATE_BRIX),
            (std::vector<S>{S::ACQUIRE_LOCKS, S::CHECK_GENERAL_SYSTEM_REQUIREMENTS, S::CHECK_FOR_PROXY,
                            S::TERMINATE_BRIX}));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Installation failed with error code: 24\n");
  EXPECT_EQ(step.workflow->waitForWorkflowThread(), 24);
  EXPECT_EQ(step.context.view.Calls(), std::vector<std::string>{"setProxyCredentials(|)"});
}

}  // namespace
}  // namespace workflow_test
