// The states from the hand-over to the elevated process to the end, one step at a time: the applications list,
// the product installer library and its install, the install helpers, the return to the interactive process, the
// product install, the launches and the end; and the elevated states in order through the stand-in library.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "app/launch_config.h"
#include "foundation/native_lock.h"
#include "foundation/string_utils.h"
#include "foundation/system_level_mutex.h"
#include "platform/fakes/process_launcher_fake.h"
#include "platform/fakes/uname_fake.h"
#include "workflow/async_product_install_manager.h"
#include "workflow/tests/install_end_fixture.h"
#include "workflow/tests/workflow_step_harness.h"
#include "workflow/workflow_shared_state.h"

namespace workflow_test {
namespace {

using Flag = WorkflowContext::Flag;
using S = WorkflowState;

// The state a packet 6 carries.
S SentState(const workflow_fakes::FakePeerChannel::Packet& packet) {
  // Required by the parser but not looked at. A payload that cannot be parsed gives STATE_NONE,
  // which makes the caller's comparison fail instead of reading an empty optional.
  std::string reason;
  const std::optional<WorkflowSharedState> state = ParseSharedStatePayload(packet.payload, reason);
  return state ? state->state : S::STATE_NONE;
}

// The package service's applications list (on the harness's CDN server): this body with this status.
void ServeApplications(StepHarness& step, std::string body, int status = 200) {
  // The body and status are captured by value, because the server calls this handler when a
  // request comes, long after ServeApplications has returned.
  step.server.Route("GET", "/core/v1/applications", [body, status](const testsupport::RecordedRequest&) {
    testsupport::HttpReply reply;
    reply.status = status;
    reply.headers = {{"Content-Type", "application/xml"}};
    reply.body = body;
    return reply;
  });
}

std::string ApplicationsFixture() { return testsupport::ReadFile(LOCAL_SERVICES_FIXTURES "/applications.xml"); }

WorkflowTimings StepTimings() {
  WorkflowTimings timings = ShortWorkflowTimings();
  timings.installHelperOpenTimeout = std::chrono::milliseconds(50);  // no helper runs in these rows
  return timings;
}

// One step of the workflow as a table row: the state it starts in, what is prepared, and what must
// hold afterwards. The view calls and packet ids are compared as whole lists in order, so an extra
// call or packet fails the row too.
struct StateRow {
  const char* name;
  S state;
  std::function<void(StepHarness&)> arrange;  // may be empty
  S next;
  std::vector<std::string> view;
  std::vector<PeerPacketId> packets;
  std::function<void(StepHarness&)> check;  // may be empty
};

// Shared ground for the single-step tests: a sandboxed machine, a launcher that records requests
// instead of starting programs, and RunRows, which drives a table of StateRow through one step
// each.
class InstallStatesTest : public ::testing::Test {
 public:
  InstallStatesTest() {
    SetOsRelease(sandbox_, "12");
    QUILUtils::ProcessUtils::Timings launches;
    // No time is spent looking for a launched program's window, since the fake launcher never
    // opens one.
    launches.bringToFrontSearch = std::chrono::milliseconds(0);
    QUILUtils::ProcessUtils::SetTimings(launches);
  }
  // The timings are set through a static function and would otherwise stay in force for later
  // tests in the same process.
  ~InstallStatesTest() override { QUILUtils::ProcessUtils::SetTimings(QUILUtils::ProcessUtils::Timings()); }

  // Runs each row on a new StepHarness, so that record, log, server and context start afresh. The
  // sandbox and the launcher are shared between rows and have to be cleaned by hand first.
  void RunRows(const std::vector<StateRow>& rows) {
    for (const StateRow& row : rows) {
      SCOPED_TRACE(row.name);
      // Files written by an earlier row must not decide this one, for example a row that expects
      // to find no library.
      fs::remove_all(sandbox_.Path("/var/lib/Morva"));
      fs::remove_all(sandbox_.Join("extract"));
      fs::create_directories(sandbox_.Join("extract"));
      launcher_.requests.clear();
      // A row that lets the setup exit with 3 would otherwise pass that status on to the rows
      // after it.
      launcher_.exitStatus = 0;
      StepHarness step(sandbox_, TestLockKeys(), StepTimings());
      step.context.tempExtractionPath = sandbox_.Join("extract");
      // Set before arrange runs, so that a row can still feed in a received record or change other
      // fields on top of it.
      step.record().state = row.state;
      if (row.arrange) row.arrange(step);
      // Comes after arrange on purpose: what the preparation itself shows or sends is dropped, and
      // the lists below hold the step's output alone.
      step.context.view.Clear();
      step.context.peer.Clear();

      step.Step();

      EXPECT_EQ(step.record().state, row.next);
      EXPECT_EQ(step.context.view.Calls(), row.view);
      EXPECT_EQ(step.PacketIds(), row.packets);
      if (row.check) row.check(step);
    }
  }

