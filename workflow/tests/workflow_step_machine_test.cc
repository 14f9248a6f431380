// The step machine, one step at a time: which process performs which state, the pending UI action before the
// state, and each state up to the main page with its next state, page calls, analytics events and packets, from
// the flags, the record and what the fakes and the loopback catalogue answer.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/fakes/mount_table_fake.h"
#include "platform/fakes/uname_fake.h"
#include "preferences/brix_qpm_wrapper.h"
#include "workflow/pii_notice.h"
#include "workflow/tests/workflow_step_harness.h"

namespace workflow_test {
namespace {

using Flag = WorkflowContext::Flag;
using S = WorkflowState;

constexpr char kBundleId[] = "com.example.photosuite";

// An application bundle under the sandbox's applications folder whose executable is a file, a folder or absent.
enum class Executable { kFile, kFolder, kNone };
std::string MakeBundle(testsupport::Sandbox& sandbox, Executable executable) {
  const std::string bundle = sandbox.Path("/opt/Photo Suite.app");
  testsupport::WriteFile(bundle + "/Contents/Info.plist",
                         "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><string>" +
                             std::string(kBundleId) +
                             "</string><key>CFBundleExecutable</key><string>PhotoSuite</string></dict></plist>");
  const std::string path = bundle + "/Contents/MacOS/PhotoSuite";
  if (executable == Executable::kFile) testsupport::WriteFile(path, "#!/bin/sh\n");
  if (executable == Executable::kFolder) std::filesystem::create_directories(path);
  return path;
}

// Page calls as recorded; an expected line ending in "*" matches every call that begins with the rest.
void ExpectCalls(const std::vector<std::string>& actual, const std::vector<std::string>& expected) {
  bool same = actual.size() == expected.size();
  for (size_t i = 0; same && i < actual.size(); ++i) {
    const std::string& want = expected[i];
    same = !want.empty() && want.back() == '*' ? actual[i].rfind(want.substr(0, want.size() - 1), 0) == 0
                                               : actual[i] == want;
  }
  EXPECT_TRUE(same) << "view calls: " << testing::PrintToString(actual)
                    << "\nexpected:   " << testing::PrintToString(expected);
}

struct StepRow {
  const char* name;
  WorkflowState state;
  std::function<void(StepHarness&, testsupport::Sandbox&)> arrange;  // flags, record, fake answers; may be empty
  WorkflowState next;
  UIAction uiAction;
  std::vector<std::string> view;
  std::vector<std::string> services;
  std::vector<Collection> collections;
  std::vector<PeerPacketId> packets;
  std::function<void(StepHarness&, testsupport::Sandbox&)> check;  // further fields; may be empty
};

// The test's mounts and machine (they must outlive the step).
struct Machine {
  std::optional<platform::FakeMountTable> mounts;
  std::optional<platform::FakeUname> uname;
};

class WorkflowStepMachineTest : public ::testing::Test {
 protected:
  WorkflowStepMachineTest() { SetOsRelease(sandbox_, "12"); }

  void RunRows(const std::vector<StepRow>& rows) {
    for (const StepRow& row : rows) {
      SCOPED_TRACE(row.name);
      std::filesystem::remove_all(sandbox_.Path("/opt"));
      std::filesystem::remove_all(sandbox_.home() + "/.local/share/Morva");
      SetOsRelease(sandbox_, "12");
      machine_.mounts.reset();
      machine_.uname.reset();
      StepHarness step(sandbox_);
      step.record().state = row.state;
      if (row.arrange) row.arrange(step, sandbox_);
      step.context.view.Clear();
      step.context.peer.Clear();
      step.analytics.Clear();

      step.Step();

      EXPECT_EQ(step.record().state, row.next);
      EXPECT_EQ(step.record().uiAction, row.uiAction);
      ExpectCalls(step.context.view.Calls(), row.view);
      EXPECT_EQ(step.ServiceEvents(), row.services);
      EXPECT_EQ(step.Collections(), row.collections);
      EXPECT_EQ(step.PacketIds(), row.packets);
      if (row.check) row.check(step, sandbox_);
    }
  }

