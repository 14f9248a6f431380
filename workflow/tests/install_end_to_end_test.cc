// Whole installs through the real workflow, its threads and the stand-ins: a silent run from the installer's own
// media in one process, and an interactive run of two processes over the real message gateway (the elevated end
// as root, the interactive end under a user id of its own) with the install helpers, the product install and the
// desktop application's launch.
#include <gtest/gtest.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/launch_config.h"
#include "foundation/command_line_parser.h"
#include "foundation/string_utils.h"
#include "platform/fakes/elevation_fake.h"
#include "platform/running_executable.h"
#include "platform/user_identity.h"
#include "testsupport/forked_child.h"
#include "testsupport/hostile_user.h"
#include "testsupport/log_capture.h"
#include "testsupport/services/local_services.h"
#include "testsupport/user_home.h"
#include "workflow/exit_status.h"
#include "workflow/helper_tool_communicator.h"
#include "workflow/install_helper_interface.h"
#include "workflow/message_gateway.h"
#include "workflow/tests/install_end_fixture.h"
#include "workflow/tests/workflow_step_harness.h"

namespace workflow_test {
namespace {

using Flag = WorkflowContext::Flag;
using Text = WorkflowContext::Text;
using S = WorkflowState;

std::string NewGuid() {
  std::string guid;
  StringUtils::GUIDString(guid);
  return guid;
}

// The runs the desktop application's stand-in recorded: each run's argument lines and its product information.
struct DesktopRun {
  std::string uid;
  std::vector<std::string> arguments;
  std::string productInfo;
};
std::vector<DesktopRun> DesktopRuns(const std::string& executable) {
  std::vector<DesktopRun> runs;
  for (const std::string& line : Lines(executable + ".record")) {
    if (line == "run") runs.emplace_back();
    if (runs.empty()) continue;
    if (line.rfind("uid=", 0) == 0) runs.back().uid = line.substr(4, line.find(' ') - 4);
    if (line.rfind("arg=", 0) == 0) runs.back().arguments.push_back(line.substr(4));
    if (line.rfind("productInfo=", 0) == 0) runs.back().productInfo = line.substr(12);
  }
  return runs;
}

TEST(InstallEndToEndTest, ASilentRunFromTheInstallersMediaInstallsTheDesktopApplication) {
  testsupport::ScopedBuildSigningTrust trust;
  ASSERT_TRUE(trust.ok());
  testsupport::Sandbox sandbox;
  SetOsRelease(sandbox, "12");
  const InstallLayout layout(sandbox);
  // The installer's media: the bundle, its library, its packages and its payload.
  const std::string media = sandbox.Join("media");
  platform::SetRunningExecutablePathForTesting(media + "/Install.app/Contents/MacOS/Install");
  fs::create_directories(media + "/Install.app/Contents/MacOS");
  ASSERT_TRUE(testsupport::PlaceSignedFile(HARN_STAND_IN_LIBRARY, media + "/resources/MorvaHARN.so"));
  ASSERT_TRUE(testsupport::PlaceSignedFile(DESKTOP_APP_STAND_IN, media + "/packages/Lumera/Contents/MacOS/Lumera"));
  ASSERT_TRUE(testsupport::PlaceSignedFile(SETUP_STAND_IN, media + "/packages/Setup"));
  const std::string harnRecord = sandbox.Join("harn-record");
  testsupport::WriteFile(
      media + "/packages/ApplicationInfo.xml",
      "<application><version>9.1.0</version><platform>linux</platform>" +
          HarnScenario(sandbox.root(), harnRecord,
                       "<step kind='install-start' progress='0'/><install what='desktop-app' from='" + media +
                           "/packages/Lumera'/><install what='setup' from='" + media +
                           "/packages/Setup'/><step kind='progress' progress='100'/>") +
          "</application>");
  testsupport::WriteFile(media + "/products/products.xml",
                         "<Products><Product><DriverXmlPath>Photo/Driver.xml</DriverXmlPath></Product></Products>");
  testsupport::WriteFile(media + "/products/Photo/Driver.xml", "<Driver><exitCode>0</exitCode></Driver>");

  StepHarness step(sandbox, TestLockKeys(), ShortWorkflowTimings());
  RegisterWorkflowContext(&step.context);
  for (Flag flag : {Flag::kSilent, Flag::kElevated, Flag::kRoot}) step.Set(flag);
  step.context.mode = InstallMode::kEsd;
  step.context.application.launchConfig.setValue("sapCode", "KLMC");
  step.context.tempExtractionPath = sandbox.Join("extract");
  fs::create_directories(step.context.tempExtractionPath);
  ASSERT_TRUE(step.workflow->initializeApplicationXML(media + "/packages/ApplicationInfo.xml"));
  step.context.asyncInstalls.setProductsFolder(media + "/products");

  testing::internal::CaptureStdout();
  ASSERT_TRUE(step.workflow->StartWorkflow());
  const int result = step.workflow->waitForWorkflowThread();
  const std::string output = testing::internal::GetCapturedStdout();
  RegisterWorkflowContext(nullptr);
  platform::SetRunningExecutablePathForTesting("");

  EXPECT_EQ(ExitStatusForErrorCode(result), 0);
  EXPECT_NE(output.find("Installation successful.\n"), std::string::npos) << output;
  EXPECT_EQ(output.find("Installation failed"), std::string::npos) << output;
  EXPECT_EQ(step.record().state, S::TERMINATE_BRIX);
  EXPECT_TRUE(fs::exists(layout.desktopApp));
  EXPECT_EQ(testsupport::ReadFile(layout.lumeraFolder + "/harn-installed-packages.xml"),
            "<package_installation_info><installed_package_element><name>MLMC</name><version>9.1.0</version>"
            "</installed_package_element></package_installation_info>");
  // The library found its scenario beside the media's copy, not in any data handed to it.
  EXPECT_EQ(LinesStartingWith(harnRecord, "start "), std::vector<std::string>{"start mode=1 data=-"});
  // The payload's product went through the setup the library installed.
  EXPECT_EQ(LinesStartingWith(layout.setup + ".record", "arg="),
            (std::vector<std::string>{"arg=--install=1", "arg=--driverXML=" + media + "/products/Photo/Driver.xml"}));
  EXPECT_TRUE(DesktopRuns(layout.desktopApp).empty()) << "a silent run launches nothing";
}

// ---- The two-process run ----------------------------------------------------------------------------------------

// A user the user database knows (the install helper looks the console user up by id): the unprivileged one.
constexpr uid_t kUserUid = testsupport::kHostileUid;

// A page as the two mediators make it: the elevated end's alerts go to the other process's page (packet 3); the
// interactive page answers a retry alert with the retry button (packet 2), which the elevated end dispatches.
class PageFake : public workflow_fakes::FakeWorkflowView {
 public:
  void showErrorAlert(const std::string& errorType, unsigned buttonKind, const std::string& errorCode,
                      const std::string& errorParam, const std::string& errorTitle, const std::string& moreInfoLink,
                      bool appendParamsAtEnd) override {
    FakeWorkflowView::showErrorAlert(errorType, buttonKind, errorCode, errorParam, errorTitle, moreInfoLink,
                                     appendParamsAtEnd);
    if (gateway != nullptr) gateway->sendMessageToOtherViewMediator("showErrorAlert", errorCode, false);
  }
  void sendMessageToView(const std::string& name, const std::string& data) override {
    FakeWorkflowView::sendMessageToView(name, data);
    if (name == "showErrorAlert" && gateway != nullptr) gateway->sendMessageToOtherViewMediator("retryClicked", data, true);
  }
  void onMessageFromView(const std::string& name, const std::string& data) override {
    FakeWorkflowView::onMessageFromView(name, data);
    if (name == "retryClicked" && workflow != nullptr) workflow->setCurrentUIAction(UIAction::kRetry);
  }

