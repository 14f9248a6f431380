#include "installer/run_modes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "analytics/fakes/recording_analytics.h"
#include "analytics/installer_analytics_context.h"
#include "installer/application_context.h"
#include "installer/tests/application_services_fake.h"
#include "installer/installer_services.h"
#include "installer/tests/entry_test_support.h"
#include "mediator/view_mediator_ui.h"
#include "foundation/file_utils.h"
#include "foundation/install_error_codes.h"
#include "platform/console_user.h"
#include "platform/fakes/console_user_fake.h"
#include "platform/fakes/elevation_fake.h"
#include "platform/fakes/locale_fake.h"
#include "platform/fakes/process_launcher_fake.h"
#include "platform/process_launcher.h"
#include "platform/running_executable.h"
#include "testsupport/sandbox.h"
#include "testsupport/test_files.h"
#include "ui/main_thread.h"
#include "workflow/exit_status.h"

#include <glib.h>

namespace {

namespace fs = std::filesystem;
using QUILUtils::FileUtils;

TEST(ChooseRunModeTest, TheWaysAreTestedInTheirOrder) {
  struct Case {
    const char* name;
    RunFacts facts;
    RunMode mode;
  };
  auto with = [](auto change) {
    RunFacts facts;
    change(facts);
    return facts;
  };
  const Case cases[] = {
      {"a failed pre-initialisation beats everything",
       with([](RunFacts& f) { f.preInitialized = false, f.extraction = f.cleanupRun = f.silent = true; }),
       RunMode::kPreInitFailure},
      {"extraction before clean-up", with([](RunFacts& f) { f.extraction = f.cleanupRun = true; }),
       RunMode::kExtraction},
      {"clean-up before the re-bless", with([](RunFacts& f) { f.cleanupRun = f.blessHelper = true; }),
       RunMode::kCleanup},
      {"re-bless before the hand-over",
       with([](RunFacts& f) { f.blessHelper = f.desktopAppInstalled = true; }), RunMode::kBlessHelper},
      {"hand-over to the installed application", with([](RunFacts& f) { f.desktopAppInstalled = true; }),
       RunMode::kHandOver},
      {"hand-over in the elevated child too",
       with([](RunFacts& f) { f.desktopAppInstalled = f.child = f.silent = true; }), RunMode::kHandOver},
      {"never for the test workflow",
       with([](RunFacts& f) { f.desktopAppInstalled = f.testWorkflow = true; }), RunMode::kInteractive},
      {"never for the suite's own product codes",
       with([](RunFacts& f) { f.desktopAppInstalled = f.suiteSapCode = true; }), RunMode::kInteractive},
      {"initialisation failure", with([](RunFacts& f) { f.initialized = false, f.silent = true; }),
       RunMode::kInitFailure},
      {"silent", with([](RunFacts& f) { f.silent = true; }), RunMode::kSilent},
      {"silent in the elevated child", with([](RunFacts& f) { f.silent = f.child = true; }), RunMode::kSilent},
      {"interactive", RunFacts(), RunMode::kInteractive},
      {"elevated child", with([](RunFacts& f) { f.child = true; }), RunMode::kElevatedChild},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ChooseRunMode(c.facts), c.mode) << RunModeName(ChooseRunMode(c.facts));
  }
}

// argv as the process gets it.
class Arguments {
 public:
  explicit Arguments(std::vector<std::string> options) : texts_(std::move(options)) {
    texts_.insert(texts_.begin(), "Install");
    for (std::string& text : texts_) pointers_.push_back(text.data());
    pointers_.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(pointers_.size()) - 1; }
  char** argv() { return pointers_.data(); }

 private:
  std::vector<std::string> texts_;
  std::vector<char*> pointers_;
};

// One event as the table compares it: "qelt:<type>" or "ravix:<context>/<type>/<subtype>/<value>".
std::vector<std::string> EventsOf(const analytics_fakes::RecordingAnalytics& analytics) {
  std::vector<std::string> events;
  for (const analytics_fakes::RecordedAnalyticsEvent& event : analytics.Events()) {
    if (event.backEnd == "qelt") {
      events.push_back("qelt:" + event.Property("eventType"));
    } else {
      events.push_back("ravix:" + event.Property("event.context_guid") + "/" + event.Property("event.type") + "/" +
                       event.Property("event.subtype") + "/" + event.Property("event.value"));
    }
  }
  return events;
}

