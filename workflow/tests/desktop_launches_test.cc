// The launches at the end of the workflow: the desktop application's command line, its autostart entry and the
// desktop service's pre-launch.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "analytics/analytics_utils.h"
#include "app/launch_config.h"
#include "foundation/system_level_mutex.h"
#include "platform/fakes/process_launcher_fake.h"
#include "platform/running_executable.h"
#include "workflow/desktop_launches.h"
#include "workflow/fakes/install_error_sink_fake.h"
#include "workflow/installer_locks.h"
#include "workflow/tests/install_end_fixture.h"

namespace workflow_test {
namespace {

namespace fs = std::filesystem;
using Flag = WorkflowContext::Flag;
using Text = WorkflowContext::Text;

// The arguments with the values made for the run put as names: the pipe name as GUID, the product-information
// file as FILE.
std::vector<std::string> Normalised(const std::vector<std::string>& arguments) {
  // Accepts the GUID only in upper-case hexadecimal digits grouped 8-4-4-4-12. A name in any other
  // form stays in the list and makes the comparison fail, so the replacement still checks the
  // format.
  static const std::regex guid("--helperBridgeName=[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");
  std::vector<std::string> out;
  for (const std::string& argument : arguments) {
    if (std::regex_match(argument, guid)) {
      out.push_back("--helperBridgeName=GUID");
    } else if (argument.rfind("--inputXmlPath=", 0) == 0) {
      out.push_back("--inputXmlPath=FILE");
    } else {
      out.push_back(argument);
    }
  }
  return out;
}

// Returns the rest of the first argument that begins with the prefix. An absent argument and one
// with nothing after the prefix both give an empty text, so a test that needs the value checks for
// that.
std::string ArgumentValue(const std::vector<std::string>& arguments, const std::string& prefix) {
  for (const std::string& argument : arguments) {
    if (argument.rfind(prefix, 0) == 0) return argument.substr(prefix.size());
  }
  return "";
}

// Sets a product and both workflow ids, so that the command lines are predictable. The launcher is
// a fake that records each request and answers with the outcome the test has set.
class DesktopLaunchesTest : public InstallEndTest {
 public:
  DesktopLaunchesTest() {
    context_.application.launchConfig.setValue("sapCode", "PHSP");
    context_.setText(Text::kWorkflowId, "W-1");
    context_.setText(Text::kInstallerWorkflowId, "I-1");
    testsupport::WriteFile(layout_.desktopApp, "");  // a launch needs something at the path
  }
  platform::FakeProcessLauncher launcher_;
};

// Each row calls launchDesktopApp on a renewed workflow and compares the whole argument list,
// order included. The quiet flag adds "--showwindow=false" and the bridge flag
// "--helperBridgeName=". The applet's arguments are left out only for a quiet launch before any
// product is done.
TEST_F(DesktopLaunchesTest, TheDesktopApplicationsCommandLineFollowsTheLaunch) {
  const std::vector<std::string> ids = {"--brixWorkflowID=W-1", "--brixInstallerWorkflowID=I-1"};
  // Puts the two workflow ids between a row's own arguments and its last one, as they stand there
  // in every expected list. The head is taken by value, so each row extends its own copy.
  auto with = [&ids](std::vector<std::string> head, const char* last) {
    head.insert(head.end(), ids.begin(), ids.end());
    head.push_back(last);
    return head;
  };
  const struct {
    const char* name;
    bool quiet;
    bool bridge;
    // Prepares the state a row needs before the launch; null when the renewed workflow will do as
    // it is.
    std::function<void(DesktopLaunchesTest&)> arrange;
    std::vector<std::string> arguments;
  } rows[] = {
      {"the hand-over: no quiet launch, no helper bridge", false, false, nullptr,
       with({"--appletID=AppsPanel_BL", "--appletVersion=1.0", "--inputXmlPath=FILE"}, "--mdsPrelaunched=false")},
      {"quiet before any product was done: no applet; a failed reinit still names the bridge", true, true, nullptr,
       with({"--showwindow=false", "--helperBridgeName=GUID", "--inputXmlPath=FILE"}, "--mdsPrelaunched=false")},
      {"quiet after a product was done: the applet", true, true,
       [](DesktopLaunchesTest& test) {
         // Brings the workflow to the product install and then reports one product through the
         // progress callback. A cancelled install of another product is enough to count as done
         // here.
         test.record().state = WorkflowState::INSTALLING_PRODUCT;
         ProductProgressRecord done;
         done.type = ProductProgressType::kForeignInstallCancelled;
         done.context = "MBRG_2.1";
         WorkflowManager::updateProductProgressCallbackProc(done);
       },
       with({"--showwindow=false", "--helperBridgeName=GUID", "--appletID=AppsPanel_BL", "--appletVersion=1.0",
             "--inputXmlPath=FILE"},
            "--mdsPrelaunched=false")},
      {"the sibling product with its desktop service already started", false, true,
       [](DesktopLaunchesTest& test) {
         test.context_.SetFlag(Flag::kSiblingProduct, true);
         fs::create_directories(test.layout_.desktopCommon + "/MDS/Morva Desktop Service.app/Contents/MacOS");
         testsupport::WriteFile(
             test.layout_.desktopCommon + "/MDS/Morva Desktop Service.app/Contents/MacOS/Morva Desktop Service", "");
         // Has to succeed, because this start is what turns the last argument into
         // "--mdsPrelaunched=true". The service's file is written first, since a launch needs
         // something at the path.
         ASSERT_TRUE(test.workflow_->preLaunchDesktopService());
         // Drops the service's own start, so that the single request expected below is the desktop
         // application's.
         test.launcher_.requests.clear();
       },
       with({"--helperBridgeName=GUID", "--appletID=AppsPanel_BL", "--appletVersion=1.0", "--inputXmlPath=FILE"},
            "--mdsPrelaunched=true")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new workflow forgets the products done and the service started by the row before.
    RenewWorkflow();
    // The flag lives in the context, which renewing the workflow does not replace, so it is
    // cleared separately.
    context_.SetFlag(Flag::kSiblingProduct, false);
    launcher_.requests.clear();
    if (row.arrange) row.arrange(*this);
    // Taken after the preparation, so log lines written by arrange do not count for the launch.
    const size_t mark = LogMark();

    EXPECT_TRUE(workflow_->launchDesktopApp(row.quiet, row.bridge));

    // Fatal, because the next line takes the first element.
    ASSERT_EQ(launcher_.requests.size(), 1u);
    const platform::LaunchRequest& request = launcher_.requests[0];
    EXPECT_EQ(request.path, layout_.desktopApp);
    EXPECT_EQ(Normalised(request.arguments), row.arguments);
    EXPECT_TRUE(request.detached) << "the installer does not wait for the desktop application";
    EXPECT_FALSE(request.asUser.has_value()) << "started by the user's own process";
    // The line must appear exactly when the bridge was asked for. The launch goes on in spite of
    // it and still names the bridge in its arguments.
    EXPECT_EQ(LoggedSince(mark, quil::QUIL_LOG_ERROR, "Failed to reinit second Install Helper"), row.bridge);
    // The product information lies in a fresh private folder of the temporary folder, the launch data's.
    const std::string file = ArgumentValue(request.arguments, "--inputXmlPath=");
    EXPECT_EQ(fs::path(file).filename(), "productInfo.xml");
    // Two steps up from the file, so there is exactly one folder between the temporary folder and
    // productInfo.xml.
    EXPECT_EQ(fs::path(file).parent_path().parent_path(), sandbox_.Path("/tmp"));
    struct stat folder {};
    ASSERT_EQ(stat(fs::path(file).parent_path().c_str(), &folder), 0);
    // The mask removes the file type bits from st_mode and leaves the permissions: all for the
    // owner, none for group and others.
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    EXPECT_NE(testsupport::ReadFile(file).find("PHSP"), std::string::npos);
  }
}

TEST_F(DesktopLaunchesTest, EmptyWorkflowIdsAreTheAnalyticsOnesAndRootLaunchesAsTheConsoleUser) {
  // Clears the ids set by the fixture, so the launch has to fall back to those of the analytics.
  context_.setText(Text::kWorkflowId, "");
  context_.setText(Text::kInstallerWorkflowId, "");
  // Both ids are read before the launch and compared with its arguments afterwards, so the launch
  // must use the existing ids and not make new ones.
  const std::string workflowId =
      QUILUtils::AnalyticsUtils::GetWorkflowID(QUILUtils::AnalyticsUtils::WORKFLOW_ID_TYPE_0, false);
  const std::string installerId =
      QUILUtils::AnalyticsUtils::GetWorkflowID(QUILUtils::AnalyticsUtils::WORKFLOW_ID_TYPE_RENEWABLE, false);
  ASSERT_FALSE(workflowId.empty());
  workflow_->launchDesktopApp(false, false);
  ASSERT_EQ(launcher_.requests.size(), 1u);
  EXPECT_EQ(ArgumentValue(launcher_.requests[0].arguments, "--brixWorkflowID="), workflowId);
  EXPECT_EQ(ArgumentValue(launcher_.requests[0].arguments, "--brixInstallerWorkflowID="), installerId);

  // The checks above have already run by now; only the part that switches the user is skipped
  // without root.
  if (geteuid() != 0) GTEST_SKIP() << "needs root: the launch switches to the console user";
  // The uid 4321 set here is the one expected in the request, which shows that the user comes from
  // the sandbox's console user.
  sandbox_.consoleUser().Set(platform::ConsoleUser{"tester", 4321, 4321, sandbox_.home()});
  context_.SetFlag(Flag::kRoot, true);
  workflow_->launchDesktopApp(false, false);
  ASSERT_EQ(launcher_.requests.size(), 2u);
  // Fatal, because reading an empty optional on the next line would be undefined.
  ASSERT_TRUE(launcher_.requests[1].asUser.has_value());
  EXPECT_EQ(launcher_.requests[1].asUser->uid, 4321u);
}

// A launch that starts nothing (as root without a console user to start it for) hands the product information
// to nobody: the file goes with the private folder made for it.
TEST_F(DesktopLaunchesTest, ALaunchThatStartsNothingLeavesNoProductInformation) {
  // The fake still records the request when it reports a failed start, so the test can learn the
  // file's path from its arguments.
  launcher_.outcome.started = false;
  workflow_->launchDesktopApp(false, true);
  ASSERT_EQ(launcher_.requests.size(), 1u);
  const std::string file = ArgumentValue(launcher_.requests[0].arguments, "--inputXmlPath=");
  ASSERT_FALSE(file.empty());
  EXPECT_FALSE(fs::exists(file));
  // The folder was made for this file alone, so it has to go with it; otherwise each failed launch
  // would leave an empty one behind.
  EXPECT_FALSE(fs::exists(fs::path(file).parent_path()));
  // Started, the file stays for the desktop application.
  launcher_.outcome.started = true;
  workflow_->launchDesktopApp(false, true);
  ASSERT_EQ(launcher_.requests.size(), 2u);
  EXPECT_TRUE(fs::exists(ArgumentValue(launcher_.requests[1].arguments, "--inputXmlPath=")));
}

// The product launch event goes to both back ends, and the launch waits until they have sent it, both waits within
// the one limit: with back ends that send at once, it goes on long before the limit.
TEST_F(DesktopLaunchesTest, TheProductLaunchEventIsWaitedForUntilBothBackEndsHaveSentIt) {
  // Ten minutes, far longer than back ends that send at once need. A launch that waited out the
  // limit could not pass the comparison below.
  const std::chrono::milliseconds limit(600000);
  WorkflowTimings timings = ShortWorkflowTimings();
  timings.productLaunchEventWait = limit;
  // Destroys the old workflow first. A plain assignment would build the new one while the old one
  // still exists.
  workflow_.reset();
  workflow_ = std::make_unique<WorkflowManager>(context_, timings);
  // The context's pointer still refers to the destroyed workflow, so it has to be set to the new
  // one before anything uses it.
  context_.manager = workflow_.get();
  // A steady clock, because a change of the system time must not affect the measured wait.
  const auto start = std::chrono::steady_clock::now();

  EXPECT_TRUE(workflow_->sendProductLaunchEvent());

  EXPECT_LT(std::chrono::steady_clock::now() - start, limit);
  const std::vector<std::string> codes = TrackingCodes();
  EXPECT_NE(std::find(codes.begin(), codes.end(), "brix-product-launch"), codes.end());
  const std::vector<std::string> names = CollectionNames();
  EXPECT_NE(std::find(names.begin(), names.end(), "brix-product-launch|app"), names.end());
  const std::vector<unsigned int> qelt = analytics_.Calls("qelt").sentWaits;
  const std::vector<unsigned int> ravix = analytics_.Calls("ravix").sentWaits;
  // Fatal, because the checks below read the first element; one wait for each back end is
  // expected.
  ASSERT_EQ(qelt.size(), 1u);
  ASSERT_EQ(ravix.size(), 1u);
  // The first back end may use the whole limit. The second gets what is left of it, so its value
  // cannot be known exactly: it must be above 0 and at most the limit. Giving both the full limit
  // would allow a wait of twice the time.
  EXPECT_EQ(qelt[0], limit.count());
  EXPECT_GT(ravix[0], 0u);
  EXPECT_LE(ravix[0], limit.count());
}

// The hand-over: the desktop application gets launchDesktopApp(false, false)'s command line and is waited for,
// since the product it is handed is installed by it; its end is the hand-over's. One that starts nothing takes
// the product information back.
TEST_F(DesktopLaunchesTest, TheHandOverWaitsForTheDesktopApplicationAndReportsHowItEnded) {
  // Three outcomes: ended with 0, ended with another status, and not started. A status such as 94
  // still counts as started, so only the last row may remove the product information.
  const struct {
    const char* name;
    bool started;
    int exitStatus;
    const char* logged;  // the ERROR line, "" for none
  } rows[] = {
      {"installed what it was handed", true, 0, ""},
      {"failed to install it", true, 94, "Morva Lumera ended the hand-over with status 94"},
      {"could not be started", false, 0, "The hand-over started nothing: Morva Lumera could not be started from"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    launcher_.requests.clear();
    launcher_.outcome.started = row.started;
    launcher_.outcome.pid = -1;  // no process: nothing to look for a window of
    launcher_.exitStatus = row.exitStatus;
    // The logger keeps the lines of all rows; the loop below reads from this position on to see
    // only this row's errors.
    const size_t mark = LogMark();

    const DesktopLaunches::HandOver handOver = workflow_->handOverToDesktopApp();

    EXPECT_EQ(handOver.started, row.started);
    EXPECT_EQ(handOver.exitStatus, row.exitStatus);
    EXPECT_EQ(handOver.path, layout_.desktopApp);
    ASSERT_EQ(launcher_.requests.size(), 1u);
    const platform::LaunchRequest& request = launcher_.requests[0];
    EXPECT_FALSE(request.detached) << "the hand-over waits for the desktop application";
    // The same list as in the first row of the command-line test: the hand-over differs from that
    // launch in waiting, not in its arguments.
    EXPECT_EQ(Normalised(request.arguments),
              std::vector<std::string>({"--appletID=AppsPanel_BL", "--appletVersion=1.0", "--inputXmlPath=FILE",
                                        "--brixWorkflowID=W-1", "--brixInstallerWorkflowID=I-1",
                                        "--mdsPrelaunched=false"}));
    std::vector<std::string> errors;
    const std::vector<testing_log::RecordingLogger::Entry> lines = logger_.entries();
    // Collects the texts of the ERROR lines and passes over the other levels, so information
    // logged during the hand-over does not disturb the check.
    for (size_t i = mark; i < lines.size(); ++i) {
      if (lines[i].level == quil::QUIL_LOG_ERROR) errors.push_back(lines[i].text);
    }
    if (*row.logged != '\0') {
      // Only the beginning is compared, because the line for a failed start goes on with a path
      // that depends on the sandbox.
      EXPECT_TRUE(std::any_of(errors.begin(), errors.end(),
                              [&](const std::string& line) { return line.rfind(row.logged, 0) == 0; }))
          << row.logged;
    } else {
      // GoogleTest evaluates the streamed text only when the check fails, so front() is not called
      // on an empty list.
      EXPECT_TRUE(errors.empty()) << errors.front();
    }
    const std::string file = ArgumentValue(request.arguments, "--inputXmlPath=");
    // Expects the file in the row that ended with 94 as well: what matters is that the application
    // was started, not how it ended.
    EXPECT_EQ(fs::exists(file), row.started) << "the product information stays only for a started application";
  }
}

// Works on a DesktopLaunches of its own and follows one sequence: no start without the sibling
// flag, one start for two calls, then a failed start that is repeated.
TEST_F(DesktopLaunchesTest, TheDesktopServiceStartsOnceForTheSiblingProductOnlyWithTheLocksReleased) {
  const std::string service = layout_.desktopCommon + "/MDS/Morva Desktop Service.app/Contents/MacOS/Morva Desktop Service";
  fs::create_directories(fs::path(service).parent_path());
  testsupport::WriteFile(service, "");
  WorkflowLockKeys keys;
  keys.bootstrapper = 0x5201;
  keys.brix = 0x5202;
  keys.mlmInstallation = 0x5203;
  keys.tulmWorkflow = 0x5204;
  keys.kvWorkflow = 0x5205;
  keys.mamWorkflow = 0x5206;
  // Three of the keys are cleared for /tmp alone; the loop after this clears the other three for
  // both /tmp and /run/quil.
  for (int key : {keys.bootstrapper, keys.tulmWorkflow, keys.kvWorkflow}) sandbox_.Forget(sandbox_.Path("/tmp"), key);
  for (const char* folder : {"/tmp", "/run/quil"}) {
    for (int key : {keys.brix, keys.mamWorkflow, keys.mlmInstallation}) sandbox_.Forget(sandbox_.Path(folder), key);
  }
  // The launches over locks of their own, outside a workflow.
  const WorkflowTimings timings = ShortWorkflowTimings();
  workflow_fakes::RecordingErrorSink errors;
  InstallerLocks locks(context_, errors, keys);
  InstallHelperInterface helper(context_, timings);
  // Held by pointer so that it can be replaced further down; the locks and the helper it refers to
  // are declared before it and outlive it.
  auto launches = std::make_unique<DesktopLaunches>(context_, helper, locks, timings, [] { return false; });

  // True without any request: the result tells that nothing failed, not that the service was
  // started.
  EXPECT_TRUE(launches->preLaunchDesktopService());
  EXPECT_TRUE(launcher_.requests.empty()) << "not the sibling product";

  context_.SetFlag(Flag::kSiblingProduct, true);
  // The locks must really be held at this point, or finding them released after the start would
  // prove nothing.
  ASSERT_TRUE(locks.acquire());
  ASSERT_TRUE(QUILUtils::SystemLevelMutex::IsLocked(keys.bootstrapper));
  EXPECT_TRUE(launches->preLaunchDesktopService());
  // The object remembers its successful start, so the second call answers true without a second
  // request.
  EXPECT_TRUE(launches->preLaunchDesktopService());
  ASSERT_EQ(launcher_.requests.size(), 1u);
  EXPECT_EQ(launcher_.requests[0].path, service);
  EXPECT_EQ(launcher_.requests[0].arguments,
            (std::vector<std::string>{"--brixWorkflowID=W-1", "--brixInstallerWorkflowID=I-1"}));
  // One lock stands for the set here: it was seen held before the call and must be free after it.
  EXPECT_FALSE(QUILUtils::SystemLevelMutex::IsLocked(keys.bootstrapper)) << "the locks go before the service starts";
  EXPECT_TRUE(logger_.Has(quil::QUIL_LOG_INFO, "Pre launching Morva Desktop Service"));

  // A start that fails is tried again next time.
  launches = std::make_unique<DesktopLaunches>(context_, helper, locks, timings, [] { return false; });
  launcher_.outcome.started = false;
  EXPECT_FALSE(launches->preLaunchDesktopService());
  launcher_.outcome.started = true;
  EXPECT_TRUE(launches->preLaunchDesktopService());
  // The sink would hold a report if taking the locks had failed.
  EXPECT_TRUE(errors.Reports().empty());
  // One start by the first object, then the failed and the repeated one by the second: a failed
  // attempt is recorded too.
  EXPECT_EQ(launcher_.requests.size(), 3u);
}

// The entry's Exec line is split into a program and its arguments. Quotes keep a path with spaces
// together and are removed, and the placeholder %U is dropped. The last row names a bare program
// without a path, which is not started.
TEST_F(DesktopLaunchesTest, TheAutostartEntryStartsItsCommandOrSaysWhyNot) {
  const struct {
    const char* name;
    const char* entry;  // null: none
    // The program comes first and its arguments after it; empty when nothing may be started.
    std::vector<std::string> started;
    const char* line;
  } rows[] = {
      {"none installed", nullptr, {}, "LaunchdPlist file is not present at "},
      {"an entry", "[Desktop Entry]\nType=Application\nExec=\"/opt/Utilities/Morva Lumera/Lumera\" --autostart %U\n",
       {"/opt/Utilities/Morva Lumera/Lumera", "--autostart"}, "Running launchctl Command: "},
      {"an entry without a command that may run", "[Desktop Entry]\nExec=lumera\n", {},
       "Autostart entry at "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    launcher_.requests.clear();
    // Removes the entry of the row before. The first row needs there to be none, and no new one is
    // written for it.
    fs::remove(layout_.autostartEntry);
    if (row.entry != nullptr) testsupport::WriteFile(layout_.autostartEntry, row.entry);
    // The logger keeps earlier rows, so the count is taken before the call and must grow by
    // exactly one.
    const int before = logger_.CountStartingWith(quil::QUIL_LOG_DEBUG, row.line);
    workflow_->loadLaunchAgent();
    EXPECT_EQ(logger_.CountStartingWith(quil::QUIL_LOG_DEBUG, row.line), before + 1);
    if (row.started.empty()) {
      EXPECT_TRUE(launcher_.requests.empty());
    } else {
      ASSERT_EQ(launcher_.requests.size(), 1u);
      EXPECT_EQ(launcher_.requests[0].path, row.started[0]);
      // The first element was compared as the path, so the arguments begin at the second one.
      EXPECT_EQ(launcher_.requests[0].arguments, std::vector<std::string>(row.started.begin() + 1, row.started.end()));
      EXPECT_TRUE(launcher_.requests[0].detached);
    }
  }
}

}  // namespace
}  // namespace workflow_test