  MessageGateway* gateway = nullptr;
  WorkflowManager* workflow = nullptr;
};

// One end of the run: the fake context with the real gateway and the page fake in place of the recording fakes.
class GatewayEnd : public workflow_fakes::FakeWorkflowContext {
 public:
  GatewayEnd() : FakeWorkflowContext(true) { application.logger = &logger; }
  ~GatewayEnd() override {
    setQuitFlag(true);
    workflow.reset();
    gateway.reset();
  }
  PeerChannel& messageGateway() override { return *gateway; }
  WorkflowView& viewMediator() override { return page; }

  // The gateway and the workflow over this end, with the gateway opened for the pipe name.
  bool Open(const std::string& pipeName, HelperToolCommunicator* helperTool) {
    gateway = std::make_unique<MessageGateway>(*this, ShortWorkflowTimings(), helperTool);
    workflow = std::make_unique<WorkflowManager>(*this, ShortWorkflowTimings(), TestLockKeys());
    manager = workflow.get();
    page.gateway = gateway.get();
    page.workflow = workflow.get();
    QUILUtils::CommandLineParser parser;
    const std::string option = "--pipename=" + pipeName;
    const char* argv[] = {"Install", option.c_str()};
    return parser.parseCommandLineArguments(2, argv) && gateway->InitMessageGateway(parser);
  }
  // Runs the workflow thread from `state` until the workflow ends.
  void Run(S state) {
    workflow->sharedState().state = state;
    WorkflowManager::workflowThreadProc(workflow.get());
  }