  // A silent run as root from the installer's media whose payload lists `entries` (their driver files there when
  // `driversExist`), with the setup in place; the setup's runs end as launcher_ answers.
  void SilentFromMedia(StepHarness& step, const std::vector<std::string>& entries, bool driversExist) {
    step.Set(Flag::kElevated);
    step.Set(Flag::kSilent);
    step.context.mode = InstallMode::kEsd;
    step.context.application.launchConfig.setValue("sapCode", "KLMC");
    // The ASSERT macros return from the function they stand in, which is why this helper returns
    // void.
    ASSERT_TRUE(testsupport::PlaceSignedFile(SETUP_STAND_IN, layout_.setup));
    // The products folder is shared by the rows. A driver file left by an earlier row would make
    // the row with a missing driver file find one.
    fs::remove_all(products_);
    std::string list = "<Products>";
    for (const std::string& entry : entries) {
      // The entry is listed whether or not its driver file exists; a listed product without its
      // file is just what one of the rows needs.
      list += "<Product><DriverXmlPath>" + entry + "</DriverXmlPath></Product>";
      if (driversExist) testsupport::WriteFile(products_ + "/" + entry, "<Driver/>");
    }
    testsupport::WriteFile(products_ + "/products.xml", list + "</Products>");
    // The folder has to be set before loadDriverXmlPaths, which reads the list from it.
    step.context.asyncInstalls.setProductsFolder(products_);
    step.context.asyncInstalls.loadDriverXmlPaths();
  }

