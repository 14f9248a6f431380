// The interactive run in-process under the display, with the real components: the bundle's page loads and reports
// "documentReady", the workflow starts, its end quits the application through the mediator from another thread,
// and a worker that keeps waiting on the main thread is released when the shutdown begins, so the shutdown's join
// of it cannot hang. The run exits with the workflow's error code as a silent run does.
#include <glib.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "analytics/fakes/recording_analytics.h"
#include "installer/application_context.h"
#include "installer/installer_services.h"
#include "installer/run_modes.h"
#include "installer/tests/entry_test_support.h"
#include "mediator/view_mediator_base.h"
#include "platform/fakes/elevation_fake.h"
#include "platform/running_executable.h"
#include "testsupport/sandbox.h"
#include "testsupport/test_files.h"
#include "ui/app_controller.h"
#include "ui/main_thread.h"
#include "workflow/workflow_manager.h"

namespace {

// GTK on the test's display, without the accessibility bridge: the bridge's session-bus connection is no part of
// what is tested here, and its libraries leave allocations that the sanitizer build reports.
bool OpenTestDisplay() {
  g_setenv("NO_AT_BRIDGE", "1", FALSE);
  return gtk_init_check(nullptr, nullptr) != FALSE;
}

// The process entry's services, with two more threads for the shutdown to join where the workflow's threads are:
// the worker, and the one that ends the run once the workflow, started by the page, has taken its first step: it
// does what the workflow's end does (the quit flag, the error code, the terminating state, the mediator's quit).
class ServicesWithWorker : public InstallerServices {
 public:
  ServicesWithWorker(const Settings& settings, uint32_t errorCodeAtTheEnd)
      : InstallerServices(settings), errorCodeAtTheEnd_(errorCodeAtTheEnd) {}
  bool StartWorkflow(WorkflowManager& workflow) override {
    const bool started = InstallerServices::StartWorkflow(workflow);
    ApplicationContext* context = installerContext().attached();
    if (started && !ender.joinable()) {
      ender = std::thread([this, context, &workflow] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        WorkflowState state = workflow.sharedState().state.load();
        while (state == WorkflowState::ACQUIRE_LOCKS && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
          state = workflow.sharedState().state.load();
        }
        stateSeen = static_cast<uint32_t>(state);
        // As the workflow's end does, the quit flag first; the step under way then is the last, and the end's
        // state is set only once it is over, so no step can overwrite it (the quit would become the confirmation).
        context->quitRequested = true;
        workflow.waitForWorkflowThread();
        workflow.sharedState().errorCode = errorCodeAtTheEnd_;
        workflow.sharedState().state = WorkflowState::TERMINATE_BRIX;
        if (context->viewMediator != nullptr) context->viewMediator->quitApplication();
      });
    }
    return started;
  }
  void destroy(WorkflowManager* workflow) override {
    if (ender.joinable()) ender.join();
    if (worker.joinable()) worker.join();
    InstallerServices::destroy(workflow);
  }
  std::thread worker;
  std::thread ender;
  std::atomic<uint32_t> stateSeen{0};

 private:
  const uint32_t errorCodeAtTheEnd_;
};

struct EndRow {
  const char* name;
  uint32_t errorCode;  // the record's when the workflow ends
  int exitStatus;
};
void PrintTo(const EndRow& row, std::ostream* out) { *out << row.name; }

class InteractiveRunTest : public ::testing::TestWithParam<EndRow> {};

TEST_P(InteractiveRunTest, ThePageStartsTheWorkflowItsEndQuitsTheLoopAndAWaitingWorkerDoesNotBlockTheShutdown) {
  if (!OpenTestDisplay()) GTEST_SKIP() << "no display (the test command runs under Xvfb)";
  const EndRow& row = GetParam();
  ui::ResetMainThreadDispatchForTesting();
  testsupport::Sandbox sandbox;
  // The built bundle, with its page, as the running application.
  const std::string bundle = sandbox.Path("/opt/Inst/Install.app");
  std::filesystem::create_directories(std::filesystem::path(bundle).parent_path());
  std::filesystem::copy(INSTALLER_BUNDLE_DIR, bundle, std::filesystem::copy_options::recursive);
  platform::SetRunningExecutablePathForTesting(bundle + "/Contents/MacOS/Install");
  testsupport::WriteFile(bundle + "/Contents/Resources/config.xml", entrytest::BundleConfig("LMDEMO"));
  analytics_fakes::RecordingAnalytics analytics;
  // A run as root starts the privileged helper for itself, which would install its copy on this machine: here the
  // start is only recorded, and refused.
  platform::FakeElevation elevation;
  elevation.helperStatus = platform::kElevationUnavailable;
  int exitCode = -1;
  std::atomic<int> served{0};
  std::atomic<bool> released{false};
  uint32_t stateSeen = 0;
  {
    InstallerServices::Settings settings;
    settings.workflow.stepTick = std::chrono::milliseconds(5);
    ServicesWithWorker services(settings, row.errorCode);
    services.worker = std::thread([&] {
      // Waits on the main thread over and over, until the dispatch is refused once shutdown has begun; a pause
      // between waits leaves the loop's lower-priority sources (the page, the workflow's end) their turn.
      while (ui::RunOnMainThread([&] { ++served; }, true)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      released = true;
    });
    std::vector<std::string> texts = {"Install", "--locale=en_US", "--environment=LOCAL"};
    std::vector<char*> argv;
    for (std::string& text : texts) argv.push_back(text.data());
    argv.push_back(nullptr);
    EntryHooks hooks;
    hooks.runInteractive = ui::runApplicationMain;
    exitCode = RunInstaller(static_cast<int>(texts.size()), argv.data(), hooks);
    if (services.worker.joinable()) services.worker.join();
    if (services.ender.joinable()) services.ender.join();
    stateSeen = services.stateSeen.load();
  }
  EXPECT_EQ(exitCode, row.exitStatus);
  EXPECT_TRUE(released.load());
  EXPECT_GT(served.load(), 0);
  EXPECT_NE(stateSeen, static_cast<uint32_t>(WorkflowState::ACQUIRE_LOCKS)) << "the workflow never left its first state";
  const std::string log = testsupport::ReadFile(sandbox.logFolder() + "/ZEPH.log");
  EXPECT_TRUE(entrytest::LogHas(log, "ApplicationContext", "Workflow started"));
  EXPECT_TRUE(entrytest::LogHas(log, "WorkflowManager", "Performing operations for state: ACQUIRE_LOCKS"));
  EXPECT_TRUE(entrytest::LogHas(log, "ApplicationContext", "Workflow end. Version: 5.3.0.48"));
  EXPECT_EQ(ApplicationContext::getInstance(), nullptr);
  ApplicationContext::resetForTesting();
  platform::SetRunningExecutablePathForTesting("");
  ui::ResetMainThreadDispatchForTesting();
}

INSTANTIATE_TEST_SUITE_P(Ends, InteractiveRunTest,
                         ::testing::Values(EndRow{"Installed", 0, 0}, EndRow{"QuitAfterAnError", 215, 215},
                                           EndRow{"ALibraryCodeBeyondAStatus", 302, 1}),
                         [](const ::testing::TestParamInfo<EndRow>& info) { return std::string(info.param.name); });

}  // namespace