class RunInstallerTest : public ::testing::Test {
 protected:
  RunInstallerTest() {
    platform::SetRunningExecutablePathForTesting(sandbox_.Path("/esd/Install.app/Contents/MacOS/Install"));
  }
  ~RunInstallerTest() override {
    ApplicationContext::shutdown();
    ApplicationContext::resetForTesting();
    ApplicationContext::setRootForTesting(std::nullopt);
    platform::SetRunningExecutablePathForTesting("");
  }

  // One run of the entry as a table row sets it up: the bundle with its product code, the ESD layout beside it when
  // asked for, the desktop application's executable when it is installed.
  struct Setup {
    std::string sapCode;
    std::vector<std::string> options;
    bool esd;
    bool installed;
    bool root;
  };
  // What the row's run came to.
  struct Outcome {
    int code = -1;
    std::string failureShown;  // the failure window's message and detail ("": none shown)
    std::string err;           // what reached the terminal's error stream
    std::vector<std::string> events;
    bool interactive = false;  // the main loop ran
    bool interactiveMediator = false;  // the main loop met the interactive mediator
    std::string locale;                // the context's locale as the main loop met it
  };

  // The desktop application's executable, as the entry looks for it.
  static std::string DesktopApp() {
    std::string path;
    FileUtils::GetDirectoryPath(FileUtils::PATH_LUMERA_UTILITY, path);
    FileUtils::AppendPath(path, "MLM/Lumera.app/Contents/MacOS/Lumera");
    return path;
  }

  void Prepare(const Setup& setup) {
    fs::remove_all(sandbox_.Path("/esd"));
    fs::remove(DesktopApp());
    testsupport::WriteFile(sandbox_.Path("/esd/Install.app/Contents/Resources/config.xml"),
                           entrytest::BundleConfig(setup.sapCode));
    if (setup.esd) {
      testsupport::WriteFile(sandbox_.Path("/esd/packages/ApplicationInfo.xml"),
                             "<application><version>9.1.0</version><platform>linux</platform></application>");
      testsupport::WriteFile(sandbox_.Path("/esd/resources/MorvaHARN.so"), "library");
    }
    if (setup.installed) testsupport::WriteFile(DesktopApp(), "desktop application");
    ApplicationContext::setRootForTesting(setup.root);
  }

  // Runs the entry with the services the caller installed; every way out must have shut the context down. The
  // main loop looks at the mediator only when it is a real one (`realComponents`).
  Outcome Run(const Setup& setup, bool realComponents = true) {
    Outcome outcome;
    analytics_fakes::RecordingAnalytics analytics;
    EntryHooks hooks;
    hooks.runInteractive = [&](ui::AppControllerDelegate& delegate) {
      outcome.interactive = delegate.hasPages();
      ApplicationContext* context = realComponents ? ApplicationContext::getInstance() : nullptr;
      if (context != nullptr) {
        outcome.interactiveMediator = dynamic_cast<ViewMediatorUI*>(context->viewMediator) != nullptr;
        outcome.locale = context->locale;
      }
      return 0;
    };
    hooks.showFailure = [&](const std::string& title, const std::string& message, const std::string& detail) {
      EXPECT_EQ(title, "Lumera");
      outcome.failureShown = message + " " + detail;
      return true;
    };
    Arguments arguments({setup.options});
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    outcome.code = RunInstaller(arguments.argc(), arguments.argv(), hooks);
    testing::internal::GetCapturedStdout();
    outcome.err = testing::internal::GetCapturedStderr();
    outcome.events = EventsOf(analytics);
    EXPECT_EQ(ApplicationContext::getInstance(), nullptr);
    ApplicationContext::resetForTesting();
    return outcome;
  }

  testsupport::Sandbox sandbox_;
};

