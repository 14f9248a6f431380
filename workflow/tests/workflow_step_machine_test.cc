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

#include "foundation/system_level_mutex.h"
#include "platform/fakes/mount_table_fake.h"
#include "platform/fakes/uname_fake.h"
#include "platform/proxy_settings.h"
#include "preferences/brix_qpm_wrapper.h"
#include "testsupport/build_signing.h"
#include "workflow/pii_notice_file.h"
#include "workflow/tests/workflow_step_harness.h"

namespace workflow_test {
namespace {

using Flag = WorkflowContext::Flag;
using S = WorkflowState;
using Endpoint = testsupport::IdentityStandIn::Endpoint;
using Endpoint2 = testsupport::LocalServices::Endpoint;

// The context service's answer holding this context data.
std::string ContextWith(const std::string& contextData) {
  // The text goes into the XML as it stands, without escaping, so the context data must hold no <
  // or &. JSON such as {"phsp":{"skill":"expert"}} fits, since quotes need no escape in element
  // content.
  return "<context-response><context><context-data>" + contextData + "</context-data></context></context-response>";
}

// MakeBundle writes this identifier into Info.plist and the product rows put it in the catalogue.
// The two must agree, or the installed product is not found.
constexpr char kBundleId[] = "com.example.photosuite";
// SignInOnThisMachine writes this id into the identity library's scenario file, and the sign-in
// row expects the same id back from the profile.
constexpr char kSignedInUser[] = "5E0B4D9C0A1B@MorvaID";
// The workflow field of collection events while the option "test" is "nujm1" under en_US. With
// en_GB the same steps report "POMO" and "SSO" instead.
constexpr char kCombined[] = "Elevation+SSO+PII";

// An application bundle under the sandbox's applications folder whose executable is a file, a folder or absent.
enum class Executable { kFile, kFolder, kNone };
// Info.plist is written for every Executable value, so the bundle itself always exists and the
// rows differ only in what stands at the executable's path. The path is returned even for kNone,
// when nothing is there.
std::string MakeBundle(testsupport::Sandbox& sandbox, Executable executable) {
  const std::string bundle = sandbox.Path("/opt/Photo Suite.app");
  testsupport::WriteFile(bundle + "/Contents/Info.plist",
                         "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><string>" +
                             std::string(kBundleId) +
                             "</string><key>CFBundleExecutable</key><string>PhotoSuite</string></dict></plist>");
  // The last part has to equal CFBundleExecutable in the plist above, because the expected launch
  // path is put together from the bundle and that name.
  const std::string path = bundle + "/Contents/MacOS/PhotoSuite";
  // kNone matches neither condition and leaves the path empty.
  if (executable == Executable::kFile) testsupport::WriteFile(path, "#!/bin/sh\n");
  if (executable == Executable::kFolder) std::filesystem::create_directories(path);
  return path;
}

// Page calls as recorded; an expected line ending in "*" matches every call that begins with the rest.
void ExpectCalls(const std::vector<std::string>& actual, const std::vector<std::string>& expected) {
  // The lengths are compared first, so the loop can index both lists with i. It stops at the first
  // difference, because same is part of its condition.
  bool same = actual.size() == expected.size();
  for (size_t i = 0; same && i < actual.size(); ++i) {
    const std::string& want = expected[i];
    // The && binds tighter than the ?:, and the empty() test keeps back() from being called on an
    // empty string. For "showCompatibilityErrorAlert({*" the star is cut off and rfind(..., 0) ==
    // 0 tests that the call begins with "showCompatibilityErrorAlert({". A star stands for the
    // rest of one call, not for further calls.
    same = !want.empty() && want.back() == '*' ? actual[i].rfind(want.substr(0, want.size() - 1), 0) == 0
                                               : actual[i] == want;
  }
  // The comparison ends in one expectation that prints both lists whole, so an extra, absent or
  // reordered call can be seen from a single failure.
  EXPECT_TRUE(same) << "view calls: " << testing::PrintToString(actual)
                    << "\nexpected:   " << testing::PrintToString(expected);
}

// One case of the step machine: a start state with its arrangement, and what a single step must
// leave behind. The rows are filled by position, so a field added or moved here has to be added or
// moved in every row of every table. An empty list means that nothing of that kind may happen.
struct StepRow {
  // Printed with each failure through SCOPED_TRACE. A name that begins with "..." continues the
  // previous row in wording only; it starts from a fresh harness like any other row.
  const char* name;
  WorkflowState state;
  std::function<void(StepHarness&, testsupport::Sandbox&)> arrange;  // flags, record, fake answers; may be empty
  // Equal to the start state when the step is skipped, waits or ends in an error alert, so an
  // unchanged state alone does not tell whether the state was performed. The log checks tell these
  // cases apart.
  WorkflowState next;
  UIAction uiAction;
  std::vector<std::string> view;
  // Holds the eventType of the MLMC_SERVICE events alone. Other events of the same back end are
  // left out and have to be checked in check.
  std::vector<std::string> services;
  // Several collection events have an empty name. In these tables those have no counterpart in
  // services, which is why the two lists often differ in length.
  std::vector<Collection> collections;
  // Compares the packets' ids and order but not their contents.
  std::vector<PeerPacketId> packets;
  // Runs after the comparisons of the fields above, so it may clear the recordings, take another
  // step or destroy the workflow.
  std::function<void(StepHarness&, testsupport::Sandbox&)> check;  // further fields; may be empty
};

// The test's mounts and machine (they must outlive the step).
struct Machine {
  // Both are empty unless a row's arrange fills them. They live in the fixture because arrange
  // returns before the step is taken, and a fake local to the lambda would be gone by then.
  std::optional<platform::FakeMountTable> mounts;
  std::optional<platform::FakeUname> uname;
};

// Runs tables of single steps against one shared sandbox. Members are destroyed in reverse order,
// so the proxy and the machine fakes go before the sandbox; the harnesses are local to RunRows or
// to a test body and are gone before any of them.
class WorkflowStepMachineTest : public ::testing::Test {
 protected:
  // RunRows writes the same release again for each row. The test that builds its harness directly
  // relies on this one.
  WorkflowStepMachineTest() { SetOsRelease(sandbox_, "12"); }