  testsupport::ScopedBuildSigningTrust trust_;
  // Declared before layout_ and products_, which are built from it; members are initialized in the
  // order of their declaration.
  testsupport::Sandbox sandbox_;
  InstallLayout layout_{sandbox_};
  platform::FakeProcessLauncher launcher_;
  const std::string products_ = sandbox_.Join("media/products");
};

// Covers the two elevated states before the install. The failure rows differ in where they leave
// the workflow: a list that arrives but cannot be used has already moved it on to the library's
// state, while a failed download or a missing library keeps the state it was in.
TEST_F(InstallStatesTest, TheElevatedStatesFetchTheListAndTheLibrary) {
  auto elevated = [](StepHarness& step) { step.Set(Flag::kElevated); };
  auto listed = [](StepHarness& step) {
    step.Set(Flag::kElevated);
    ServeApplications(step, ApplicationsFixture());
  };
  // Names one of the two applications the workflow needs, so it is well-formed XML and still not
  // enough.
  const std::string oneApplication =
      "<applications><application><name>Lumera</name><version>9</version></application></applications>";
  RunRows({
      {"the list from the package service: progress 2, the version to the other process, the size to the page",
       S::DOWNLOAD_MLM_APPLICATION_XML, listed, S::DOWNLOAD_AND_LOAD_HARN,
       {"updateMLMProgress(2|true)", "updateMLMInstallWeightage(3145728|0)"},
       {CB_PktID_AppVersion, CB_PktID_WorkflowState},
       [](StepHarness& step) {
         // The version travels in a packet of its own, as plain text, ahead of the state packet.
         const auto versions = step.context.peer.Packets(CB_PktID_AppVersion);
         ASSERT_EQ(versions.size(), 1u);
         EXPECT_EQ(versions[0].payload, "9.1.0");
         EXPECT_EQ(step.workflow->applicationsList().bootstrapperVersion, "5.3.0.48");
         EXPECT_TRUE(step.logger.Has(quil::QUIL_LOG_INFO, "Successfully downloaded application xml at path " +
                                                              step.context.tempExtractionPath + "/applications.xml"));
       }},
      {"progress 2 is not shown again when the page has more", S::DOWNLOAD_MLM_APPLICATION_XML,
       [listed](StepHarness& step) {
         listed(step);
         // Plays a record sent by the other process with the state unchanged and the progress at
         // 5. The step's own 2 is lower, so it must not reach the page and pull the bar back.
         WorkflowSharedState received;
         received.state = S::DOWNLOAD_MLM_APPLICATION_XML;
         received.confirmQuit = 1;
         received.progress = 5.0f;
         step.workflow->onPeerWorkflowState(SharedStatePayload(received));
       },
       S::DOWNLOAD_AND_LOAD_HARN, {"updateMLMInstallWeightage(3145728|0)"},
       {CB_PktID_AppVersion, CB_PktID_WorkflowState}, nullptr},
      {"a list without both applications: the library's state first, then error 48", S::DOWNLOAD_MLM_APPLICATION_XML,
       [oneApplication](StepHarness& step) {
         step.Set(Flag::kElevated);
         ServeApplications(step, oneApplication);
       },
       S::DOWNLOAD_AND_LOAD_HARN,
       {"updateMLMProgress(2|true)", "showErrorAlert(MLMInstallFileAccessErrorInstall|0|P48||||false)"},
       {CB_PktID_WorkflowState},
       [](StepHarness& step) {
         EXPECT_TRUE(step.logger.Has(quil::QUIL_LOG_ERROR, "Failed in getting applications from applicationInfo xml"));
       }},
      {"a list that is no XML: error 48", S::DOWNLOAD_MLM_APPLICATION_XML,
       [](StepHarness& step) {
         step.Set(Flag::kElevated);
         ServeApplications(step, "this is not XML");
       },
       S::DOWNLOAD_AND_LOAD_HARN,
       {"updateMLMProgress(2|true)", "showErrorAlert(MLMInstallFileAccessErrorInstall|0|P48||||false)"},
       {CB_PktID_WorkflowState},
       [](StepHarness& step) { EXPECT_TRUE(step.logger.Has(quil::QUIL_LOG_ERROR, "Failed in reading applicationInfo xml")); }},
      {"a list that cannot be downloaded: the state stays with the download's alert", S::DOWNLOAD_MLM_APPLICATION_XML,
       [](StepHarness& step) {
         step.Set(Flag::kElevated);
         // The server answers, but with 404: the error body must not be taken for a list. The
         // alert is then 213, the download's, and not the 48 of an unusable list.
         ServeApplications(step, "<error>none</error>", 404);
       },
       S::DOWNLOAD_MLM_APPLICATION_XML, {"showErrorAlert(MLMInstallErrorDownloadError|0|P213||||false)"},
       {CB_PktID_WorkflowState},
       [](StepHarness& step) {
         EXPECT_EQ(step.logger.CountStartingWith(quil::QUIL_LOG_ERROR, "Failed in  downloading application xml at path "), 1);
       }},
      {"the installer's own media: no list, the weightage from its payload", S::DOWNLOAD_MLM_APPLICATION_XML,
       [this](StepHarness& step) {
         step.Set(Flag::kElevated);
         step.context.mode = InstallMode::kEsd;
         fs::create_directories(products_);
         // Two products in the payload give the weightage of 80 in the expected call. Its first
         // value stays empty, because no list was fetched that could tell a size.
         testsupport::WriteFile(products_ + "/products.xml",
                                "<Products><Product><DriverXmlPath>a.xml</DriverXmlPath></Product><Product>"
                                "<DriverXmlPath>b.xml</DriverXmlPath></Product></Products>");
         step.context.asyncInstalls.setProductsFolder(products_);
       },
       S::DOWNLOAD_AND_LOAD_HARN, {"updateMLMInstallWeightage(|80)"}, {CB_PktID_WorkflowState},
       [](StepHarness& step) {
         // The server may have had other requests; what counts is that none of them asked for the
         // applications list.
         for (const auto& request : step.server.Requests()) EXPECT_NE(request.Path(), "/core/v1/applications");
       }},
      {"the library from the machine: progress 5 and the install", S::DOWNLOAD_AND_LOAD_HARN,
       [this](StepHarness& step) {
         step.Set(Flag::kElevated);
         // The library lies where an installed one would, and the list is told to want exactly its
         // version, so the step can take it from the machine without a download.
         ASSERT_TRUE(testsupport::PlaceSignedFile(HARN_STAND_IN_LIBRARY, layout_.installedLibrary));
         step.workflow->applicationsList().bootstrapperVersion = HARN_STAND_IN_VERSION;
       },
       S::INSTALL_MLM, {"updateMLMProgress(5|true)"}, {CB_PktID_WorkflowState}, nullptr},
      {"no library: the state stays with its alert", S::DOWNLOAD_AND_LOAD_HARN, elevated, S::DOWNLOAD_AND_LOAD_HARN,
       {"showErrorAlert(MLMInstallFileCopyErrorInstall|0|P43||||false)"}, {CB_PktID_WorkflowState},
       [](StepHarness& step) { EXPECT_TRUE(step.logger.Has(quil::QUIL_LOG_ERROR, "Failed in download or load HARN ")); }},
  });
}

// Compares the two ways out of the elevated part: a child process hands the workflow back with a
// packet, while a silent run in a single process goes on to the parent's state itself and installs
// the payload on the way.
TEST_F(InstallStatesTest, TheEndOfTheElevatedPartHandsTheWorkflowBack) {
  RunRows({
      {"the elevated child sends the hand-back before it ends its own workflow", S::POST_MLM_INSTALL_ADMIN,
       [](StepHarness& step) {
         step.Set(Flag::kElevated);
         // Together with the elevated flag this makes it the child of an interactive process. The
         // silent rows below are elevated without being a child, and so have nobody to hand back
         // to.
         step.context.application.childProcess = true;
       },
       S::TERMINATE_BRIX, {"updateMLMProgress(100|true)"}, {CB_PktID_WorkflowState},
       [](StepHarness& step) {
         // The packet carries the parent's next state although this record ends at TERMINATE_BRIX.
         // Sent after the change, it would end the other process too.
         EXPECT_EQ(SentState(step.context.peer.Packets()[0]), S::POST_MLM_INSTALL_PARENT);
         // Neither helper can be started here. Both failures are logged, but they do not hold up
         // the hand-back.
         EXPECT_TRUE(step.logger.Has(quil::QUIL_LOG_ERROR, "Failed to launch Install Helper"));
         EXPECT_TRUE(step.logger.Has(quil::QUIL_LOG_ERROR, "Failed to launch second Install Helper"));
       }},
      {"silent, from the installer's media, as one process: its payload, and the parent's state", S::POST_MLM_INSTALL_ADMIN,
       [this](StepHarness& step) {
         SilentFromMedia(step, {"LMDEMO/Driver.xml"}, true);
         // The capture starts in arrange and is read in check, so it covers exactly the step
         // between them.
         testing::internal::CaptureStdout();
       },
       S::POST_MLM_INSTALL_PARENT,
       {"updateMLMProgress(100|true)", "updateProductProgress(99)", "updateProductProgress(100)"},
       {CB_PktID_WorkflowState},
       [](StepHarness& step) {
         // Success is not announced yet: that line belongs to the parent's state, which the next
         // test covers.
         EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
         EXPECT_FALSE(step.logger.Has(quil::QUIL_LOG_ERROR, "Failed to launch Install Helper"));
         EXPECT_FALSE(step.logger.Has(quil::QUIL_LOG_ERROR, "Failed to launch second Install Helper"));
       }},
      // A scripted install never reports success with products of its payload missing.
      {"silent, a product of the payload whose setup fails: the products named, the failure line, the end",
       S::POST_MLM_INSTALL_ADMIN,
       [this](StepHarness& step) {
         // Two products share the bar equally: the first reports 49 and 50, the second 99 and 100.
         // The bar reaches 100 even though both fail, so it tells nothing about success.
         SilentFromMedia(step, {"LMDEMO/Driver.xml", "LMTWO/Driver.xml"}, true);
         launcher_.exitStatus = 3;  // the setup exits 3
         testing::internal::CaptureStdout();
       },
       S::TERMINATE_BRIX,
       {"updateMLMProgress(100|true)", "updateProductProgress(49)", "updateProductProgress(50)",
        "updateProductProgress(99)", "updateProductProgress(100)"},
       {},
       [](StepHarness& step) {
         // Both products are named, so the first failure did not keep the second from being tried.
         // The final code is 1 and not the 3 that the setup returned.
         EXPECT_EQ(testing::internal::GetCapturedStdout(),
                   "Products not installed: LMDEMO/Driver.xml, LMTWO/Driver.xml\n"
                   "Installation failed with error code: 1\n");
         EXPECT_EQ(step.record().errorCode, 1u);
         EXPECT_EQ(step.record().errorDetail(), "AsyncProductInstallFailure");
       }},
      {"silent, a driver file of the payload missing: the product named, the failure line, the end",
       S::POST_MLM_INSTALL_ADMIN,
       [this](StepHarness& step) {
         // The product is listed but its driver file is not written. The outcome is the same as
         // for a failing setup, although the launcher would have answered 0.
         SilentFromMedia(step, {"LMDEMO/Driver.xml"}, false);
         testing::internal::CaptureStdout();
       },
       S::TERMINATE_BRIX, {"updateMLMProgress(100|true)", "updateProductProgress(99)", "updateProductProgress(100)"},
       {},
       [](StepHarness&) {
         EXPECT_EQ(testing::internal::GetCapturedStdout(),
                   "Products not installed: LMDEMO/Driver.xml\nInstallation failed with error code: 1\n");
       }},
  });
}

// The state after the hand-back decides by the kind of run: silent and updater runs report success
// and end, a product goes on to its install, and the desktop application of an old version goes
// straight to its launch.
TEST_F(InstallStatesTest, TheInteractiveProcessTakesTheWorkflowBack) {
  RunRows({
      {"silent: success, on standard output too, and the end", S::POST_MLM_INSTALL_PARENT,
       [](StepHarness& step) {
         step.Set(Flag::kSilent);
         testing::internal::CaptureStdout();
       },
       S::TERMINATE_BRIX, {}, {},
       [](StepHarness& step) {
         EXPECT_EQ(testing::internal::GetCapturedStdout(), "Installation successful.\n");
         EXPECT_EQ(step.Collections(), (std::vector<Collection>{{"", "LMI Install", "success", "install", ""}}));
         // No installer was installed before this first install: nothing to re-bless the helper with, no error.
         EXPECT_EQ(step.logger.CountStartingWith(quil::QUIL_LOG_ERROR, ""), 0);
       }},
      {"the updater does not re-bless", S::POST_MLM_INSTALL_PARENT,
       [](StepHarness& step) {
         // The silent flag is not set here, yet the run prints the success line and ends as a
         // silent one does.
         step.Set(Flag::kUpdater);
         testing::internal::CaptureStdout();
       },
       S::TERMINATE_BRIX, {}, {},
       [](StepHarness& step) {
         EXPECT_EQ(testing::internal::GetCapturedStdout(), "Installation successful.\n");
         EXPECT_FALSE(step.logger.Has(quil::QUIL_LOG_ERROR, "Failed to bless helper tool using BRIX"));
       }},
      {"a product installs asynchronously: the installation lock and the product install", S::POST_MLM_INSTALL_PARENT,
       nullptr, S::INSTALL_PRODUCT, {"updateProductProgress(1)"}, {},
       [](StepHarness& step) {
         // The wait for the helper runs out after the 50 ms of StepTimings. This is logged as an
         // error, and the product install goes ahead all the same.
         EXPECT_TRUE(step.logger.Has(quil::QUIL_LOG_ERROR, "Failed to handshake with second Install Helper"));
         // The lock is still held after the step, so that it covers the install that follows.
         EXPECT_TRUE(QUILUtils::NativeLock::IsLocked(TestLockKeys().mlmInstallation, 1, QUILUtils::LOCK_TYPE_TEMP,
                                                     nullptr, false));
       }},
      {"the desktop application of an old version goes to the launch", S::POST_MLM_INSTALL_PARENT,
       [](StepHarness& step) {
         step.context.application.launchConfig.setValue("sapCode", "KLMC");
         step.context.setText(WorkflowContext::Text::kDesktopAppVersion, "4.2");
       },
       S::LAUNCH_PRODUCT_AND_MLM, {}, {}, nullptr},
      {"the product install thread starts", S::INSTALL_PRODUCT, nullptr, S::INSTALLING_PRODUCT, {}, {},
       [](StepHarness& step) { EXPECT_TRUE(step.context.applet.WaitForStart()); }},
  });
}

// The second install helper may never come: a quit on the page ends the wait for it instead of the hour's limit.
TEST_F(InstallStatesTest, AQuitEndsTheWaitForTheSecondInstallHelper) {
  WorkflowTimings timings = StepTimings();
  // Long enough that the step can return in reasonable time only if the quit ends the wait.
  timings.installHelperOpenTimeout = std::chrono::hours(1);
  StepHarness step(sandbox_, TestLockKeys(), timings);
  // A name of this run's own: FIFOs of another checkout's run of this test must not answer.
  std::string pipeName;
  StringUtils::GUIDString(pipeName);
  step.context.setText(WorkflowContext::Text::kInstallHelper2PipeName, pipeName);
  step.record().state = S::POST_MLM_INSTALL_PARENT;
  // Set before the step, so the wait finds the quit already confirmed. No second thread is needed
  // to bring it in.
  step.record().quitConfirmed = 1;
  step.Step();
  EXPECT_TRUE(step.logger.Has(quil::QUIL_LOG_WARN, "Waiting for the install helper was cancelled."));
  // A cancelled wait ends like one that ran out: the caller still counts the handshake as failed.
  EXPECT_TRUE(step.logger.Has(quil::QUIL_LOG_ERROR, "Failed to handshake with second Install Helper"));
}

// The last working states and the two ends. The launcher's requests show what would have been
// started and in which order, and the applet fake counts the commands sent to the apps panel.
TEST_F(InstallStatesTest, TheLaunchStatesStartWhatTheProductNeedsAndEnd) {
  auto desktopApp = [this](StepHarness& step) {
    // An empty file is enough: the application must exist to be launched, but the fake launcher
    // never runs it.
    testsupport::WriteFile(layout_.desktopApp, "");
    step.context.setText(WorkflowContext::Text::kWorkflowId, "W");
    step.context.setText(WorkflowContext::Text::kInstallerWorkflowId, "I");
  };
  RunRows({
      {"another product: its launch event, a quiet launch, the end", S::LAUNCH_PRODUCT_AND_MLM, desktopApp,
       S::TERMINATE_BRIX, {"showLaunchingProductScreen()"}, {},
       [this](StepHarness& step) {
         // The launch is reported twice over, as a service event and as a collected one. The
         // collected launch comes second, after the record of the successful install.
         EXPECT_EQ(step.ServiceEvents(), std::vector<std::string>{"brix-product-launch"});
         EXPECT_EQ(step.Collections(), (std::vector<Collection>{{"", "LMI Install", "success", "install", ""},
                                                                {"brix-product-launch", "LMI Install", "launch", "app", ""}}));
         ASSERT_EQ(launcher_.requests.size(), 1u);
         // The user asked for another product, so the desktop application starts without its
         // window.
         EXPECT_EQ(launcher_.requests[0].arguments.front(), "--showwindow=false");
         EXPECT_EQ(step.context.applet.refreshDeploymentCommands.load(), 0);
       }},
      {"the sibling product refreshes the apps panel's deployment", S::LAUNCH_PRODUCT_AND_MLM,
       [desktopApp](StepHarness& step) {
         desktopApp(step);
         step.Set(Flag::kSiblingProduct);
       },
       S::TERMINATE_BRIX, {"showLaunchingProductScreen()"}, {},
       [](StepHarness& step) { EXPECT_EQ(step.context.applet.refreshDeploymentCommands.load(), 1); }},
      {"the desktop application itself from its media: the experience first, then its window", S::LAUNCH_PRODUCT_AND_MLM,
       [this, desktopApp](StepHarness& step) {
         // The same preparation as for another product, but now the code is the desktop
         // application's own and the run comes from media. That adds the experience process in
         // front, drops the launch event and lets the window show.
         desktopApp(step);
         step.context.application.launchConfig.setValue("sapCode", "KLMC");
         step.context.mode = InstallMode::kEsd;
         testsupport::WriteFile(sandbox_.Path("/opt/Utilities/Morva Lumera Experience/LMXProcess.app/Contents/MacOS/"
                                              "LMXProcess"),
                                "");
       },
       S::TERMINATE_BRIX, {"showLaunchingProductScreen()"}, {},
       [this](StepHarness& step) {
         EXPECT_TRUE(step.ServiceEvents().empty());
         ASSERT_EQ(launcher_.requests.size(), 2u);
         EXPECT_EQ(launcher_.requests[0].path,
                   sandbox_.Path("/opt/Utilities/Morva Lumera Experience/LMXProcess.app/Contents/MacOS/LMXProcess"));
         EXPECT_EQ(launcher_.requests[1].path, layout_.desktopApp);
         // Looks at the first argument, the place where the quiet launch above carries its option.
         EXPECT_NE(launcher_.requests[1].arguments.front(), "--showwindow=false");
       }},
      {"an installed product: launched, then the end", S::LAUNCH_ALREADY_INSTALLED_PRODUCT, nullptr, S::TERMINATE_BRIX, {"showLaunchingProductScreen()"}, {},
       [](StepHarness& step) {
         EXPECT_EQ(step.ServiceEvents(), std::vector<std::string>{"brix-appstore-product-launch"});
         EXPECT_EQ(step.Collections(), (std::vector<Collection>{{"brix-appstore-product-launch", "Boot Strap", "click",
                                                                 "launch", "app-store"}}));
       }},
      {"the end: quit, the window, the applet host's end, the locks", S::TERMINATE_BRIX,
       [](StepHarness& step) {
         // Called directly and not on a thread, so the applet host's workflow has finished before
         // the step begins. This is what gives the end something to finalize, exactly once.
         WorkflowManager::productInstallThreadProc(step.workflow.get());  // the applet host's workflow ran
       },
       S::TERMINATE_BRIX, {"hideWindow()", "quitApplication()"}, {},
       [](StepHarness& step) {
         EXPECT_TRUE(step.context.quitFlag());
         EXPECT_EQ(step.context.applet.finalizeCalls.load(), 1);
         EXPECT_TRUE(step.logger.Has(quil::QUIL_LOG_INFO, "End LMIM workflow returned: 0"));
       }},
      {"a fatal error ends the same way, without an applet host to end", S::FATAL_ERROR_STATE, nullptr,
       S::FATAL_ERROR_STATE, {"hideWindow()", "quitApplication()"}, {},
       [](StepHarness& step) { EXPECT_EQ(step.context.applet.finalizeCalls.load(), 0); }},
  });
}

// The interactive process's end writes one closing line, once: the product installed by its name, the product
// found installed, the error whose alert stood (its code as shown), the user's quit; the elevated copy writes none,
// and the silent run only its own lines.
TEST_F(InstallStatesTest, TheInteractiveProcessEndsWithOneClosingLine) {
  struct Case {
    const char* name;
    S start;
    std::function<void(StepHarness&)> arrange;  // may be empty
    // The complete standard output of the run; an empty text means that nothing at all may be
    // printed.
    std::string line;
  };
  auto desktopApp = [this](StepHarness&) { testsupport::WriteFile(layout_.desktopApp, ""); };
  const std::vector<Case> cases = {
      {"the install completed", S::LAUNCH_PRODUCT_AND_MLM, desktopApp,
       "Installation successful. Lumera Demo is installed.\n"},
      {"the product was installed already", S::LAUNCH_ALREADY_INSTALLED_PRODUCT, nullptr,
       "Lumera Demo is already installed.\n"},
      {"an error's alert stood at the quit (the alert cleared the record's code)", S::TERMINATE_BRIX,
       [](StepHarness& step) {
         // The key and the code disagree on purpose. The line must show P206, the code the user
         // saw in the alert, and not the 215 that the record holds at the quit.
         step.record().setErrorKey("P206");
         step.record().errorCode = 215;
       },
       "Installation failed with error code: P206\n"},
      {"an error without an alert's code", S::FATAL_ERROR_STATE, [](StepHarness& step) { step.record().errorCode = 42; },
       "Installation failed with error code: 42\n"},
      {"the user quit", S::TERMINATE_BRIX, [](StepHarness& step) { step.record().errorCode = 215; },
       "Installation cancelled with error code: 215\n"},
      {"the elevated copy", S::TERMINATE_BRIX,
       [](StepHarness& step) {
         step.Set(Flag::kElevated);
         step.context.application.childProcess = true;
       },
       ""},
      {"a silent run", S::TERMINATE_BRIX, [](StepHarness& step) { step.Set(Flag::kSilent); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    launcher_.requests.clear();
    StepHarness step(sandbox_, TestLockKeys(), StepTimings());
    step.context.tempExtractionPath = sandbox_.Join("extract");
    // Appears in the two lines that name a product; the error, quit, elevated and silent cases
    // must do without it.
    step.context.application.launchConfig.setValue("productName", "Lumera Demo");
    step.record().state = c.start;
    if (c.arrange) c.arrange(step);
    testing::internal::CaptureStdout();
    // A case that starts at a launch state needs two steps to reach and run the end; one that
    // starts at the end runs it three times. Either way the closing line may appear once.
    for (int i = 0; i < 3; ++i) step.Step();  // the state, the end, and the end again
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
    EXPECT_TRUE(step.context.quitFlag());
  }
}

// The elevated process's states in order, with the stand-in library installing the desktop application.
TEST_F(InstallStatesTest, TheElevatedChildInstallsTheDesktopApplicationAndHandsBack) {
  StepHarness step(sandbox_, TestLockKeys(), StepTimings());
  RegisterWorkflowContext(&step.context);
  step.Set(Flag::kElevated);
  step.context.application.childProcess = true;
  step.context.tempExtractionPath = sandbox_.Join("extract");
  fs::create_directories(step.context.tempExtractionPath);
  ASSERT_TRUE(testsupport::PlaceSignedFile(HARN_STAND_IN_LIBRARY, layout_.installedLibrary));
  const std::string package = sandbox_.Join("package/desktop-app");
  ASSERT_TRUE(testsupport::PlaceSignedFile(DESKTOP_APP_STAND_IN, package + "/Contents/MacOS/Lumera"));
  step.workflow->applicationsList().bootstrapperVersion = HARN_STAND_IN_VERSION;
  const std::string harnRecord = sandbox_.Join("harn-record");
  step.workflow->applicationsList().applicationXml = DesktopApplicationXml(HarnScenario(
      sandbox_.root(), harnRecord,
      "<step kind='install-start' progress='10'/><install what='desktop-app' from='" + package +
          "'/><step kind='progress' progress='100'/>"));
  step.record().state = S::DOWNLOAD_AND_LOAD_HARN;

  // Holds the states passed through, starting with the one set by hand. A state is added only when
  // it differs from the last, so repeated steps in one state leave a single entry.
  std::vector<S> road{step.record().state.load()};
  // Bounded by a generous deadline, not a count of steps: on a loaded machine the stand-in's install takes longer.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (road.back() != S::TERMINATE_BRIX && std::chrono::steady_clock::now() < deadline) {
    step.Step();
    if (step.record().state != road.back()) road.push_back(step.record().state);
    // The library's install takes several steps to finish; the pause keeps the loop from spinning
    // while it works.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The registered context is a local of this test, so the pointer is withdrawn before the harness
  // goes away.
  RegisterWorkflowContext(nullptr);

  // Also the check for the deadline: a run that got stuck leaves the loop with another state at
  // the back.
  EXPECT_EQ(road.back(), S::TERMINATE_BRIX);
  // What the other process learns, in order; the child's own end is not sent.
  std::vector<S> sent;
  for (const auto& packet : step.context.peer.Packets(CB_PktID_WorkflowState)) {
    const S state = SentState(packet);
    // Several packets can carry the same state, for example while the install is running, so
    // neighbours that repeat are folded into one.
    if (sent.empty() || sent.back() != state) sent.push_back(state);
  }
  // The list begins with INSTALL_MLM because the starting state was written into the record by the
  // test and not sent. It ends with the parent's state, the hand-back.
  EXPECT_EQ(sent, (std::vector<S>{S::INSTALL_MLM, S::INSTALLING_MLM, S::POST_MLM_INSTALL_ADMIN,
                                  S::POST_MLM_INSTALL_PARENT}));
  // Progress on the page only rises: 5 after the library, the library's own, 100 at the end.
  EXPECT_EQ(step.context.view.Calls(), (std::vector<std::string>{"updateMLMProgress(5|true)", "updateMLMProgress(14|true)",
                                                                  "updateMLMProgress(100|true)"}));
  EXPECT_TRUE(fs::exists(layout_.desktopApp));
  // One entry means the library installed the application a single time, however many steps the
  // loop took.
  EXPECT_EQ(LinesStartingWith(harnRecord, "installed "), std::vector<std::string>{"installed desktop-app"});
}

}  // namespace
}  // namespace workflow_test