// The ways that end before the workflow starts, over the real components: the hand-over reaches the installed
// desktop application through the process launcher, whose answers stand for how it ended.
TEST_F(RunInstallerTest, TheWaysBeforeTheWorkflowEndWithTheirExitCodeAndTheirEvents) {
  struct Case {
    const char* name;
    Setup setup;
    platform::LaunchOutcome launched;  // the launcher's answer to the hand-over
    int desktopAppStatus;              // the desktop application's exit status once started
    bool nobody;                       // no console user and no display to start it for
    int exitCode;
    std::vector<std::string> events;
    bool handedOver;                // the desktop application was asked for, once
    std::string failureShown = "";  // the failure window's message and detail ("": none shown)
  };
  platform::LaunchOutcome started;
  started.started = true;
  started.pid = -1;  // no process: nothing to look for a window of
  platform::LaunchOutcome notStarted;
  notStarted.error = ENOEXEC;
  const std::vector<std::string> handOverEvents = {
      "qelt:brix-launch", "ravix:brix-launch/click/binary/", "qelt:brix-vask-launch",
      "ravix:brix-vask-launch/check/vask-installed/yes", "ravix:brix-vask-launch/launch/vask/"};
  const std::string app = DesktopApp();
  const Case cases[] = {
      {"silent ESD run without root", {"KLMC", {"--mode=silent"}, true, false, false}, started, 0, false, 1,
       {"qelt:brix-init-failure", "ravix:brix-init-failure/error/binary/"}, false},
      {"extraction outside an image",
       {"LMDEMO", {"--extractEmbeddedData=1", "--outputPath=/nowhere/out.json"}, false, false, true}, started, 0,
       false, 0, {}, false},
      {"clean-up", {"LMDEMO", {"--parentPID=-1", "--volumeName=/media/Inst"}, false, false, true}, started, 0, false,
       0, {}, false},
      {"hand-over", {"LMDEMO", {}, false, true, true}, started, 0, false, 0, handOverEvents, true},
      {"hand-over in the elevated child", {"LMDEMO", {"--pipename=p"}, false, true, true}, started, 0, false, 0,
       {"qelt:brix-vask-launch", "ravix:brix-vask-launch/check/vask-installed/yes",
        "ravix:brix-vask-launch/launch/vask/"},
       true},
      {"hand-over whose desktop application did not install the product: its status",
       {"LMDEMO", {}, false, true, true}, started, 94, false, 94, handOverEvents, true},
      {"hand-over that could start nothing: said on the screen, and a failure", {"LMDEMO", {}, false, true, true},
       notStarted, 0, false, 1, handOverEvents, true,
       "Lumera could not be started, so Lumera Demo was not installed. " + app + " could not be run."},
      {"hand-over with nobody to start it for", {"LMDEMO", {}, false, true, true}, started, 0, true, 1,
       handOverEvents, false,
       "Lumera could not be started, so Lumera Demo was not installed. There is nobody to start it for: no user is "
       "signed in at the console and there is no display."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only root launches for the console user, whom the hand-over lacks here.
    if (c.nobody && geteuid() != 0) continue;
    Prepare(c.setup);
    ui::ResetMainThreadDispatchForTesting();
    platform::FakeProcessLauncher launcher;
    launcher.outcome = c.launched;
    launcher.exitStatus = c.desktopAppStatus;
    std::optional<platform::FakeConsoleUser> console;
    if (c.nobody) {
      console.emplace(std::nullopt);
      platform::SetDisplayForTesting(false);
    }
    Outcome outcome;
    {
      InstallerServices services;
      outcome = Run(c.setup);
    }
    platform::SetDisplayForTesting(std::nullopt);

    EXPECT_EQ(outcome.code, c.exitCode);
    EXPECT_EQ(outcome.failureShown, c.failureShown);
    // What the window says reaches the terminal too.
    if (!c.failureShown.empty()) EXPECT_NE(outcome.err.find(c.failureShown), std::string::npos) << outcome.err;
    EXPECT_EQ(outcome.events, c.events);
    EXPECT_FALSE(outcome.interactive);
    const long handOvers = std::count_if(launcher.requests.begin(), launcher.requests.end(),
                                         [&](const platform::LaunchRequest& request) { return request.path == app; });
    EXPECT_EQ(handOvers, c.handedOver ? 1 : 0);
    if (c.handedOver) EXPECT_FALSE(launcher.requests.back().detached) << "the hand-over waits for it";
    // Shutdown released whoever waits on the main loop: later dispatches are dropped.
    EXPECT_FALSE(ui::RunOnMainThread([] {}, false));
  }
  ui::ResetMainThreadDispatchForTesting();
}

// The ways that open the window, over the real components: the gateway, as root, skips the elevation prompt and
// starts the privileged helper for itself (here only recorded, and refused); the interactive mediator's dictionary
// is the fallback locale's, since the bundle has none for the user's.
TEST_F(RunInstallerTest, TheWaysThatOpenTheWindowStartTheGatewayAndMakeTheInteractiveMediator) {
  // As another user the gateway would ask for the elevated copy instead: these rows stand for a root run.
  if (geteuid() != 0) GTEST_SKIP() << "the gateway's way without elevation is the root run's";
  struct Case {
    const char* name;
    Setup setup;
    const char* desktopAppInstalled;  // the workflow start's "vask-installed" value
  };
  const Case cases[] = {
      {"no hand-over in the test workflow", {"TEST", {}, false, true, true}, "yes"},
      {"no hand-over for the desktop application's code", {"KLMC", {}, false, true, true}, "yes"},
      {"extraction option alone", {"LMDEMO", {"--extractEmbeddedData=1"}, false, false, true}, "no"},
      {"mode without a value", {"KLMC", {"--mode"}, true, false, true}, "no"},
      {"interactive", {"LMDEMO", {}, false, false, true}, "no"},
  };
  platform::FakeLocale locale({"de-DE"}, "de_DE");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Prepare(c.setup);
    ui::ResetMainThreadDispatchForTesting();
    platform::FakeElevation elevation;
    elevation.helperStatus = platform::kElevationUnavailable;
    Outcome outcome;
    {
      InstallerServices services;
      outcome = Run(c.setup);
    }

    EXPECT_EQ(outcome.code, 0);
    EXPECT_EQ(outcome.failureShown, "");
    EXPECT_TRUE(outcome.interactive);
    EXPECT_TRUE(outcome.interactiveMediator);
    EXPECT_EQ(outcome.locale, "en_US") << "the dictionary was not looked for";
    const std::vector<std::string> events = {
        "qelt:brix-launch", "ravix:brix-launch/click/binary/", "qelt:brix-workflow-start",
        std::string("ravix:brix-workflow-start/check/vask-installed/") + c.desktopAppInstalled,
        "qelt:brix-security-prompt-skipped",
        "ravix:brix-security-prompt-skipped/check/elevated-security/skipped"};
    EXPECT_EQ(outcome.events, events);
    EXPECT_EQ(elevation.HelperStarts().size(), 1u);
    EXPECT_FALSE(ui::RunOnMainThread([] {}, false));
  }
  ui::ResetMainThreadDispatchForTesting();
}