  // For each row: clean the sandbox, build a new harness, set the state, arrange, clear the
  // recordings, take one step, compare, then run the row's own check. The comparisons are
  // expectations, not assertions, so one failing row does not keep the later rows from running.
  void RunRows(const std::vector<StepRow>& rows) {
    for (const StepRow& row : rows) {
      SCOPED_TRACE(row.name);
      // The rows share one sandbox, so bundles, the identity library, the notice and stored
      // credentials of earlier rows are deleted first. For example, the silent row that ends with
      // 24 expects setProxyCredentials(|), with both parts empty, although rows before it stored
      // "proxy user". remove_all accepts a path that does not exist.
      std::filesystem::remove_all(sandbox_.Path("/opt"));
      std::filesystem::remove_all(sandbox_.Path("/var/lib/Morva"));
      std::filesystem::remove_all(sandbox_.home() + "/.local/share/Morva");
      // Some rows overwrite the file with another version or with no VERSION_ID at all. The
      // catalogue ranges in the product rows are chosen around 12, so each row has to begin with
      // it.
      SetOsRelease(sandbox_, "12");
      // Done before the harness is built, so that neither its construction nor the step sees the
      // mounts or the kernel of the previous row.
      machine_.mounts.reset();
      machine_.uname.reset();
      // A new harness for each row gives an unused record, empty recordings and a new manager. Its
      // constructor also calls Forget for the test's lock keys, so locks of the previous row do
      // not count. It is destroyed at the end of the loop's body, before the next row's clean-up.
      StepHarness step(sandbox_);
      // Set before arrange, so that an arrangement can replace it, as the row does in which a
      // record arrives from the other process.
      step.record().state = row.state;
      // The test for an empty function is needed: calling an empty std::function throws. An ASSERT
      // that fails inside arrange leaves the lambda only; the step and the comparisons still run,
      // and the test is marked as failed.
      if (row.arrange) row.arrange(step, sandbox_);
      // Drops what the arrangement itself caused. The quit row, for instance, takes two steps in
      // arrange, and the first already shows an alert. The logger and the servers' request lists
      // are not cleared, so checks on those also see what arrange did.
      step.context.view.Clear();
      step.context.peer.Clear();
      step.analytics.Clear();

      // Exactly one step is judged by the fields of the row. Steps needed before it belong in
      // arrange, later ones in check.
      step.Step();

      EXPECT_EQ(step.record().state, row.next);
      EXPECT_EQ(step.record().uiAction, row.uiAction);
      ExpectCalls(step.context.view.Calls(), row.view);
      EXPECT_EQ(step.ServiceEvents(), row.services);
      EXPECT_EQ(step.Collections(), row.collections);
      EXPECT_EQ(step.PacketIds(), row.packets);
      // Last on purpose: a check may call Clear or Step or reset the workflow, which would change
      // or destroy what the lines above read.
      if (row.check) row.check(step, sandbox_);
    }
  }