  testing_log::RecordingLogger logger;
  PageFake page;
  std::unique_ptr<MessageGateway> gateway;
  std::unique_ptr<WorkflowManager> workflow;
};

// The interactive end, in a forked child under the user's ids: its gateway starts "the elevated copy" through the
// fake elevation and waits for it; the workflow runs from the main screen to its end. What it saw goes to `report`.
int RunInteractiveEnd(const std::string& pipeName, const std::string& helperPipe, const std::string& helper2Pipe,
                      const std::string& extract, const std::string& report) {
  if (setgroups(0, nullptr) != 0 || setresgid(testsupport::kHostileGid, testsupport::kHostileGid, testsupport::kHostileGid) != 0 ||
      setresuid(kUserUid, kUserUid, kUserUid) != 0) {
    return 90;
  }
  analytics_fakes::RecordingAnalytics analytics;
  testing_log::LogCapture libraryLog;
  platform::FakeElevation elevation;
  HelperToolCommunicator helperTool(ShortWorkflowTimings());
  helperTool.helperProgram().setFileForTesting("/bundle/Contents/Resources/com.morva.mlm.installer.v2");
  GatewayEnd end;
  end.application.launchConfig.setValue("sapCode", "PHSP");
  end.application.launchConfig.setValue("productName", "Photo Suite");
  end.tempExtractionPath = extract;
  end.setText(Text::kInstallHelperPipeName, helperPipe);
  end.setText(Text::kInstallHelper2PipeName, helper2Pipe);
  end.setText(Text::kWorkflowId, "W-2");
  end.setText(Text::kInstallerWorkflowId, "I-2");
  // The applet host installs the product: its progress, then the end.
  end.applet.duringStart = [] {
    ProductProgressRecord progress;
    progress.type = ProductProgressType::kPanelProgress;
    progress.progress = 50.0f;
    WorkflowManager::updateProductProgressCallbackProc(progress);
    ProductProgressRecord installed;
    installed.type = ProductProgressType::kProductInstalled;
    installed.progress = 100.0f;
    WorkflowManager::updateProductProgressCallbackProc(installed);
  };
  if (!end.Open(pipeName, &helperTool)) return 91;
  if (!Eventually([&] { return end.gateway->channelUp(); })) return 92;
  end.Run(S::SHOW_MAIN_SCREEN);

  std::ofstream out(report);
  out << "state=" << static_cast<uint32_t>(end.workflow->sharedState().state.load()) << "\n";
  out << "error=" << end.workflow->sharedState().errorCode.load() << "\n";
  out << "privilegedRuns=" << elevation.PrivilegedRuns().size() << "\n";
  out << "appletStarts=" << end.applet.Starts() << "\n";
  for (const std::string& call : end.page.Calls()) out << "view=" << call << "\n";
  for (const auto& line : end.logger.entries()) {
    if (line.level >= quil::QUIL_LOG_WARN) out << "log=" << line.tag << ": " << line.text << "\n";
  }
  for (const auto& line : libraryLog.lines()) {
    if (line.level >= quil::QUIL_LOG_WARN) out << "library=" << line.className << ": " << line.text << "\n";
  }
  out.close();
  return 0;
}

// Where the report has a "key=" line, its values.
std::vector<std::string> Values(const std::vector<std::string>& report, const std::string& key) {
  std::vector<std::string> values;
  for (const std::string& line : report) {
    if (line.rfind(key + "=", 0) == 0) values.push_back(line.substr(key.size() + 1));
  }
  return values;
}

TEST(InstallEndToEndTest, TwoProcessesInstallTheDesktopApplicationAndTheProductOverTheGateway) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: the elevated end runs as root, the interactive end as a user";
  testsupport::ScopedBuildSigningTrust trust;
  ASSERT_TRUE(trust.ok());
  testsupport::Sandbox sandbox(testsupport::Sandbox::Options().Ids(kUserUid, testsupport::kHostileGid));
  SetOsRelease(sandbox, "12");
  const InstallLayout layout(sandbox);
  testsupport::MakeUserHome(sandbox.folder(), sandbox.home(), kUserUid, testsupport::kHostileGid);
  for (fs::path level = sandbox.root(); level.string().size() >= sandbox.folder().size(); level = level.parent_path()) {
    chmod(level.c_str(), 0755);
  }
  fs::create_directories(sandbox.Path("/tmp"));
  fs::permissions(sandbox.Path("/tmp"), fs::perms::all | fs::perms::sticky_bit);
  platform::SetRunningExecutablePathForTesting(sandbox.Path("/media/Installer/Install.app/Contents/MacOS/Install"));
  testsupport::WriteFile(sandbox.Join("words.txt"), testsupport::ReadFile(TOKEN_WORDS_FILE));
  InstallHelperInterface::tokenWords().setFileForTesting(sandbox.Join("words.txt"));

