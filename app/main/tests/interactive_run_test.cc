// The interactive run in-process under the display: the stand-in workflow quits through quitApplication from its
// own thread, and a worker that keeps waiting on the main thread is released when the shutdown begins, so the
// shutdown's join of it cannot hang.
#include <glib.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "analytics/fakes/recording_analytics.h"
#include "app/application_context.h"
#include "app/main/installer_services.h"
#include "app/main/run_modes.h"
#include "app/main/stand_ins.h"
#include "app/main/tests/entry_test_support.h"
#include "platform/running_executable.h"
#include "testsupport/sandbox.h"
#include "testsupport/test_files.h"
#include "ui/app_controller.h"
#include "ui/main_thread.h"

namespace {

// GTK on the test's display, without the accessibility bridge: the bridge's session-bus connection is no part of
// what is tested here, and its libraries leave allocations that the sanitizer build reports.
bool OpenTestDisplay() {
  g_setenv("NO_AT_BRIDGE", "1", FALSE);
  return gtk_init_check(nullptr, nullptr) != FALSE;
}

// The process entry's services, with one more thread for the shutdown to join: the worker, joined where the
// workflow's threads are.
class ServicesWithWorker : public InstallerServices {
 public:
  void destroy(WorkflowManager* workflow) override {
    if (worker.joinable()) worker.join();
    InstallerServices::destroy(workflow);
  }
  std::thread worker;
};

TEST(InteractiveRunTest, TheWorkflowsQuitEndsTheLoopAndAWorkerWaitingOnTheMainThreadDoesNotBlockTheShutdown) {
  if (!OpenTestDisplay()) GTEST_SKIP() << "no display (the test command runs under Xvfb)";
  ui::ResetMainThreadDispatchForTesting();
  testsupport::Sandbox sandbox;
  platform::SetRunningExecutablePathForTesting(sandbox.Path("/opt/Inst/Install.app/Contents/MacOS/Install"));
  testsupport::WriteFile(sandbox.Path("/opt/Inst/Install.app/Contents/Resources/config.xml"),
                         entrytest::BundleConfig("LMDEMO"));
  analytics_fakes::RecordingAnalytics analytics;
  ClearStandInCalls();
  int exitCode = -1;
  std::atomic<int> served{0};
  std::atomic<bool> released{false};
  {
    ServicesWithWorker services;
    services.worker = std::thread([&] {
      // Waits on the main thread over and over, until the dispatch is refused once shutdown has begun.
      while (ui::RunOnMainThread([&] { ++served; }, true)) {
      }
      released = true;
    });
    std::vector<std::string> texts = {"Install", "--locale=en_US"};
    std::vector<char*> argv;
    for (std::string& text : texts) argv.push_back(text.data());
    argv.push_back(nullptr);
    EntryHooks hooks;
    hooks.runInteractive = ui::runApplicationMain;
    exitCode = RunInstaller(static_cast<int>(texts.size()), argv.data(), hooks);
    if (services.worker.joinable()) services.worker.join();
  }
  EXPECT_EQ(exitCode, 0);
  EXPECT_TRUE(released.load());
  EXPECT_GT(served.load(), 0);
  const std::vector<std::string> calls = StandInCalls();
  const std::vector<std::string> expected = {"WorkflowManager::StartWorkflow", "WorkflowManager::workflow ended",
                                             "ViewMediatorUI::quitApplication"};
  for (const std::string& call : expected) {
    EXPECT_NE(std::find(calls.begin(), calls.end(), call), calls.end()) << call;
  }
  EXPECT_EQ(ApplicationContext::getInstance(), nullptr);
  ApplicationContext::resetForTesting();
  platform::SetRunningExecutablePathForTesting("");
  ui::ResetMainThreadDispatchForTesting();
}

}  // namespace