  testsupport::ScopedBuildSigningTrust trust_;  // the identity library stand-in is signed by the build
  testsupport::Sandbox sandbox_;
  // Filled by arrange through the captured this, and emptied by RunRows before the next harness is
  // built.
  Machine machine_;
  testsupport::HttpTestServer proxy_;  // a proxy that keeps asking for credentials, when a row uses it
};

const std::vector<PeerPacketId> kNoPackets;
// Exactly one record packet. A step that sent the record twice, or another packet beside it, would
// fail the comparison.
const std::vector<PeerPacketId> kRecordSent = {CB_PktID_WorkflowState};

// The rows show two decisions. A child that is elevated leaves user states alone, a process that
// is not elevated leaves elevated ones alone, and an elevated process that is not the child
// performs both kinds. A pending action runs before the state, but a state left to the other
// process leaves the action pending too.
TEST_F(WorkflowStepMachineTest, EachProcessPerformsOnlyItsOwnStatesAndThePendingActionComesFirst) {
  const std::vector<StepRow> rows = {
      {"the elevated child skips a user state and leaves the action pending", S::ACQUIRE_LOCKS,
       [](StepHarness& step, auto&) {
         // It takes both settings to make the elevated child. With kElevated alone the process
         // performs this same ACQUIRE_LOCKS, as a later row shows.
         step.context.application.childProcess = true;
         step.Set(Flag::kElevated);
         step.record().uiAction = UIAction::kCancel;
       },
       S::ACQUIRE_LOCKS, UIAction::kCancel, {}, {}, {}, kNoPackets,
       [](StepHarness& step, auto&) { EXPECT_EQ(step.record().screen, WorkflowScreen::NO_SCREEN); }},
      {"the elevated child skips a user state it received from the other process", S::SHOW_MAIN_SCREEN,
       [](StepHarness& step, auto&) {
         // The row's own state is replaced during arrange: SHOW_MAIN_SCREEN is set first, then the
         // received record brings CHECK_FOR_PROXY. The expected next state is therefore the
         // received one, unchanged by the step.
         step.context.application.childProcess = true;
         step.Set(Flag::kElevated);
         WorkflowSharedState received;
         received.state = S::CHECK_FOR_PROXY;
         ASSERT_TRUE(step.workflow->onPeerWorkflowState(SharedStatePayload(received)));
       },
       S::CHECK_FOR_PROXY, UIAction::kNone, {}, {}, {}, kNoPackets,
       [](StepHarness& step, auto&) {
         // An unchanged state could also come from a state that ran and stayed. The absence of
         // this log line shows that the state was not entered.
         EXPECT_EQ(step.logger.CountStartingWith(quil::QUIL_LOG_INFO, "Performing operations"), 0);
       }},
      {"a process that is not elevated skips an elevated state", S::DOWNLOAD_AND_LOAD_HARN,
       [](StepHarness& step, auto&) { step.record().uiAction = UIAction::kCancel; },
       S::DOWNLOAD_AND_LOAD_HARN, UIAction::kCancel, {}, {}, {}, kNoPackets, nullptr},
      // The elevated copy died after the hand-over: the user's process shows it and takes the answers itself.
      {"the user's process finds the elevated copy gone in its state and shows the error", S::INSTALLING_MLM,
       [](StepHarness& step, auto&) {
         // INSTALLING_MLM is not a state of the user's process, which would normally leave it
         // alone. With the channel down and the other process ended, nobody else could show the
         // error, so this process does.
         step.context.peer.up = false;
         step.context.peer.ended = true;
       },
       S::INSTALLING_MLM, UIAction::kAlertShown, {"showErrorAlert(InitErrorGeneric|0|P1||||false)"}, {}, {},
       kRecordSent,
       [](StepHarness& step, auto&) {
         EXPECT_TRUE(step.logger.Has(quil::QUIL_LOG_ERROR, "Error Case: In parent process and otherProcessNotActive"));
         // The alert carries the general key InitErrorGeneric; the reason is kept in the record's
         // detail.
         EXPECT_EQ(step.record().errorDetail(), "OtherProcessInactive");
         // Shown once: the next step keeps the alert.
         step.context.view.Clear();
         // The action is still kAlertShown, which blocks the state, so a second step must not show
         // the alert again.
         step.Step();
         EXPECT_TRUE(step.context.view.Calls().empty());
       }},
      {"... and the user's quit there ends the run in the user's process, releasing the locks", S::INSTALLING_MLM,
       [](StepHarness& step, auto&) {
         // The row begins at INSTALLING_MLM and so does not pass through ACQUIRE_LOCKS. Without
         // this call no lock would be held, and the check at the end that the bootstrapper lock is
         // free would prove nothing.
         ASSERT_TRUE(step.workflow->acquireLocks());  // the user's process holds them since its first state
         step.context.peer.up = false;
         step.context.peer.ended = true;
         // The quit takes four steps. This one shows the error; the next turns kCancel into
         // kQuitConfirmed; the step in RunRows carries that out and moves to TERMINATE_BRIX; the
         // one in check performs TERMINATE_BRIX.
         step.Step();  // the error
         step.record().uiAction = UIAction::kCancel;
         step.Step();  // a final error quits without asking
         // In a state without a final error kCancel leads to showQuitConfirmation() and waits for
         // the answer. Here it becomes the confirmed quit directly.
         ASSERT_EQ(step.record().uiAction, UIAction::kQuitConfirmed);
       },
       S::TERMINATE_BRIX, UIAction::kNone, {"showQuittingScreen()", "updateCancelButtonState(false)"},
       {"brix-quit-clicked"}, {{"brix-quit-clicked", "Boot Strap", "click", "quit", ""}}, kRecordSent,
       [](StepHarness& step, auto&) {
         EXPECT_EQ(step.record().errorCode, 215u);
         // Performs TERMINATE_BRIX, which the judged step only set as the next state. The quit
         // flag and the lock are therefore checked after it.
         step.Step();
         EXPECT_TRUE(step.context.quitFlag());
         EXPECT_TRUE(step.logger.Has(quil::QUIL_LOG_INFO, "Performing operations for state: TERMINATE_BRIX"));
         // The harness still holds the manager at this point, so the lock must have been released
         // by the state and not by the manager's destructor.
         EXPECT_FALSE(QUILUtils::SystemLevelMutex::IsLocked(TestLockKeys().bootstrapper)) << "the next run gets 81";
       }},
      {"an elevated process that is not the child performs an elevated state", S::DOWNLOAD_AND_LOAD_HARN,
       [](StepHarness& step, auto&) { step.Set(Flag::kElevated); },
       // No product installer library on this machine and none downloaded: its copy fails.
       S::DOWNLOAD_AND_LOAD_HARN, UIAction::kAlertShown, {"showErrorAlert(MLMInstallFileCopyErrorInstall|0|P43||||false)"},
       {}, {}, {CB_PktID_WorkflowState},
       [](StepHarness& step, auto&) {
         // The state fails and stays where it was, so its start and next states are equal. The log
         // line shows that it was performed and not skipped.
         EXPECT_TRUE(step.logger.Has(quil::QUIL_LOG_INFO, "Performing operations for state: DOWNLOAD_AND_LOAD_HARN"));
       }},
      {"... and a user state", S::ACQUIRE_LOCKS, [](StepHarness& step, auto&) { step.Set(Flag::kElevated); },
       S::CHECK_GENERAL_SYSTEM_REQUIREMENTS, UIAction::kNone, {}, {}, {}, kNoPackets, nullptr},
      {"a user state received while the child runs its action is left to the user's process",
       S::DOWNLOAD_AND_LOAD_HARN,
       [](StepHarness& step, auto&) {
         // The step starts in an elevated state, which is the child's own. Its pending action
         // sends the credentials, and during that send the received record changes the state to
         // ACQUIRE_LOCKS, a user state. The manager has to decide whose state it is after the
         // action; deciding before it would make the child perform ACQUIRE_LOCKS.
         step.context.application.childProcess = true;
         step.Set(Flag::kElevated);
         step.record().uiAction = UIAction::kProxyCredentialsEntered;
         // The other process's record arrives while the action sends the credentials.
         step.context.peer.onSend = [&step] {
           // Called from within the step, while the proxy packet is being sent. The harness
           // captured by reference outlives the callback's use.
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
         // The cancel does not end anything yet: the state stays, and the record holds the open
         // question until the user answers.
         EXPECT_EQ(step.record().installControl, InstallControl::kAwaitingDecision);
       }},
      {"a waiting state without an action does nothing", S::SHOWING_PII_SCREEN, nullptr, S::SHOWING_PII_SCREEN,
       UIAction::kNone, {}, {}, {}, kNoPackets,
       [](StepHarness& step, auto&) {
         // A waiting state without an action does not even write the log line, unlike the unnamed
         // codes further down, which are logged and then change nothing.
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

// Follows the states from the locks to the proxy check. Each refusal keeps the state, shows an
// alert and sends the record once; each pass moves on without a page call, except where the proxy
// check hands its credentials to the view.
TEST_F(WorkflowStepMachineTest, TheChecksBeforeTheFirstPage) {
  // Stores credentials through the same wrapper class that the last sign-in rows read with. It has
  // to run after the harness is built, because the harness sets up the key material and the
  // machine's identity for the store. The password holds &, < and > to show that such characters
  // come back unchanged.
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
         // The spinner is noted in the record only; the row expects no page call for it.
         EXPECT_EQ(step.record().screen, WorkflowScreen::SPINNER_BEFORE_WELCOME_SCREEN);
         EXPECT_GT(step.context.screenShownTime(), 0);
         EXPECT_TRUE(step.logger.Has(quil::QUIL_LOG_INFO, "Performing operations for state: ACQUIRE_LOCKS"));
       }},
      // The elevated copy did not start at initialisation and the window opened only to say why: nothing else runs.
      {"nobody could be asked for the elevation: error 1 says what to install", S::ACQUIRE_LOCKS,
       [](StepHarness& step, auto&) { step.context.peer.unavailable = true; }, S::ACQUIRE_LOCKS,
       UIAction::kAlertShown, {"showErrorAlert(InitErrorElevationUnavailable|0|P1||||false)"}, {}, {}, kRecordSent,
       [](StepHarness& step, auto&) { EXPECT_EQ(step.record().errorDetail(), "OtherProcessInactive"); }},
      {"polkit refused the elevation: installing needs an administrator (24)", S::ACQUIRE_LOCKS,
       [](StepHarness& step, auto&) { step.context.peer.denied = true; }, S::ACQUIRE_LOCKS, UIAction::kAlertShown,
       {"showErrorAlert(MLMInstallAdminError|0|P24||||false)"}, {}, {}, kRecordSent, nullptr},
      {"... which the elevated copy, where the flags cannot be, never shows", S::ACQUIRE_LOCKS,
       [](StepHarness& step, auto&) {
         // The same denied flag that stops the user's process with 24 has no effect once kElevated
         // is set: the locks are taken and the next state follows.
         step.Set(Flag::kElevated);
         step.context.peer.denied = true;
       },
       S::CHECK_GENERAL_SYSTEM_REQUIREMENTS, UIAction::kNone, {}, {}, {}, kNoPackets, nullptr},
      {"Debian 12 on ext4 meets the requirements", S::CHECK_GENERAL_SYSTEM_REQUIREMENTS, nullptr,
       S::CHECK_FOR_PROXY, UIAction::kNone, {}, {}, {}, kNoPackets, nullptr},
      // The minimum is the kernel the installer needs; a distribution's version means something else on each.
      {"kernel 5.3.0 is the oldest that passes", S::CHECK_GENERAL_SYSTEM_REQUIREMENTS,
       [this](StepHarness&, auto&) { machine_.uname.emplace(platform::UnameInfo{"x86_64", "5.3.0-1-amd64"}); },
       S::CHECK_FOR_PROXY, UIAction::kNone, {}, {}, {}, kNoPackets, nullptr},
      {"kernel 5.2.21 is refused with 21", S::CHECK_GENERAL_SYSTEM_REQUIREMENTS,
       [this](StepHarness&, auto&) { machine_.uname.emplace(platform::UnameInfo{"x86_64", "5.2.21"}); },
       S::CHECK_GENERAL_SYSTEM_REQUIREMENTS, UIAction::kAlertShown,
       {"showErrorAlert(InitErrorIncompatibleOSGeneric|0|||||false)"}, {}, {}, kRecordSent,
       [](StepHarness& step, auto&) {
         // The alert for 21 has an empty code field, while those for 22, 24 and 25 carry P22, P24
         // and P25. The log line confirms the reason.
         EXPECT_TRUE(step.logger.Has(quil::QUIL_LOG_WARN, "Current OS is not supported."));
       }},
      {"Rocky Linux 9.4 on a current kernel passes", S::CHECK_GENERAL_SYSTEM_REQUIREMENTS,
       [this](StepHarness&, testsupport::Sandbox& sandbox) {
         // A VERSION_ID of 9.4 is lower than Debian's 12 and still passes, because the kernel 5.14
         // is what is compared with the minimum of 5.3.
         SetOsRelease(sandbox, "9.4");
         machine_.uname.emplace(platform::UnameInfo{"x86_64", "5.14.0-427.13.1.el9_4.x86_64"});
       },
       S::CHECK_FOR_PROXY, UIAction::kNone, {}, {}, {}, kNoPackets, nullptr},
      {"Debian 10 on its backported kernel passes", S::CHECK_GENERAL_SYSTEM_REQUIREMENTS,
       [this](StepHarness&, testsupport::Sandbox& sandbox) {
         // The kernel's parts have to be compared as numbers: 5.10 is newer than 5.3 because 10 is
         // greater than 3, while a comparison as text would put "5.10" first and refuse it.
         SetOsRelease(sandbox, "10");
         machine_.uname.emplace(platform::UnameInfo{"x86_64", "5.10.0-0.deb10.16-amd64"});
       },
       S::CHECK_FOR_PROXY, UIAction::kNone, {}, {}, {}, kNoPackets, nullptr},
      {"a system without VERSION_ID passes on a current kernel", S::CHECK_GENERAL_SYSTEM_REQUIREMENTS,
       [this](StepHarness&, testsupport::Sandbox& sandbox) {
         // Replaces the release file written by RunRows, so that VERSION_ID is really absent and
         // not left at 12.
         testsupport::WriteFile(sandbox.Path("/etc/os-release"), "NAME=\"Arch Linux\"\nBUILD_ID=rolling\n");
         machine_.uname.emplace(platform::UnameInfo{"x86_64", "6.9.7-arch1-1"});
       },
       S::CHECK_FOR_PROXY, UIAction::kNone, {}, {}, {}, kNoPackets, nullptr},
      {"a kernel release that cannot be read is refused with 21", S::CHECK_GENERAL_SYSTEM_REQUIREMENTS,
       [this](StepHarness&, auto&) { machine_.uname.emplace(platform::UnameInfo{"x86_64", "unknown"}); },
       S::CHECK_GENERAL_SYSTEM_REQUIREMENTS, UIAction::kAlertShown,
       {"showErrorAlert(InitErrorIncompatibleOSGeneric|0|||||false)"}, {}, {}, kRecordSent, nullptr},
      {"a case-insensitive start-up volume is refused with 22", S::CHECK_GENERAL_SYSTEM_REQUIREMENTS,
       [this](StepHarness&, testsupport::Sandbox& sandbox) {
         // vfat does not tell upper from lower case in names. The file system is given for the
         // sandbox's root, which is the start-up volume here.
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
         // The user folder lies below the root but has a mount of its own. The root on ext4
         // passes, so the refusal can only come from the exfat mount, which shows that the folder
         // is looked up separately.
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
         // Both volumes would be refused, and the alert is the same for either. Which one was
         // found first can be seen only in the log.
         machine_.mounts.emplace();
         machine_.mounts->Add(sandbox.root(), "vfat");
         machine_.mounts->Add(sandbox.home() + "/.local/share", "ntfs");
       },
       S::CHECK_GENERAL_SYSTEM_REQUIREMENTS, UIAction::kAlertShown,
       {"showErrorAlert(InitErrorCaseSensitiveVolume|0|P22||||false)"}, {}, {}, kRecordSent,
       [](StepHarness& step, auto&) {
         EXPECT_TRUE(step.logger.Has(quil::QUIL_LOG_ERROR, "Drive is Case sensitive. Cannot Install."));
         // Shows that the check ends at the start-up volume and does not go on to the user folder.
         EXPECT_FALSE(step.logger.Has(quil::QUIL_LOG_ERROR, "User folder is Case sensitive. Cannot Install."));
       }},
      {"an ESD installer on Arm without an Arm build is refused with 25", S::CHECK_GENERAL_SYSTEM_REQUIREMENTS,
       [this](StepHarness& step, testsupport::Sandbox& sandbox) {
         // Three things have to come together for 25: an Arm machine, the ESD mode, and an
         // application description whose platform is not an Arm one. The next row changes the
         // platform to macarm64 and passes.
         machine_.uname.emplace(platform::UnameInfo{"aarch64", "6.1.0"});
         step.context.mode = InstallMode::kEsd;
         // The product's name is set because the alert shows it in its fourth field.
         step.context.application.launchConfig.setValue("productName", "Photo Suite");
         testsupport::WriteFile(sandbox.Join("ApplicationInfo.xml"),
                                "<application><version>6.2</version><platform>osx10-64</platform></application>");
         // The row starts after initialisation, so the description has to be loaded by hand before
         // the step reads its platform.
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
         // The step passes the credentials on by four ways: the application's context, the view,
         // both analytics back ends and a packet to the other process. The first and the back ends
         // are checked here, the view and the packet by the row's fields.
         EXPECT_EQ(step.context.application.proxyUserName, "proxy user");
         EXPECT_EQ(step.context.application.proxyPassword, "p&ss<w>rd");
         using Credentials = std::vector<std::pair<std::string, std::string>>;
         // Compares the whole list of calls, so credentials set twice would fail as well.
         EXPECT_EQ(step.analytics.Calls("qelt").proxyCredentials, (Credentials{{"proxy user", "p&ss<w>rd"}}));
         EXPECT_EQ(step.analytics.Calls("ravix").proxyCredentials, (Credentials{{"proxy user", "p&ss<w>rd"}}));
         // Goes through every recorded line, whatever its level, including those written during
         // arrange. The first part of the password is enough to find it.
         for (const auto& line : step.logger.entries()) EXPECT_EQ(line.text.find("p&ss"), std::string::npos);
       }},
      {"a silent elevated run goes to the product installer library", S::CHECK_FOR_PROXY,
       [stored](StepHarness& step, testsupport::Sandbox& sandbox) {
         // The stored credentials must still be handed on before the silent run branches off,
         // which is why this row expects the view call and the proxy packet too.
         stored(step, sandbox);
         step.Set(Flag::kSilent);
         step.Set(Flag::kElevated);
       },
       S::DOWNLOAD_AND_LOAD_HARN, UIAction::kNone, {"setProxyCredentials(proxy user|p&ss<w>rd)"}, {}, {},
       {CB_PktID_ProxyData}, nullptr},
      {"a silent run that is not elevated ends with 24", S::CHECK_FOR_PROXY,
       [](StepHarness& step, auto&) {
         step.Set(Flag::kSilent);
         // Begins a capture that check ends with GetCapturedStdout. The two have to stay paired,
         // because googletest permits one capture of standard output at a time.
         testing::internal::CaptureStdout();
       },
       S::TERMINATE_BRIX, UIAction::kNone, {"setProxyCredentials(|)"}, {}, {}, {CB_PktID_ProxyData},
       [](StepHarness& step, auto&) {
         EXPECT_EQ(testing::internal::GetCapturedStdout(), "Installation failed with error code: 24\n");
         // The error is in the record as well as on standard output, although the run shows no
         // alert.
         EXPECT_EQ(step.record().errorCode, 24u);
       }},
  };
  RunRows(rows);
}

// The step first looks for the installed product and then checks compatibility. An installed
// product ends it before the compatibility check, so that row has no compatibility event. The
// sandbox's system is version 12, and the ranges are chosen around that number.
TEST_F(WorkflowStepMachineTest, TheProductCheckAndTheCompatibilityCheck) {
  // Sent as a collection event only: rows that expect it have no service event for it, whereas the
  // answer "yes" for an installed product is sent to both.
  const Collection notInstalled{"brix-appstore-installed-product", "Boot Strap", "detect", "app-store-build", "no"};
  const Collection passed{"brix-compatibility-check-pass", "Boot Strap", "detect", "system",
                          "current-version-compatible"};
  const Collection failed{"brix-compatibility-check-fail", "Boot Strap", "detect", "system", "not-compatible"};
  // Builds the arrange function of a row. The captures are copies because the parameters are gone
  // once serve returns, while the row calls the function much later.
  auto serve = [](std::vector<CatalogueVersion> versions, Executable executable, std::string bundleId = kBundleId) {
    return [=](StepHarness& step, testsupport::Sandbox& sandbox) {
      // Fetches the catalogue at once. The rows start after the network check, the state that
      // would otherwise have begun the fetch.
      step.ServeCatalogue(Catalogue(versions, bundleId));
      MakeBundle(sandbox, executable);
    };
  };
  // An open range: 12 is at or above 10.7, so it passes. "13.0-" refuses 12 and can name 13.0 as
  // the minimum, while "10.7-11.0" with "13.0-" leaves 12 in the gap, and the alert is then the
  // general one without a version.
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
         // The path contains a space and is expected unquoted, both in the manager and in the log
         // line.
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
         // The script's refusal has a key but the error code 0, and confirmQuit is 0. When an
         // older version would fit, confirmQuit is 1.
         EXPECT_EQ(step.record().errorKey(), "CompatibilityError");
         EXPECT_EQ(step.record().errorCode, 0u);
         EXPECT_EQ(step.record().confirmQuit, 0);
         // The log prints the action as a number, and the row ends with kAlertShown. Inserting a
         // value before it in the enumeration would change this line.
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

// Covers the states from the sign-in page to the main page. Survey and notice each have a way past
// them (switched off, or already answered) that is reported with its own event, and the main page
// then depends on whether the other process can be reached.
TEST_F(WorkflowStepMachineTest, TheSurveyTheNoticeAndTheMainPage) {
  // Puts the notice file in place as a former acceptance would have left it. The account id is set
  // too, since the consent event reports it as morvaID.
  auto noticeAccepted = [](StepHarness& step, auto&) {
    std::string error;
    ASSERT_TRUE(PiiNoticeFile::Write({{"piiNoticeShown", "YES"}}, error)) << error;
    step.context.setText(WorkflowContext::Text::kSignedInAccountId, "account-7");
  };
  // The name is empty and the rows that expect it list no service event.
  const Collection surveyNotFilled{"", "Survey", "check", "survey-filled", "no"};
  const std::vector<StepRow> rows = {
      {"not signed in shows the sign-in page", S::START_SIGNIN_WORKFLOW, nullptr, S::SHOWING_SIGNIN_SCREEN,
       UIAction::kNone, {"showSignInScreen()"}, {}, {}, kNoPackets, nullptr},
      {"the survey switched off is skipped", S::SHOW_SURVEY_SCREEN,
       [](StepHarness& step, auto&) { step.context.application.launchConfig.setValue("showSurvey", "false"); },
       S::SHOW_PII_SCREEN, UIAction::kNone, {}, {"brix-survey-skipped"},
       {{"brix-survey-skipped", "Survey", "check", "survey-filled", "skipped"}}, kNoPackets,
       [](StepHarness& step, auto&) { EXPECT_EQ(step.LocalRequests(), std::vector<std::string>{}); }},
      {"a user whose skill is known is not asked", S::SHOW_SURVEY_SCREEN,
       [](StepHarness& step, auto&) {
         // SetFault is used here to choose the answer, not to break it: only the body is replaced.
         // The key "phsp" stands for the product whose code is "PHSP". A known skill ends the step
         // after this one request.
         step.localServices.SetFault(Endpoint2::kContext, {.body = ContextWith("{\"phsp\":{\"skill\":\"expert\"}}")});
       },
       S::SHOW_PII_SCREEN, UIAction::kNone, {}, {"brix-survey-skipped"},
       {{"brix-survey-skipped", "Survey", "check", "survey-filled", "yes"}}, kNoPackets,
       [](StepHarness& step, auto&) { EXPECT_EQ(step.LocalRequests(), std::vector<std::string>{"GET context"}); }},
      {"a survey is shown after the audience match, with what is known already", S::SHOW_SURVEY_SCREEN,
       [](StepHarness& step, auto&) {
         // The audience match needs both ids. They appear in the expected path as d_uuid=M-7 and
         // dpuuid=A-1; the row before sets neither and sees no match request.
         step.context.application.launchConfig.setValue("mam_uuid", "M-7");
         step.context.setText(WorkflowContext::Text::kAudienceUserId, "A-1");
       },
       S::SHOWING_SURVEY_SCREEN, UIAction::kNone, {"showSurveyScreen(1)"}, {}, {surveyNotFilled}, kNoPackets,
       [](StepHarness& step, auto&) {
         // The order counts: the match is sent before the context is read, and the beacon follows
         // last.
         EXPECT_EQ(step.LocalRequests(), (std::vector<std::string>{"GET audience match", "GET context", "GET beacon"}));
         EXPECT_EQ(step.localServices.AudienceMatchPaths(),
                   std::vector<std::string>{"/ibs:dpid=813&dpuuid=A-1&d_uuid=M-7"});
       }},
      {"a survey is shown when the context service fails", S::SHOW_SURVEY_SCREEN,
       [](StepHarness& step, auto&) { step.localServices.SetFault(Endpoint2::kContext, {.status = 500}); },
       S::SHOWING_SURVEY_SCREEN, UIAction::kNone, {"showSurveyScreen(0)"}, {}, {surveyNotFilled}, kNoPackets,
       nullptr},
      {"the answered survey is submitted", S::SURVEY_SCREEN_SHOWN, nullptr, S::SHOW_PII_SCREEN, UIAction::kNone,
       {"showSpinnerScreen()"}, {}, {}, kNoPackets,
       [](StepHarness& step, auto&) {
         EXPECT_EQ(step.record().screen, WorkflowScreen::SPINNER_AFTER_SURVEY_SCREEN);
         EXPECT_GT(step.context.screenShownTime(), 0);
         // Submitting reads the audience data first, then posts the context, then sends the
         // beacon. The spinner covers the time that these requests take.
         EXPECT_EQ(step.LocalRequests(), (std::vector<std::string>{"GET audience data", "POST context", "GET beacon"}));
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
         // An assertion, because the lines below index the second event. The first is the service
         // event already compared through the row's services; the second has another code and does
         // not appear there.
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
         // The page is shown first and the error comes on top of it, so the view has two calls and
         // the state stays.
         EXPECT_EQ(step.record().errorDetail(), "OtherProcessInactive");
         EXPECT_TRUE(step.logger.Has(quil::QUIL_LOG_ERROR, "Error Case: In parent process and otherProcessNotActive"));
         // Nothing is handed over when the channel is down.
         EXPECT_EQ(step.context.peer.initDataSends, 0);
       }},
      {"an elevated process needs no channel for the main page", S::SHOW_MAIN_SCREEN,
       [](StepHarness& step, auto&) {
         // The same channel as in the row before, but an elevated process needs no other one and
         // goes on to the download.
         step.context.peer.up = false;
         step.Set(Flag::kElevated);
       },
       S::DOWNLOAD_MLM_APPLICATION_XML, UIAction::kNone, {"showMainScreen()"}, {"brix-carousel-load-start"}, {},
       kRecordSent, nullptr},
      {"the test workflow stays on the page with the product at 100", S::SHOW_MAIN_SCREEN,
       [](StepHarness& step, auto&) {
         step.Set(Flag::kTestWorkflow);
         // Without this flag the row would depend on the other process. The test workflow then
         // stops at a waiting state and fetches nothing.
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
         // Read before the workflow is destroyed; both are finished within the step itself, unlike
         // the product data.
         EXPECT_EQ(step.context.applet.featuresFetches, 1);
         EXPECT_EQ(step.context.peer.initDataSends, 1);
         // The product data is fetched on a thread of the manager. Its count and log line are
         // certain only after the join, so they are read below this line. The harness's destructor
         // may reset the empty pointer again, but record() must not be called any more.
         step.workflow.reset();  // joins the product-data thread
         EXPECT_EQ(step.context.applet.productsFetches, 1);
         EXPECT_TRUE(step.logger.Has(quil::QUIL_LOG_INFO, "Getting product data"));
       }},
      {"another product's main page fetches no product data", S::SHOW_MAIN_SCREEN, nullptr,
       S::DOWNLOAD_MLM_APPLICATION_XML, UIAction::kNone, {"showMainScreen()"}, {"brix-carousel-load-start"}, {},
       kRecordSent,
       [](StepHarness& step, auto&) {
         // Joined here as well, so that the count of zero is final and does not merely come before
         // a late fetch.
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
         // As in the rows above, the count is read after the manager's threads have ended.
         step.workflow.reset();
         EXPECT_EQ(step.context.applet.productsFetches, 0);
       }},
  };
  RunRows(rows);
}

// Covers the network check, the choice between showing and skipping the welcome page, and the end
// of the sign-in. The welcome page is shown if at least one of its three parts is needed:
// elevation, web single sign-on or the notice, in the order of showWelcomeScreen's arguments.
TEST_F(WorkflowStepMachineTest, TheNetworkCheckTheWelcomeAndTheSignIn) {
  // The sign-in row places a library signed by the build. Without the trust set up, it would fail
  // for a reason that has nothing to do with the step.
  ASSERT_TRUE(trust_.ok());
  ASSERT_TRUE(proxy_.Start());
  // The proxy runs for the whole table, but only the row that sets the proxy settings reaches it.
  proxy_.RequireProxyAuth("carol", "proxy-pass-7f3", /*keepRefusing=*/true);
  // Called from within other arrangements, so it takes the harness alone. The option has this
  // effect under en_US, as the en_GB row shows.
  auto combined = [](StepHarness& step) { step.context.application.options["test"] = "nujm1"; };
  auto noticeAccepted = [](StepHarness&) {
    std::string error;
    ASSERT_TRUE(PiiNoticeFile::Write({{"piiNoticeShown", "YES"}}, error)) << error;
  };
  // The order of the checks when nobody is signed in: this machine, then the web, then the
  // decision to skip. Only the last has a name, and it is the one service event that these rows
  // expect.
  const std::vector<Collection> notSignedInNoWebSSO = {
      {"", "POMO", "check", "signed-on-device", "no"},
      {"", "POMO", "check", "signed-on-web", "no"},
      {"brix-welcome-skipped", "SSO", "check", "sso-experience", "no"},
  };
  const std::vector<StepRow> rows = {
      {"the network answers and the catalogue fetch starts", S::CHECK_FOR_NETWORK,
       [](StepHarness& step, auto&) { step.SetCatalogue(Catalogue({{"2.0", {"10.7-"}, ""}})); },
       S::CHECK_PRODUCT_SYSTEM_REQUIREMENTS, UIAction::kNone, {"showSpinnerScreen()"}, {}, {}, kNoPackets,
       [](StepHarness& step, auto&) {
         EXPECT_EQ(step.context.products.getVersions(), std::vector<std::string>{"2.0"});
         // The one request is the network check itself. The catalogue comes from the harness's own
         // server and is counted by CatalogueRequests instead.
         EXPECT_EQ(step.localServices.Requests().size(), 1u);
       }},
      {"the desktop application fetches no catalogue", S::CHECK_FOR_NETWORK,
       [](StepHarness& step, auto&) { step.context.application.launchConfig.setValue("sapCode", "KLMC"); },
       S::CHECK_PRODUCT_SYSTEM_REQUIREMENTS, UIAction::kNone, {"showSpinnerScreen()"}, {}, {}, kNoPackets,
       [](StepHarness& step, auto&) { EXPECT_EQ(step.CatalogueRequests(), 0u); }},
      {"no network is 206 with retry", S::CHECK_FOR_NETWORK,
       [](StepHarness& step, auto&) {
         // The server does answer, but its body cannot be unpacked, and the check treats that as
         // no network.
         step.localServices.identity().SetFault(Endpoint::kProviders, {.corruptGzip = true});
       },
       S::CHECK_FOR_NETWORK, UIAction::kAlertShown,
       {"showSpinnerScreen()", "showErrorAlert(MLMInstallNetworkUnavailable|2|P206||||false)"}, {}, {}, kRecordSent,
       nullptr},
      {"a proxy that wants credentials asks the user for them", S::CHECK_FOR_NETWORK,
       [this](StepHarness& step, auto&) {
         // The password is wrong, so the proxy refuses the request. The step then asks the user
         // instead of reporting 206.
         step.context.setProxyCredentials("carol", "wrong");
         step.proxies.Set(platform::ProxyDictionary{{platform::kProxyHTTPEnable, "1"},
                                                    {platform::kProxyHTTPProxy, "127.0.0.1"},
                                                    {platform::kProxyHTTPPort, std::to_string(proxy_.port())}});
       },
       S::CHECK_FOR_NETWORK, UIAction::kAlertShown, {"showSpinnerScreen()", "showProxyAlert()"}, {}, {}, kNoPackets,
       [](StepHarness& step, auto&) {
         EXPECT_EQ(step.context.profile.getProxyUser(), "carol");  // the context's credentials were tried
         // Asking for credentials is not a request to quit, so no decision is open. Unlike the
         // error alerts of this table, this one sends no record.
         EXPECT_EQ(step.record().installControl, InstallControl::kNone);
         EXPECT_TRUE(
             step.logger.Has(quil::QUIL_LOG_TRACE, "WorkflowManager::setCurrentUIAction : Current UI action set to : 8"));
       }},

      {"the test workflow's welcome page shows none of the three", S::SHOW_WELCOME_SCREEN,
       [](StepHarness& step, auto&) { step.Set(Flag::kTestWorkflow); }, S::SHOWING_WELCOME_SCREEN, UIAction::kNone,
       {"showWelcomeScreen(false|false|false)"}, {}, {}, kNoPackets, nullptr},
      {"nothing to show skips the welcome page", S::SHOW_WELCOME_SCREEN, nullptr, S::START_SIGNIN_WORKFLOW,
       UIAction::kNone, {}, {"brix-welcome-skipped"}, notSignedInNoWebSSO, kNoPackets,
       [](StepHarness& step, auto&) { EXPECT_EQ(step.context.gatewayStarts, 0); }},
      {"a user GUID from the launch data offers web single sign-on", S::SHOW_WELCOME_SCREEN,
       [](StepHarness& step, auto&) { step.context.application.launchConfig.setValue("userGuid", "G-1"); },
       S::SHOWING_WELCOME_SCREEN, UIAction::kNone, {"showWelcomeScreen(false|true|false)"}, {"brix-welcome"},
       {{"", "POMO", "check", "signed-on-device", "no"},
        {"", "POMO", "check", "signed-on-web", "yes"},
        {"brix-webSSO-welcome", "SSO", "check", "sso-experience", "yes"},
        {"brix-welcome", "SSO", "render", "welcome-page", ""}},
       kNoPackets, nullptr},
      {"a user signed in on this machine skips the welcome page", S::SHOW_WELCOME_SCREEN,
       [](StepHarness& step, auto&) { step.SignInOnThisMachine(kSignedInUser); }, S::START_SIGNIN_WORKFLOW,
       UIAction::kNone, {}, {"brix-already-signed-in"},
       {{"brix-already-signed-in", "POMO", "check", "signed-on-device", "yes"}}, kNoPackets,
       [](StepHarness& step, auto&) {
         // The id comes from the library on this machine, not from a sign-in page.
         EXPECT_EQ(step.context.profile.getUserId(), kSignedInUser);
         // ... and the sign-in page too.
         step.context.view.Clear();
         // The second step starts in START_SIGNIN_WORKFLOW. With a user known it goes straight to
         // the survey, where it would otherwise call showSignInScreen().
         step.Step();
         EXPECT_EQ(step.record().state, S::SHOW_SURVEY_SCREEN);
         EXPECT_TRUE(step.context.view.Calls().empty());
       }},
      {"the combined welcome shows elevation and the notice", S::SHOW_WELCOME_SCREEN,
       [combined](StepHarness& step, auto&) { combined(step); }, S::SHOWING_WELCOME_SCREEN, UIAction::kNone,
       {"showWelcomeScreen(true|false|true)"}, {"brix-welcome-skipped", "brix-welcome"},
       {{"", kCombined, "check", "pii-accepted-on-device", "no"},
        {"", kCombined, "check", "signed-on-device", "no"},
        {"", kCombined, "check", "signed-on-web", "no"},
        {"brix-welcome-skipped", kCombined, "check", "sso-experience", "no"},
        {"brix-welcome", kCombined, "render", "welcome-page", ""}},
       kNoPackets, nullptr},
      {"the combined welcome counts only under en_US", S::SHOW_WELCOME_SCREEN,
       [combined](StepHarness& step, auto&) {
         combined(step);
         step.context.application.locale = "en_GB";
       },
       S::START_SIGNIN_WORKFLOW, UIAction::kNone, {}, {"brix-welcome-skipped"}, notSignedInNoWebSSO, kNoPackets,
       nullptr},
      {"an elevated run with nothing to show starts the other process at once", S::SHOW_WELCOME_SCREEN,
       [combined, noticeAccepted](StepHarness& step, auto&) {
         // Takes away each reason for the page in turn: the notice is accepted, the process is
         // already elevated, and no web user is known. The arguments that were true|false|true in
         // the combined row would all be false, so the page is skipped and the other process is
         // started here instead.
         combined(step);
         noticeAccepted(step);
         step.Set(Flag::kElevated);
       },
       S::START_SIGNIN_WORKFLOW, UIAction::kNone, {}, {"brix-welcome-skipped"},
       {{"", kCombined, "check", "pii-accepted-on-device", "yes"},
        {"", kCombined, "check", "signed-on-device", "no"},
        {"", kCombined, "check", "signed-on-web", "no"},
        {"brix-welcome-skipped", kCombined, "check", "sso-experience", "no"}},
       kNoPackets, [](StepHarness& step, auto&) { EXPECT_EQ(step.context.gatewayStarts, 1); }},
      {"... and when it cannot start, error 1 with the detail", S::SHOW_WELCOME_SCREEN,
       [combined, noticeAccepted](StepHarness& step, auto&) {
         combined(step);
         noticeAccepted(step);
         step.Set(Flag::kElevated);
         // The skip is reported before the start is tried, so its events are still expected
         // although the state stays and the alert appears.
         step.context.gatewayStartResult = false;
       },
       S::SHOW_WELCOME_SCREEN, UIAction::kAlertShown, {"showErrorAlert(InitErrorGeneric|0|P1||||false)"},
       {"brix-welcome-skipped"},
       {{"", kCombined, "check", "pii-accepted-on-device", "yes"},
        {"", kCombined, "check", "signed-on-device", "no"},
        {"", kCombined, "check", "signed-on-web", "no"},
        {"brix-welcome-skipped", kCombined, "check", "sso-experience", "no"}},
       kRecordSent,
       [](StepHarness& step, auto&) {
         EXPECT_EQ(step.record().errorDetail(), "OtherProcessInactive");
         EXPECT_TRUE(step.logger.Has(quil::QUIL_LOG_ERROR, "Some error occured in initializing MessageGateway."));
       }},
      {"... and when nobody could be asked for the authorisation, error 1 says what to install",
       S::SHOW_WELCOME_SCREEN,
       [combined, noticeAccepted](StepHarness& step, auto&) {
         combined(step);
         noticeAccepted(step);
         step.Set(Flag::kElevated);
         step.context.gatewayStartResult = false;
         // Changes only the key of the alert compared with the row before. The code stays P1 and
         // the detail stays OtherProcessInactive.
         step.context.peer.unavailable = true;
       },
       S::SHOW_WELCOME_SCREEN, UIAction::kAlertShown,
       {"showErrorAlert(InitErrorElevationUnavailable|0|P1||||false)"}, {"brix-welcome-skipped"},
       {{"", kCombined, "check", "pii-accepted-on-device", "yes"},
        {"", kCombined, "check", "signed-on-device", "no"},
        {"", kCombined, "check", "signed-on-web", "no"},
        {"brix-welcome-skipped", kCombined, "check", "sso-experience", "no"}},
       kRecordSent,
       [](StepHarness& step, auto&) { EXPECT_EQ(step.record().errorDetail(), "OtherProcessInactive"); }},

      {"the sign-in completes with the redirect's device token", S::SIGNIN_COMPLETE,
       [](StepHarness& step, auto&) {
         // The token is issued for the profile's own device id and handed over as the redirect
         // would deliver it. The step exchanges it at the local identity service.
         const std::string token =
             step.localServices.identity().IssueDeviceToken(step.context.profile.getDeviceId());
         step.context.setText(WorkflowContext::Text::kDeviceToken, token);
       },
       S::SHOW_SURVEY_SCREEN, UIAction::kNone, {}, {"brix-login"},
       {{"brix-login", "POMO", "success", "signin", "pomo"}}, kNoPackets,
       [](StepHarness& step, auto&) {
         EXPECT_EQ(step.context.profile.getUserId(), testsupport::IdentityStandIn::User().userId);
         const auto requests = step.localServices.identity().TokenRequests();
         // Exactly one exchange is expected; the assertion also protects the index below.
         ASSERT_EQ(requests.size(), 1u);
         EXPECT_EQ(requests[0].status, 200);
       }},
      {"a social sign-in", S::SIGNIN_COMPLETE, [](StepHarness& step, auto&) { step.context.view.socialSignIn = true; },
       S::SHOW_SURVEY_SCREEN, UIAction::kNone, {}, {"brix-login"},
       {{"brix-login", "POMO", "success", "signin", "social-pomo"}}, kNoPackets, nullptr},
      {"a web single sign-on", S::SIGNIN_COMPLETE,
       [combined](StepHarness& step, auto&) {
         combined(step);
         // Selects "sso" as the event's value. Without it and without socialSignIn the value is
         // "pomo".
         step.context.view.showSSOInfo = true;
       },
       S::SHOW_SURVEY_SCREEN, UIAction::kNone, {}, {"brix-login"}, {{"brix-login", kCombined, "success", "signin", "sso"}},
       kNoPackets, nullptr},
      {"remembered proxy credentials are stored", S::SIGNIN_COMPLETE,
       [](StepHarness& step, auto&) {
         // The credentials are in the context in any case; this flag is what makes the step write
         // them to the store.
         step.Set(Flag::kRememberProxy);
         step.context.setProxyCredentials("dana", "remembered-secret");
       },
       S::SHOW_SURVEY_SCREEN, UIAction::kNone, {}, {"brix-login"}, {{"brix-login", "POMO", "success", "signin", "pomo"}},
       kNoPackets,
       [](StepHarness& step, auto&) {
         // Reads through a wrapper of its own, so the values come from the store and not from the
         // context that arrange filled.
         BRIXQPMWRAPPER store;
         ASSERT_TRUE(store.createLibRef());
         std::string user, password;
         ASSERT_TRUE(store.getProxyCredentials(user, password));
         EXPECT_EQ(user, "dana");
         EXPECT_EQ(password, "remembered-secret");
         for (const auto& line : step.logger.entries()) EXPECT_EQ(line.text.find("remembered-secret"), std::string::npos);
       }},
      {"the test workflow goes from the sign-in to the main page", S::SIGNIN_COMPLETE,
       [](StepHarness& step, auto&) { step.Set(Flag::kTestWorkflow); }, S::SHOW_MAIN_SCREEN, UIAction::kNone, {},
       {"brix-login"}, {{"brix-login", "POMO", "success", "signin", "pomo"}}, kNoPackets, nullptr},
  };
  RunRows(rows);
}

// Needs several steps of one manager, so it does not use a table. The notice shown on the combined
// welcome page is not recorded there, but when the notice state is reached.
TEST_F(WorkflowStepMachineTest, TheNoticeOnTheCombinedWelcomeIsRecordedAfterTheSurvey) {
  StepHarness step(sandbox_);
  step.context.application.options["test"] = "nujm1";
  // Gives the button a text that can be recognised in the notice file later.
  step.context.view.localizedStrings = {{"Continue", "Weiter"}};
  step.record().state = S::SHOW_WELCOME_SCREEN;
  step.Step();
  // An assertion, because the rest has a meaning only if the page with the notice was shown.
  ASSERT_EQ(step.record().state, S::SHOWING_WELCOME_SCREEN);
  // The page's continue and the sign-in views move on; the notice state finds it was on the welcome page.
  step.record().state = S::SHOW_PII_SCREEN;
  // Leads to PII_SCREEN_SHOWN, since this manager did show the notice. In the table the same
  // option without a welcome step goes directly to SHOW_MAIN_SCREEN and records nothing.
  step.Step();
  EXPECT_EQ(step.record().state, S::PII_SCREEN_SHOWN);
  // Performs PII_SCREEN_SHOWN, the state that writes the notice file.
  step.Step();
  EXPECT_EQ(step.record().state, S::SHOW_MAIN_SCREEN);
  EXPECT_TRUE(PiiNoticeFile::IsNoticeShown());
  // The file must hold the localised text of the button the user pressed, here the one for
  // "Continue". After the separate notice page the step asks for "StartInstalling" instead.
  EXPECT_NE(testsupport::ReadFile(PiiNoticeFile::Path()).find("Weiter"), std::string::npos);
}

}  // namespace
}  // namespace workflow_test