  testsupport::Sandbox sandbox_;
  Machine machine_;
};

const std::vector<PeerPacketId> kNoPackets;
const std::vector<PeerPacketId> kRecordSent = {CB_PktID_WorkflowState};

TEST_F(WorkflowStepMachineTest, EachProcessPerformsOnlyItsOwnStatesAndThePendingActionComesFirst) {
  const std::vector<StepRow> rows = {
      {"the elevated child skips a user state and leaves the action pending", S::ACQUIRE_LOCKS,
       [](StepHarness& step, auto&) {
         step.context.application.childProcess = true;
         step.Set(Flag::kElevated);
         step.record().uiAction = UIAction::kCancel;
       },
       S::ACQUIRE_LOCKS, UIAction::kCancel, {}, {}, {}, kNoPackets,
       [](StepHarness& step, auto&) { EXPECT_EQ(step.record().screen, WorkflowScreen::NO_SCREEN); }},
      {"the elevated child skips a user state it received from the other process", S::SHOW_MAIN_SCREEN,
       [](StepHarness& step, auto&) {
         step.context.application.childProcess = true;
         step.Set(Flag::kElevated);
         WorkflowSharedState received;
         received.state = S::CHECK_FOR_PROXY;
         ASSERT_TRUE(step.workflow->onPeerWorkflowState(SharedStatePayload(received)));
       },
       S::CHECK_FOR_PROXY, UIAction::kNone, {}, {}, {}, kNoPackets,
       [](StepHarness& step, auto&) {
         EXPECT_EQ(step.logger.CountStartingWith(quil::QUIL_LOG_INFO, "Performing operations"), 0);
       }},
      {"a process that is not elevated skips an elevated state", S::DOWNLOAD_AND_LOAD_HARN,
       [](StepHarness& step, auto&) { step.record().uiAction = UIAction::kCancel; },
       S::DOWNLOAD_AND_LOAD_HARN, UIAction::kCancel, {}, {}, {}, kNoPackets, nullptr},
      {"an elevated process that is not the child performs an elevated state", S::DOWNLOAD_AND_LOAD_HARN,
       [](StepHarness& step, auto&) { step.Set(Flag::kElevated); },
       S::DOWNLOAD_AND_LOAD_HARN, UIAction::kNone, {}, {}, {}, kNoPackets,
       [](StepHarness& step, auto&) {
         EXPECT_TRUE(step.logger.Has(quil::QUIL_LOG_INFO, "Performing operations for state: DOWNLOAD_AND_LOAD_HARN"));
       }},
      {"... and a user state", S::ACQUIRE_LOCKS, [](StepHarness& step, auto&) { step.Set(Flag::kElevated); },
       S::CHECK_GENERAL_SYSTEM_REQUIREMENTS, UIAction::kNone, {}, {}, {}, kNoPackets, nullptr},
      {"a user state received while the child runs its action is left to the user's process",
       S::DOWNLOAD_AND_LOAD_HARN,
       [](StepHarness& step, auto&) {
         step.context.application.childProcess = true;
         step.Set(Flag::kElevated);
         step.record().uiAction = UIAction::kProxyCredentialsEntered;
         // The other process's record arrives while the action sends the credentials.
         step.context.peer.onSend = [&step] {
           WorkflowSharedState received;
           received.state = S::ACQUIRE_LOCKS;
           step.workflow->onPeerWorkflowState(SharedStatePayload(received));
         };
       },
       S::ACQUIRE_LOCKS, UIAction::kNone, {"setProxyCredentials(|)", "updateCancelButtonState(true)"}, {}, {},
       {CB_PktID_ProxyData},
       [](StepHarness& step, auto&) {
         EXPECT_EQ(step.logger.CountStartingWith(quil::QUIL_LOG_INFO, "Performing operations"), 0);
       }},
      {"a waiting state runs the pending quit-declined action", S::SHOWING_SIGNIN_SCREEN,
       [](StepHarness& step, auto&) { step.record().uiAction = UIAction::kQuitDeclined; },
       S::START_SIGNIN_WORKFLOW, UIAction::kNone, {"updateCancelButtonState(true)"}, {}, {}, kRecordSent,
       nullptr},
      {"a waiting state asks to confirm a cancel", S::SHOWING_WELCOME_SCREEN,
       [](StepHarness& step, auto&) { step.record().uiAction = UIAction::kCancel; },
       S::SHOWING_WELCOME_SCREEN, UIAction::kAlertShown, {"showQuitConfirmation()"}, {}, {}, kRecordSent,
       [](StepHarness& step, auto&) {
         EXPECT_EQ(step.record().installControl, InstallControl::kAwaitingDecision);
       }},
      {"a waiting state without an action does nothing", S::SHOWING_PII_SCREEN, nullptr, S::SHOWING_PII_SCREEN,
       UIAction::kNone, {}, {}, {}, kNoPackets,
       [](StepHarness& step, auto&) {
         EXPECT_EQ(step.logger.CountStartingWith(quil::QUIL_LOG_INFO, "Performing operations"), 0);
       }},
      {"an alert on screen blocks the state and the record is synced", S::SHOW_MAIN_SCREEN,
       [](StepHarness& step, auto&) { step.record().uiAction = UIAction::kAlertShown; },
       S::SHOW_MAIN_SCREEN, UIAction::kAlertShown, {}, {}, {}, kRecordSent, nullptr},
      {"code 0x0600 set by a page does nothing", static_cast<S>(0x0600), nullptr, static_cast<S>(0x0600),
       UIAction::kNone, {}, {}, {}, kNoPackets,
       [](StepHarness& step, auto&) {
         EXPECT_TRUE(step.logger.Has(quil::QUIL_LOG_INFO, "Performing operations for state: "));
       }},
      {"code 0x2000 set by a page does nothing", static_cast<S>(0x2000), nullptr, static_cast<S>(0x2000),
       UIAction::kNone, {}, {}, {}, kNoPackets, nullptr},
  };
  RunRows(rows);
}

TEST_F(WorkflowStepMachineTest, TheChecksBeforeTheFirstPage) {
  auto stored = [](StepHarness&, auto&) {
    BRIXQPMWRAPPER store;
    ASSERT_TRUE(store.createLibRef());
    ASSERT_TRUE(store.setProxyCredentials("proxy user", "p&ss<w>rd"));
    store.freeLibRef();
  };
  const std::vector<StepRow> rows = {
      {"the locks are taken and the spinner is the screen", S::ACQUIRE_LOCKS, nullptr,
       S::CHECK_GENERAL_SYSTEM_REQUIREMENTS, UIAction::kNone, {}, {}, {}, kNoPackets,
       [](StepHarness& step, auto&) {
         EXPECT_EQ(step.record().screen, WorkflowScreen::SPINNER_BEFORE_WELCOME_SCREEN);
         EXPECT_GT(step.context.screenShownTime(), 0);
         EXPECT_TRUE(step.logger.Has(quil::QUIL_LOG_INFO, "Performing operations for state: ACQUIRE_LOCKS"));
       }},
      {"Debian 12 on ext4 meets the requirements", S::CHECK_GENERAL_SYSTEM_REQUIREMENTS, nullptr,
       S::CHECK_FOR_PROXY, UIAction::kNone, {}, {}, {}, kNoPackets, nullptr},
      {"10.7.0 is the oldest system that passes", S::CHECK_GENERAL_SYSTEM_REQUIREMENTS,
       [](StepHarness&, testsupport::Sandbox& sandbox) { SetOsRelease(sandbox, "10.7"); }, S::CHECK_FOR_PROXY,
       UIAction::kNone, {}, {}, {}, kNoPackets, nullptr},
      {"10.6.9 is refused with 21", S::CHECK_GENERAL_SYSTEM_REQUIREMENTS,
       [](StepHarness&, testsupport::Sandbox& sandbox) { SetOsRelease(sandbox, "10.6.9"); },
       S::CHECK_GENERAL_SYSTEM_REQUIREMENTS, UIAction::kAlertShown,
       {"showErrorAlert(InitErrorIncompatibleOSGeneric|0|||||false)"}, {}, {}, kRecordSent,
       [](StepHarness& step, auto&) {
         EXPECT_TRUE(step.logger.Has(quil::QUIL_LOG_WARN, "Current OS is not supported."));
       }},
      {"a case-insensitive start-up volume is refused with 22", S::CHECK_GENERAL_SYSTEM_REQUIREMENTS,
       [this](StepHarness&, testsupport::Sandbox& sandbox) {
         machine_.mounts.emplace();
         machine_.mounts->Add(sandbox.root(), "vfat");
       },
       S::CHECK_GENERAL_SYSTEM_REQUIREMENTS, UIAction::kAlertShown,
       {"showErrorAlert(InitErrorCaseSensitiveVolume|0|P22||||false)"}, {}, {}, kRecordSent,
       [](StepHarness& step, auto&) {
         EXPECT_TRUE(step.logger.Has(quil::QUIL_LOG_ERROR, "Drive is Case sensitive. Cannot Install."));
       }},
      {"a case-insensitive user folder is refused with 22", S::CHECK_GENERAL_SYSTEM_REQUIREMENTS,
       [this](StepHarness&, testsupport::Sandbox& sandbox) {
         machine_.mounts.emplace();
         machine_.mounts->Add(sandbox.root(), "ext4");
         machine_.mounts->Add(sandbox.home() + "/.local/share", "exfat");
       },
       S::CHECK_GENERAL_SYSTEM_REQUIREMENTS, UIAction::kAlertShown,
       {"showErrorAlert(InitErrorCaseSensitiveVolume|0|P22||||false)"}, {}, {}, kRecordSent,
       [](StepHarness& step, auto&) {
         EXPECT_TRUE(step.logger.Has(quil::QUIL_LOG_ERROR, "User folder is Case sensitive. Cannot Install."));
       }},
      {"both refused name the start-up volume", S::CHECK_GENERAL_SYSTEM_REQUIREMENTS,
       [this](StepHarness&, testsupport::Sandbox& sandbox) {
         machine_.mounts.emplace();
         machine_.mounts->Add(sandbox.root(), "vfat");
         machine_.mounts->Add(sandbox.home() + "/.local/share", "ntfs");
       },
       S::CHECK_GENERAL_SYSTEM_REQUIREMENTS, UIAction::kAlertShown,
       {"showErrorAlert(InitErrorCaseSensitiveVolume|0|P22||||false)"}, {}, {}, kRecordSent,
       [](StepHarness& step, auto&) {
         EXPECT_TRUE(step.logger.Has(quil::QUIL_LOG_ERROR, "Drive is Case sensitive. Cannot Install."));
         EXPECT_FALSE(step.logger.Has(quil::QUIL_LOG_ERROR, "User folder is Case sensitive. Cannot Install."));
       }},
      {"an ESD installer on Arm without an Arm build is refused with 25", S::CHECK_GENERAL_SYSTEM_REQUIREMENTS,
       [this](StepHarness& step, testsupport::Sandbox& sandbox) {
         machine_.uname.emplace(platform::UnameInfo{"aarch64", "6.1.0"});
         step.context.mode = InstallMode::kEsd;
         step.context.application.launchConfig.setValue("productName", "Photo Suite");
         testsupport::WriteFile(sandbox.Join("ApplicationInfo.xml"),
                                "<application><version>6.2</version><platform>osx10-64</platform></application>");
         ASSERT_TRUE(step.workflow->initializeApplicationXML(sandbox.Join("ApplicationInfo.xml")));
       },
       S::CHECK_GENERAL_SYSTEM_REQUIREMENTS, UIAction::kAlertShown,
       {"showErrorAlert(MLMInstallInvalidArchitectureMac|0|P25|Photo Suite|||false)"}, {}, {}, kRecordSent,
       nullptr},
      {"... and passes with one", S::CHECK_GENERAL_SYSTEM_REQUIREMENTS,
       [this](StepHarness& step, testsupport::Sandbox& sandbox) {
         machine_.uname.emplace(platform::UnameInfo{"aarch64", "6.1.0"});
         step.context.mode = InstallMode::kEsd;
         testsupport::WriteFile(sandbox.Join("ApplicationInfo.xml"),
                                "<application><version>6.2</version><platform>macarm64</platform></application>");
         ASSERT_TRUE(step.workflow->initializeApplicationXML(sandbox.Join("ApplicationInfo.xml")));
       },
       S::CHECK_FOR_PROXY, UIAction::kNone, {}, {}, {}, kNoPackets, nullptr},
      {"stored proxy credentials go to the context, the mediator, both back ends and the other process",
       S::CHECK_FOR_PROXY, stored, S::CHECK_FOR_NETWORK, UIAction::kNone, {"setProxyCredentials(proxy user|p&ss<w>rd)"},
       {}, {}, {CB_PktID_ProxyData},
       [](StepHarness& step, auto&) {
         EXPECT_EQ(step.context.application.proxyUserName, "proxy user");
         EXPECT_EQ(step.context.application.proxyPassword, "p&ss<w>rd");
         using Credentials = std::vector<std::pair<std::string, std::string>>;
         EXPECT_EQ(step.analytics.Calls("qelt").proxyCredentials, (Credentials{{"proxy user", "p&ss<w>rd"}}));
         EXPECT_EQ(step.analytics.Calls("ravix").proxyCredentials, (Credentials{{"proxy user", "p&ss<w>rd"}}));
         for (const auto& line : step.logger.Lines()) EXPECT_EQ(line.text.find("p&ss"), std::string::npos);
       }},
      {"a silent elevated run goes to the product installer library", S::CHECK_FOR_PROXY,
       [stored](StepHarness& step, testsupport::Sandbox& sandbox) {
         stored(step, sandbox);
         step.Set(Flag::kSilent);
         step.Set(Flag::kElevated);
       },
       S::DOWNLOAD_AND_LOAD_HARN, UIAction::kNone, {"setProxyCredentials(proxy user|p&ss<w>rd)"}, {}, {},
       {CB_PktID_ProxyData}, nullptr},
      {"a silent run that is not elevated ends with 24", S::CHECK_FOR_PROXY,
       [](StepHarness& step, auto&) {
         step.Set(Flag::kSilent);
         testing::internal::CaptureStdout();
       },
       S::TERMINATE_BRIX, UIAction::kNone, {"setProxyCredentials(|)"}, {}, {}, {CB_PktID_ProxyData},
       [](StepHarness& step, auto&) {
         EXPECT_EQ(testing::internal::GetCapturedStdout(), "Installation failed with error code: 24\n");
         EXPECT_EQ(step.record().errorCode, 24u);
       }},
  };
  RunRows(rows);
}

TEST_F(WorkflowStepMachineTest, TheProductCheckAndTheCompatibilityCheck) {
  const Collection notInstalled{"brix-appstore-installed-product", "Boot Strap", "detect", "app-store-build", "no"};
  const Collection passed{"brix-compatibility-check-pass", "Boot Strap", "detect", "system",
                          "current-version-compatible"};
  const Collection failed{"brix-compatibility-check-fail", "Boot Strap", "detect", "system", "not-compatible"};
  auto serve = [](std::vector<CatalogueVersion> versions, Executable executable, std::string bundleId = kBundleId) {
    return [=](StepHarness& step, testsupport::Sandbox& sandbox) {
      step.ServeCatalogue(Catalogue(versions, bundleId));
      MakeBundle(sandbox, executable);
    };
  };
  const std::vector<CatalogueVersion> compatible = {{"2.0", {"10.7-"}, ""}};
  const std::vector<StepRow> rows = {
      {"the desktop application has no product check", S::CHECK_PRODUCT_SYSTEM_REQUIREMENTS,
       [](StepHarness& step, auto&) { step.context.application.launchConfig.setValue("sapCode", "KLMC"); },
       S::SHOW_WELCOME_SCREEN, UIAction::kNone, {}, {}, {}, kNoPackets, nullptr},
      {"an installed product is launched", S::CHECK_PRODUCT_SYSTEM_REQUIREMENTS,
       serve(compatible, Executable::kFile), S::LAUNCH_ALREADY_INSTALLED_PRODUCT, UIAction::kAlertShown,
       {"showErrorAlert(ProductAlreadyInstalledBody|1|||ProductAlreadyInstalledHeader||true)"},
       {"brix-appstore-installed-product"},
       {{"brix-appstore-installed-product", "Boot Strap", "detect", "app-store-build", "yes"}}, kRecordSent,
       [](StepHarness& step, testsupport::Sandbox& sandbox) {
         const std::string executable = sandbox.Path("/opt/Photo Suite.app/Contents/MacOS/PhotoSuite");
         EXPECT_EQ(step.workflow->productLaunchPath(), executable);
         EXPECT_TRUE(step.logger.Has(quil::QUIL_LOG_INFO, "Found product launch path : " + executable));
       }},
      {"an application without its executable is not installed", S::CHECK_PRODUCT_SYSTEM_REQUIREMENTS,
       serve(compatible, Executable::kNone), S::SHOW_WELCOME_SCREEN, UIAction::kNone, {},
       {"brix-compatibility-check-pass"}, {notInstalled, passed}, kNoPackets,
       [](StepHarness& step, auto&) { EXPECT_EQ(step.workflow->productLaunchPath(), ""); }},
      {"an executable that is a folder is not installed", S::CHECK_PRODUCT_SYSTEM_REQUIREMENTS,
       serve(compatible, Executable::kFolder), S::SHOW_WELCOME_SCREEN, UIAction::kNone, {},
       {"brix-compatibility-check-pass"}, {notInstalled, passed}, kNoPackets, nullptr},
      {"a catalogue without a bundle id has no product check", S::CHECK_PRODUCT_SYSTEM_REQUIREMENTS,
       serve(compatible, Executable::kFile, ""), S::SHOW_WELCOME_SCREEN, UIAction::kNone, {},
       {"brix-compatibility-check-pass"}, {passed}, kNoPackets, nullptr},
      {"not compatible with the script's alert data", S::CHECK_PRODUCT_SYSTEM_REQUIREMENTS,
       serve({{"2.0", {}, "{checkResult: \"fail\", action: \"block\"}"}}, Executable::kNone), S::CHECK_PRODUCT_SYSTEM_REQUIREMENTS,
       UIAction::kAlertShown, {"showCompatibilityErrorAlert({*"}, {"brix-compatibility-check-fail"},
       {notInstalled, failed}, kRecordSent,
       [](StepHarness& step, auto&) {
         EXPECT_EQ(step.record().errorKey(), "CompatibilityError");
         EXPECT_EQ(step.record().errorCode, 0u);
         EXPECT_EQ(step.record().confirmQuit, 0);
         EXPECT_TRUE(
             step.logger.Has(quil::QUIL_LOG_TRACE, "WorkflowManager::setCurrentUIAction : Current UI action set to : 8"));
       }},
      {"not compatible with the system below the minimum", S::CHECK_PRODUCT_SYSTEM_REQUIREMENTS,
       serve({{"2.0", {"13.0-"}, ""}}, Executable::kNone), S::CHECK_PRODUCT_SYSTEM_REQUIREMENTS,
       UIAction::kAlertShown,
       {"showErrorAlert(InitErrorIncompatibleOSGeneric|0|||||false)",
        "showErrorAlert(InitErrorIncompatibleOS|0||13.0|||false)"},
       {"brix-compatibility-check-fail"}, {notInstalled, failed}, kRecordSent, nullptr},
      {"not compatible between two ranges", S::CHECK_PRODUCT_SYSTEM_REQUIREMENTS,
       serve({{"2.0", {"10.7-11.0", "13.0-"}, ""}}, Executable::kNone), S::CHECK_PRODUCT_SYSTEM_REQUIREMENTS,
       UIAction::kAlertShown, {"showErrorAlert(InitErrorIncompatibleOSGeneric|0|||||false)"},
       {"brix-compatibility-check-fail"}, {notInstalled, failed}, kRecordSent, nullptr},
      {"only an older version is compatible", S::CHECK_PRODUCT_SYSTEM_REQUIREMENTS,
       serve({{"3.0", {"13.0-"}, ""}, {"2.0", {"10.7-"}, ""}}, Executable::kNone),
       S::CHECK_PRODUCT_SYSTEM_REQUIREMENTS, UIAction::kAlertShown,
       {"showErrorAlert(InitErrorIncompatibleInstallOlderVersion|4|||InitErrorIncompatibleInstallOlderVersionTitle||"
        "false)"},
       {"brix-compatibility-check-old-version"},
       {notInstalled,
        {"brix-compatibility-check-old-version", "Boot Strap", "detect", "system", "older-version-compatible"}},
       kRecordSent, [](StepHarness& step, auto&) { EXPECT_EQ(step.record().confirmQuit, 1); }},
      {"the current version is compatible", S::CHECK_PRODUCT_SYSTEM_REQUIREMENTS,
       serve(compatible, Executable::kNone), S::SHOW_WELCOME_SCREEN, UIAction::kNone, {},
       {"brix-compatibility-check-pass"}, {notInstalled, passed}, kNoPackets, nullptr},
  };
  RunRows(rows);
}

TEST_F(WorkflowStepMachineTest, TheSurveyTheNoticeAndTheMainPage) {
  auto noticeAccepted = [](StepHarness& step, auto&) {
    std::string error;
    ASSERT_TRUE(PiiNoticeFile::Write({{"piiNoticeShown", "YES"}}, error)) << error;
    step.context.setText(WorkflowContext::Text::kSignedInAccountId, "account-7");
  };
  const Collection surveyNotFilled{"", "Survey", "check", "survey-filled", "no"};
  const std::vector<StepRow> rows = {
      {"not signed in shows the sign-in page", S::START_SIGNIN_WORKFLOW, nullptr, S::SHOWING_SIGNIN_SCREEN,
       UIAction::kNone, {"showSignInScreen()"}, {}, {}, kNoPackets, nullptr},
      {"the survey switched off is skipped", S::SHOW_SURVEY_SCREEN,
       [](StepHarness& step, auto&) { step.context.application.launchConfig.setValue("showSurvey", "false"); },
       S::SHOW_PII_SCREEN, UIAction::kNone, {}, {"brix-survey-skipped"},
       {{"brix-survey-skipped", "Survey", "check", "survey-filled", "skipped"}}, kNoPackets,
       [](StepHarness& step, auto&) { EXPECT_EQ(step.context.survey.fetches, 0); }},
      {"no survey to show is skipped", S::SHOW_SURVEY_SCREEN,
       [](StepHarness& step, auto&) { step.context.survey.fetchResult = 2; }, S::SHOW_PII_SCREEN, UIAction::kNone,
       {}, {"brix-survey-skipped"}, {{"brix-survey-skipped", "Survey", "check", "survey-filled", "yes"}},
       kNoPackets, [](StepHarness& step, auto&) { EXPECT_EQ(step.context.survey.loadBeacons, 0); }},
      {"a survey is shown with what is filled already", S::SHOW_SURVEY_SCREEN,
       [](StepHarness& step, auto&) { step.context.survey.fetchResult = 1; }, S::SHOWING_SURVEY_SCREEN,
       UIAction::kNone, {"showSurveyScreen(1)"}, {}, {surveyNotFilled}, kNoPackets,
       [](StepHarness& step, auto&) {
         EXPECT_EQ(step.context.survey.fetches, 1);
         EXPECT_EQ(step.context.survey.loadBeacons, 1);
         EXPECT_EQ(step.server.Requests().size(), 0u);  // no "mam_uuid": no audience request
       }},
      {"the answered survey is submitted", S::SURVEY_SCREEN_SHOWN, nullptr, S::SHOW_PII_SCREEN, UIAction::kNone,
       {"showSpinnerScreen()"}, {}, {}, kNoPackets,
       [](StepHarness& step, auto&) {
         EXPECT_EQ(step.record().screen, WorkflowScreen::SPINNER_AFTER_SURVEY_SCREEN);
         EXPECT_GT(step.context.screenShownTime(), 0);
         EXPECT_EQ(step.context.survey.submits, 1);
       }},
      {"with the combined welcome the notice was on the welcome page", S::SHOW_PII_SCREEN,
       [](StepHarness& step, auto&) { step.context.application.options["test"] = "nujm1"; }, S::SHOW_MAIN_SCREEN,
       UIAction::kNone, {}, {}, {}, kNoPackets, nullptr},
      {"the notice switched off is skipped", S::SHOW_PII_SCREEN,
       [](StepHarness& step, auto&) { step.context.application.launchConfig.setValue("showPII", "false"); },
       S::SHOW_MAIN_SCREEN, UIAction::kNone, {}, {"brix-pii-skipped"},
       {{"brix-pii-skipped", "PII", "check", "pii-accepted-on-device", "skipped"}}, kNoPackets, nullptr},
      {"the notice not yet accepted is shown", S::SHOW_PII_SCREEN, nullptr, S::SHOWING_PII_SCREEN, UIAction::kNone,
       {"showPiiScreen()"}, {}, {{"", "PII", "check", "pii-accepted-on-device", "no"}}, kNoPackets, nullptr},
      {"the notice accepted before is not shown again", S::SHOW_PII_SCREEN, noticeAccepted, S::SHOW_MAIN_SCREEN,
       UIAction::kNone, {}, {"brix-pii-already-accepted"},
       {{"brix-pii-already-accepted", "PII", "check", "pii-accepted-on-device", "yes"}}, kNoPackets,
       [](StepHarness& step, auto&) {
         const auto events = step.analytics.Events("qelt");
         ASSERT_EQ(events.size(), 2u);
         EXPECT_EQ(events[1].code, "DATA_COLLECTION_CONSENT_ALREADY_ACCEPTED");
         EXPECT_EQ(events[1].Property("locale"), "en_US");
         EXPECT_EQ(events[1].Property("morvaID"), "account-7");
       }},
      {"the accepted notice is recorded", S::PII_SCREEN_SHOWN, nullptr, S::SHOW_MAIN_SCREEN, UIAction::kNone,
       {"getLocalizedString(StartInstalling)"}, {}, {}, kNoPackets,
       [](StepHarness&, auto&) { EXPECT_TRUE(PiiNoticeFile::IsNoticeShown()); }},
      {"the main page without the elevated process is error 1", S::SHOW_MAIN_SCREEN,
       [](StepHarness& step, auto&) { step.context.peer.up = false; }, S::SHOW_MAIN_SCREEN, UIAction::kAlertShown,
       {"showMainScreen()", "showErrorAlert(InitErrorGeneric|0|P1||||false)"}, {"brix-carousel-load-start"}, {},
       kRecordSent,
       [](StepHarness& step, auto&) {
         EXPECT_EQ(step.record().errorDetail(), "OtherProcessInactive");
         EXPECT_TRUE(step.logger.Has(quil::QUIL_LOG_ERROR, "Error Case: In parent process and otherProcessNotActive"));
         EXPECT_EQ(step.context.peer.initDataSends, 0);
       }},
      {"an elevated process needs no channel for the main page", S::SHOW_MAIN_SCREEN,
       [](StepHarness& step, auto&) {
         step.context.peer.up = false;
         step.Set(Flag::kElevated);
       },
       S::DOWNLOAD_MLM_APPLICATION_XML, UIAction::kNone, {"showMainScreen()"}, {"brix-carousel-load-start"}, {},
       kRecordSent, nullptr},
      {"the test workflow stays on the page with the product at 100", S::SHOW_MAIN_SCREEN,
       [](StepHarness& step, auto&) {
         step.Set(Flag::kTestWorkflow);
         step.Set(Flag::kElevated);
       },
       S::SHOWING_PII_SCREEN, UIAction::kNone, {"showMainScreen()", "updateProductProgress(100)"},
       {"brix-carousel-load-start"}, {}, kNoPackets,
       [](StepHarness& step, auto&) { EXPECT_EQ(step.context.applet.featuresFetches, 0); }},
      {"the desktop application's main page hands over and fetches the product data", S::SHOW_MAIN_SCREEN,
       [](StepHarness& step, auto&) { step.context.application.launchConfig.setValue("sapCode", "KLMC"); },
       S::DOWNLOAD_MLM_APPLICATION_XML, UIAction::kNone, {"showMainScreen()"}, {"brix-carousel-load-start"}, {},
       kRecordSent,
       [](StepHarness& step, auto&) {
         EXPECT_EQ(step.context.applet.featuresFetches, 1);
         EXPECT_EQ(step.context.peer.initDataSends, 1);
         step.workflow.reset();  // joins the product-data thread
         EXPECT_EQ(step.context.applet.productsFetches, 1);
         EXPECT_TRUE(step.logger.Has(quil::QUIL_LOG_INFO, "Getting product data"));
       }},
      {"another product's main page fetches no product data", S::SHOW_MAIN_SCREEN, nullptr,
       S::DOWNLOAD_MLM_APPLICATION_XML, UIAction::kNone, {"showMainScreen()"}, {"brix-carousel-load-start"}, {},
       kRecordSent,
       [](StepHarness& step, auto&) {
         step.workflow.reset();
         EXPECT_EQ(step.context.applet.productsFetches, 0);
         EXPECT_EQ(step.context.applet.featuresFetches, 1);
       }},
      {"nor does a silent run", S::SHOW_MAIN_SCREEN,
       [](StepHarness& step, auto&) {
         step.context.application.launchConfig.setValue("sapCode", "KMSU");
         step.Set(Flag::kSilent);
       },
       S::DOWNLOAD_MLM_APPLICATION_XML, UIAction::kNone, {"showMainScreen()"}, {"brix-carousel-load-start"}, {},
       kRecordSent,
       [](StepHarness& step, auto&) {
         step.workflow.reset();
         EXPECT_EQ(step.context.applet.productsFetches, 0);
       }},
  };
  RunRows(rows);
}

}  // namespace
}  // namespace workflow_test