  // What the library installs from: the desktop application, the install helper and the autostart entry.
  const std::string packages = sandbox.Join("packages");
  ASSERT_TRUE(testsupport::PlaceSignedFile(DESKTOP_APP_STAND_IN, packages + "/Lumera/Contents/MacOS/Lumera"));
  ASSERT_TRUE(testsupport::PlaceSignedFile(INSTALL_HELPER_STAND_IN_PATH, packages + "/Morva Installer"));
  testsupport::WriteFile(packages + "/autostart.desktop",
                         "[Desktop Entry]\nType=Application\nName=Lumera\nExec=\"" + layout.desktopApp +
                             "\" --autostart %U\n");
  // The helper's switches beside where it is installed; the desktop application's record made for the user, who
  // runs it.
  fs::create_directories(fs::path(layout.installHelper).parent_path());
  testsupport::WriteFile(layout.installHelper + ".faults",
                         "system-root=" + sandbox.root() + "\nconsole-uid=" + std::to_string(kUserUid) +
                             "\nopen-retry-ms=20\nopen-timeout-ms=20000\nidle-timeout-ms=3000\n");
  fs::create_directories(fs::path(layout.desktopApp).parent_path());
  testsupport::WriteFile(layout.desktopApp + ".record", "");
  ASSERT_EQ(chown((layout.desktopApp + ".record").c_str(), kUserUid, testsupport::kHostileGid), 0);
  const std::string interactiveExtract = sandbox.Join("interactive-extract");
  fs::create_directories(interactiveExtract);
  ASSERT_EQ(chown(interactiveExtract.c_str(), kUserUid, testsupport::kHostileGid), 0);
  const std::string report = sandbox.Join("interactive-report");
  testsupport::WriteFile(report, "");
  ASSERT_EQ(chown(report.c_str(), kUserUid, testsupport::kHostileGid), 0);
  for (int key : {TestLockKeys().mlmInstallation, TestLockKeys().bootstrapper, TestLockKeys().brix}) {
    sandbox.Forget(sandbox.Path("/tmp"), key);
  }

  // The interactive end goes first, before this process has threads of its own.
  const std::string pipeName = NewGuid();
  const std::string helperPipe = NewGuid();
  const std::string helper2Pipe = NewGuid();
  testsupport::ForkedChild interactive([&](int) {
    _exit(RunInteractiveEnd(pipeName, helperPipe, helper2Pipe, interactiveExtract, report));
  });