// The silent run's exit status is the workflow's error code: here the real workflow's, which refuses the ESD's
// product installer library for want of the maker's signature.
TEST_F(RunInstallerTest, TheSilentRunEndsWithTheWorkflowsErrorCode) {
  // As another user the silent workflow ends before the library, for want of the administrator's rights.
  if (geteuid() != 0) GTEST_SKIP() << "the library is loaded by a root run only";
  const Setup setup{"KLMC", {"--mode=silent"}, true, false, true};
  Prepare(setup);
  ui::ResetMainThreadDispatchForTesting();
  platform::FakeElevation elevation;
  elevation.helperStatus = platform::kElevationUnavailable;
  Outcome outcome;
  {
    InstallerServices::Settings settings;
    settings.workflow.stepTick = std::chrono::milliseconds(1);
    InstallerServices services(settings);
    outcome = Run(setup);
  }

  EXPECT_EQ(outcome.code, ExitStatusForErrorCode(install_errors::kLibraryNotVerified));
  EXPECT_FALSE(outcome.interactive);
  EXPECT_EQ(outcome.events, (std::vector<std::string>{
                                "qelt:brix-launch", "ravix:brix-launch/click/binary/", "qelt:brix-workflow-start",
                                "ravix:brix-workflow-start/check/vask-installed/no",
                                "qelt:brix-security-prompt-skipped",
                                "ravix:brix-security-prompt-skipped/check/elevated-security/skipped"}));
  const std::string log = testsupport::ReadFile(sandbox_.logFolder() + "/ZEPH.log");
  EXPECT_TRUE(entrytest::LogHas(log, "ApplicationContext", "Workflow started"));
  EXPECT_TRUE(entrytest::LogHas(log, "WorkflowManager", "Failed in download or load HARN"));
  EXPECT_FALSE(ui::RunOnMainThread([] {}, false));
  ui::ResetMainThreadDispatchForTesting();
}

// The elevated child starts its workflow and ends with the channel to its parent: here no parent opens the pipes,
// so the channel ends once their wait is over, and with it the run.
TEST_F(RunInstallerTest, TheElevatedChildStartsItsWorkflowAndEndsWithTheChannel) {
  // Only a root run may be the elevated child: another user's gateway refuses to start.
  if (geteuid() != 0) GTEST_SKIP() << "the elevated child is a root run";
  const Setup setup{"KLMC", {"--pipename=p"}, false, false, true};
  Prepare(setup);
  ui::ResetMainThreadDispatchForTesting();
  // Whatever would start the privileged helper is only recorded, and refused: it would install its copy here.
  platform::FakeElevation elevation;
  elevation.helperStatus = platform::kElevationUnavailable;
  Outcome outcome;
  {
    InstallerServices::Settings settings;
    settings.workflow.stepTick = std::chrono::milliseconds(1);
    settings.workflow.gatewayOpenTimeout = std::chrono::milliseconds(50);
    InstallerServices services(settings);
    outcome = Run(setup);
  }

  EXPECT_EQ(outcome.code, 0);
  EXPECT_FALSE(outcome.interactive);
  EXPECT_EQ(outcome.events, std::vector<std::string>{});
  const std::string log = testsupport::ReadFile(sandbox_.logFolder() + "/ZEPH.log");
  EXPECT_TRUE(entrytest::LogHas(log, "ApplicationContext", "Workflow started"));
  EXPECT_TRUE(entrytest::LogHas(log, "MessageGateway", "Error initializing IPC"));
  EXPECT_FALSE(ui::RunOnMainThread([] {}, false));
  ui::ResetMainThreadDispatchForTesting();
}