  // The elevated end: the package service and the library's package on loopback servers.
  analytics_fakes::RecordingAnalytics analytics;
  testsupport::LocalServices services(LOCAL_SERVICES_FIXTURES);
  ASSERT_TRUE(services.Start());
  testsupport::HttpTestServer packageServer;
  ASSERT_TRUE(packageServer.Start());
  std::vector<ziptest::Entry> package = LibraryEntries("MorvaHARN");
  package.emplace_back("MorvaHARN/MorvaHARN.harnx", "marker");
  const std::string manifest = ServeLibraryPackage(packageServer, sandbox, "/harn", package);
  const std::string harnRecord = sandbox.Join("harn-record");
  testsupport::LocalServices::Fault list;
  list.body = ApplicationsList(
      "5.4.0.0", manifest,
      HarnScenario(sandbox.root(), harnRecord,
                   "<step kind='download-start'/><step kind='progress' progress='20'/>"
                   "<step kind='error' code='206' recoverable='true'/><step kind='download-end' progress='50'/>"
                   "<step kind='install-start' progress='60'/><install what='desktop-app' from='" + packages +
                       "/Lumera'/><install what='install-helper' from='" + packages +
                       "/Morva Installer'/><install what='autostart' from='" + packages +
                       "/autostart.desktop'/><step kind='progress' progress='100'/>"));
  services.SetFault(testsupport::LocalServices::Endpoint::kApplications, list);

  GatewayEnd elevated;
  ServiceHostTable table;
  for (size_t h = 0; h < kServiceHostCount; ++h) table.setAddress("LOCAL", static_cast<ServiceHost>(h), services.BaseUrl());
  elevated.application.launchConfig.setServiceHosts(table);
  elevated.application.launchConfig.setEnvironment("LOCAL");
  elevated.application.launchConfig.setValue("sapCode", "PHSP");
  elevated.application.childProcess = true;
  for (Flag flag : {Flag::kRoot, Flag::kElevated}) elevated.SetFlag(flag, true);
  elevated.tempExtractionPath = sandbox.Join("elevated-extract");
  fs::create_directories(elevated.tempExtractionPath);
  HelperToolCommunicator helperTool(ShortWorkflowTimings());
  ASSERT_TRUE(elevated.Open(pipeName, &helperTool));
  std::thread elevatedWorkflow([&] { elevated.Run(S::STATE_NONE); });

  const int status = interactive.Wait();
  // An interactive end that failed early never hands over: the elevated end is then told to stop.
  EXPECT_TRUE(Eventually([&] { return elevated.quitFlag(); }));
  elevated.setQuitFlag(true);
  elevatedWorkflow.join();
  EXPECT_TRUE(elevated.gateway->waitForTermination()) << "the elevated end's channel ended with its peer";
  const std::vector<std::string> interactiveReport = Lines(report);
  // The stand-in helpers still waiting for a client are not left behind.
  for (const std::string& line : Lines(layout.installHelper + ".record")) {
    if (line.rfind("started pid=", 0) == 0) kill(std::stoi(line.substr(12)), SIGKILL);
  }
  platform::SetRunningExecutablePathForTesting("");
  InstallHelperInterface::tokenWords().setFileForTesting("");

  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << testing::PrintToString(interactiveReport);
  EXPECT_EQ(Values(interactiveReport, "state"), std::vector<std::string>{std::to_string(static_cast<uint32_t>(S::TERMINATE_BRIX))});
  EXPECT_EQ(Values(interactiveReport, "error"), std::vector<std::string>{"0"});
  EXPECT_EQ(Values(interactiveReport, "privilegedRuns"), std::vector<std::string>{"1"}) << "the elevated copy's start";
  EXPECT_EQ(Values(interactiveReport, "appletStarts"), std::vector<std::string>{"1"});
  EXPECT_EQ(elevated.workflow->sharedState().state, S::TERMINATE_BRIX);