// The ways whose components' answers the recording fake of the application services still gives.
TEST_F(RunInstallerTest, EachWayEndsWithItsExitCodeAndItsEvents) {
  struct Case {
    const char* name;
    Setup setup;
    FakeApplicationServices::Answers answers;
    int exitCode;
    std::vector<std::string> events;
    std::vector<std::string> calls;  // expected among the services' calls, in this order
    bool interactive = false;        // the main loop ran
  };
  FakeApplicationServices::Answers normal;
  FakeApplicationServices::Answers gatewayFails = normal;
  gatewayFails.initMessageGateway = false;
  FakeApplicationServices::Answers shownOnPage = gatewayFails;
  shownOnPage.gatewayFailureShownOnPage = true;
  const std::vector<std::string> launchAndStart = {
      "qelt:brix-launch", "ravix:brix-launch/click/binary/", "qelt:brix-workflow-start",
      "ravix:brix-workflow-start/check/vask-installed/no"};
  const Case cases[] = {
      {"helper re-bless as root", {"KLMC", {"--mode=blessHelper"}, false, true, true}, normal, 0, {},
       {"blessHelper"}},
      {"initialisation failure", {"LMDEMO", {}, false, false, true}, gatewayFails, 1, launchAndStart,
       {"InitMessageGateway"}},
      {"a failed elevation the page tells of opens the window", {"LMDEMO", {}, false, false, false}, shownOnPage, 0,
       launchAndStart, {"InitMessageGateway", "gatewayFailureShownOnPage"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The helper is installed by root only, whatever the context was told.
    if (c.calls == std::vector<std::string>{"blessHelper"} && geteuid() != 0) continue;
    Prepare(c.setup);
    FakeApplicationServices services;
    services.SetAnswers(c.answers);
    const Outcome outcome = Run(c.setup, false);
    EXPECT_EQ(outcome.code, c.exitCode);
    EXPECT_EQ(outcome.failureShown, "");
    EXPECT_EQ(outcome.events, c.events);
    EXPECT_EQ(outcome.interactive, c.interactive);
    const std::vector<std::string> calls = services.Calls();
    auto next = calls.begin();
    for (const std::string& expected : c.calls) {
      next = std::find_if(next, calls.end(), [&](const std::string& call) { return call.rfind(expected, 0) == 0; });
      EXPECT_NE(next, calls.end()) << "missing, or out of order: " << expected;
      if (next == calls.end()) break;
      ++next;
    }
    EXPECT_EQ(services.Called("shutdownStarted"), true);
  }
}

TEST_F(RunInstallerTest, ShutdownWhileTheWorkflowThreadRunsJoinsItReleasesMainThreadWaitersAndRemovesTheTempFolder) {
  ui::ResetMainThreadDispatchForTesting();
  ui::MarkMainThread();
  testsupport::WriteFile(sandbox_.Path("/esd/Install.app/Contents/Resources/config.xml"),
                         entrytest::BundleConfig("KLMC"));
  ApplicationContext::setRootForTesting(true);
  InstallerServices::Settings settings;
  settings.workflow.stepTick = std::chrono::milliseconds(1);
  InstallerServices services(settings);
  ApplicationContext* context = ApplicationContext::getInstance();
  ASSERT_NE(context, nullptr);
  // The elevated child's workflow lives until it is stopped: none of the states before the main screen is its.
  Arguments arguments({"--pipename=unused"});
  ASSERT_TRUE(context->preInitialize(arguments.argc(), arguments.argv()));
  ASSERT_TRUE(context->startWorkflow());
  const std::string temp = ApplicationContext::getTempExtractionPath();
  ASSERT_FALSE(temp.empty());
  ASSERT_TRUE(fs::is_directory(temp));
  // A worker that waits for the main loop, which does not run: shutdown must not hang on it.
  std::atomic<bool> ran{false};
  bool dispatched = true;
  std::thread worker([&] { dispatched = ui::RunOnMainThread([&] { ran = true; }, true); });
  while (g_main_context_pending(nullptr) == FALSE) std::this_thread::yield();

  ApplicationContext::shutdown();
  worker.join();
  EXPECT_FALSE(dispatched);
  EXPECT_FALSE(ran.load());
  EXPECT_FALSE(fs::exists(temp));
  const std::string log = testsupport::ReadFile(sandbox_.logFolder() + "/ZEPH.log");
  EXPECT_TRUE(entrytest::LogHas(log, "ApplicationContext", "Workflow start. Version: 5.3.0.48"));
  EXPECT_TRUE(entrytest::LogHas(log, "ApplicationContext", "Workflow started"));
  EXPECT_TRUE(entrytest::LogHas(log, "ApplicationContext", "Workflow end. Version: 5.3.0.48"));
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  ui::ResetMainThreadDispatchForTesting();
}

// What the analytics wrappers read comes from the living context through the services' view of it; once the context
// is gone, even a reader that still holds it gets empty answers.
TEST_F(RunInstallerTest, TheAnalyticsContextReadsTheLivingContextAndNothingOnceItIsGone) {
  testsupport::WriteFile(sandbox_.Path("/esd/Install.app/Contents/Resources/config.xml"),
                         entrytest::BundleConfig("KLMC"));
  InstallerServices services;
  ApplicationContext* context = ApplicationContext::getInstance();
  ASSERT_NE(context, nullptr);
  Arguments arguments({"--workflowId=wf-7"});
  ASSERT_TRUE(context->preInitialize(arguments.argc(), arguments.argv()));
  const std::shared_ptr<const InstallerAnalyticsContext> held = GetInstallerAnalyticsContext();
  EXPECT_EQ(held->productName(), "Lumera Demo");
  EXPECT_EQ(held->sapCode(), "KLMC");
  EXPECT_EQ(held->workflowId(), "wf-7");
  EXPECT_EQ(held->locale(), context->locale);
  EXPECT_FALSE(held->sessionId().empty());
  EXPECT_EQ(held->logger(), static_cast<void*>(context->logger));

  ApplicationContext::shutdown();
  EXPECT_EQ(held->productName(), "");
  EXPECT_EQ(held->workflowId(), "");
  EXPECT_EQ(held->sessionId(), "");
  EXPECT_EQ(held->logger(), nullptr);
  EXPECT_EQ(held->workflowSnapshot().screen, 0);
}

}  // namespace