  // The list came from the local services; the library was downloaded, checked and loaded.
  bool listAsked = false;
  for (const auto& request : services.Requests()) listAsked |= request.Path() == "/core/v1/applications";
  EXPECT_TRUE(listAsked);
  EXPECT_TRUE(elevated.logger.Has(quil::QUIL_LOG_INFO, "HARN validation successful"));
  // The elevated process keeps the package in root's cache, which goes once the desktop application is installed.
  const std::string packageFolder = platform::IsElevated() ? sandbox.Path("/var/lib/Morva/InstallerCache/LMBRIX/5.4.0.0")
                                                           : elevated.tempExtractionPath + "/LMBRIX";
  EXPECT_TRUE(elevated.logger.Has(quil::QUIL_LOG_INFO, "Inside downloadAndLoadHARN | Loading HARN from " +
                                                           packageFolder + "/MorvaHARN/MorvaHARN.so"));
  EXPECT_FALSE(fs::exists(sandbox.Path("/var/lib/Morva/InstallerCache")));
  // The error was shown on the interactive page and retried from there.
  EXPECT_EQ(LinesStartingWith(harnRecord, "answer "),
            (std::vector<std::string>{"answer download-start 0 0", "answer progress 0 0", "answer error 206 2",
                                      "answer poll 206 5", "answer download-end 0 0", "answer install-start 0 0",
                                      "answer progress 0 0"}));
  const std::vector<std::string> interactiveViews = Values(interactiveReport, "view");
  EXPECT_NE(std::find(interactiveViews.begin(), interactiveViews.end(), "sendMessageToView(showErrorAlert|P206)"),
            interactiveViews.end())
      << testing::PrintToString(interactiveViews);
  EXPECT_TRUE(elevated.page.WaitForCall("onMessageFromView(retryClicked|P206)"));
  // The product install's progress reached the interactive page, and the product was launched.
  EXPECT_NE(std::find(interactiveViews.begin(), interactiveViews.end(), "updateProductProgress(53)"),
            interactiveViews.end());
  EXPECT_NE(std::find(interactiveViews.begin(), interactiveViews.end(), "showLaunchingProductScreen()"),
            interactiveViews.end());
  // The interactive end took the second install helper over and handed it to the desktop application.
  for (const std::string& line : Values(interactiveReport, "log")) {
    EXPECT_EQ(line.find("second Install Helper"), std::string::npos) << line;
  }
  // The desktop application ran as the user: quietly with its helper bridge and the product information, and
  // again from its autostart entry.
  ASSERT_TRUE(Eventually([&] { return DesktopRuns(layout.desktopApp).size() == 2; }));
  std::vector<DesktopRun> runs = DesktopRuns(layout.desktopApp);
  std::sort(runs.begin(), runs.end(), [](const DesktopRun& a, const DesktopRun& b) {
    return a.arguments.size() > b.arguments.size();
  });
  EXPECT_EQ(runs[0].uid, std::to_string(kUserUid));
  ASSERT_GE(runs[0].arguments.size(), 6u);
  EXPECT_EQ(runs[0].arguments[0], "--showwindow=false");
  EXPECT_EQ(runs[0].arguments[1].rfind("--helperBridgeName=", 0), 0u);
  EXPECT_EQ(runs[0].arguments[2].rfind("--inputXmlPath=", 0), 0u);
  EXPECT_EQ(std::vector<std::string>(runs[0].arguments.begin() + 3, runs[0].arguments.end()),
            (std::vector<std::string>{"--brixWorkflowID=W-2", "--brixInstallerWorkflowID=I-2",
                                      "--mdsPrelaunched=false"}));
  EXPECT_NE(runs[0].productInfo.find("PHSP"), std::string::npos) << runs[0].productInfo;
  EXPECT_EQ(runs[1].uid, std::to_string(kUserUid));
  EXPECT_EQ(runs[1].arguments, std::vector<std::string>{"--autostart"});
  const std::string helperRecord = testsupport::ReadFile(layout.installHelper + ".record");
  EXPECT_NE(helperRecord.find("reinit " + helper2Pipe), std::string::npos) << helperRecord;
  EXPECT_NE(helperRecord.find("reinit " + runs[0].arguments[1].substr(19)), std::string::npos) << helperRecord;
}

}  // namespace
}  // namespace workflow_test
