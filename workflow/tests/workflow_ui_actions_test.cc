// The user's pending action executed at the top of a step: what each action does in each kind of state to the
// record, the mediator, the applet host, the analytics and the other process, and the exit code that follows.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "analytics/qelt_wrapper.h"
#include "foundation/xml_parser.h"
#include "workflow/exit_status.h"
#include "workflow/tests/workflow_test_fixture.h"

namespace workflow_test {
namespace {

using Command = workflow_fakes::FakeAppletHost::Command;

// The install location that the view's check, the retry command and the path alert are expected to
// carry, so the literals "/opt/Lumera" in the expected calls below must change together with it.
constexpr char kLocation[] = "/opt/Lumera";

// Runs the handling of a pending user action without a workflow thread: a test puts the record in
// a state, sets an action with setCurrentUIAction and calls processCurrentUIAction itself. The
// result tells whether the step may go on, and the effects are read from the record and from the
// recorded view, applet host, peer and analytics. A test that replaces workflow_ must also point
// context_.manager at the new manager, because record() follows workflow_ while the context holds
// its own pointer.
class WorkflowUIActionsTest : public WorkflowTest {
 protected:
  // Gives the first manager a location before a test body runs. The location belongs to the
  // manager, so tests that build another one and need a location set it again.
  WorkflowUIActionsTest() { workflow_->setInstallLocation(kLocation); }
};

// Works through a table in which the same action ends differently by state. A declined quit, for
// example, returns to START_SIGNIN_WORKFLOW from the sign-in screen, goes on unchanged in
// INSTALLING_PRODUCT, and in INSTALLING_MLM leaves kQuitDeclined in installControl. A new action
// or a state with its own handling needs a row here.
TEST_F(WorkflowUIActionsTest, EachActionChangesTheStepAsTheUserAsked) {
  const struct {
    const char* name;
    WorkflowState state;
    UIAction action;
    // With 1, kCancel opens the quit confirmation and waits; with 0 it turns straight into
    // kQuitConfirmed and no view call is made.
    uint8_t confirmQuit;
    // Takes precedence over confirmQuit for kCancel: with both at 1 the action becomes
    // kQuitConfirmed and no question is shown.
    uint8_t closeButtonOverridden;
    // The code on the record before the action. A confirmed quit that ends the workflow fills in
    // 215 only when this is 0; the row that starts with 212 still ends with 212.
    uint32_t errorCode;
    // What follows.
    bool result;
    // Differs from the starting state only when the action itself redirects the workflow.
    // Confirming a quit moves SHOWING_WELCOME_SCREEN to TERMINATE_BRIX, but INSTALLING_MLM stays,
    // as the state is left to the installing thread there.
    WorkflowState nextState;
    // Carries the user's decision beyond this step: kAwaitingDecision while the confirmation is
    // open, then kQuitConfirmed, or kQuitDeclined in the INSTALLING_MLM row. An action with
    // nothing to hand over leaves kNone.
    InstallControl installControl;
    // A handled action is normally consumed and becomes kNone. Two cases differ: an open alert
    // leaves kAlertShown, which holds later steps too, and a cancel that needs no question leaves
    // kQuitConfirmed, so the quit itself is carried out by the next call.
    UIAction actionAfter;
    // True in the rows where the user goes on after an error or a question, by retrying or
    // declining to quit. Confirming a quit keeps the key, as do cancelling and an alert that is
    // still open.
    bool errorKeyCleared;
    std::vector<std::string> viewCalls;
    // Commands sent to the applet host during this row alone. A plain retry carries no location
    // even though one is set; only the location retry adds it.
    std::vector<Command> productCommands;
    std::vector<std::string> serviceEvents;
    // The status after ExitStatusForErrorCode, not the raw code. It is 0 for a confirmed quit in
    // INSTALLING_MLM, because that row sets no error code at this point.
    int exitCode;
  } rows[] = {
      {"cancel asks while quitting needs confirmation", WorkflowState::SHOWING_WELCOME_SCREEN, UIAction::kCancel, 1,
       0, 0, false, WorkflowState::SHOWING_WELCOME_SCREEN, InstallControl::kAwaitingDecision, UIAction::kAlertShown,
       false, {"showQuitConfirmation()"}, {}, {}, 0},
      {"cancel after a final error quits without asking", WorkflowState::CHECK_FOR_NETWORK, UIAction::kCancel, 0, 0,
       0, false, WorkflowState::CHECK_FOR_NETWORK, InstallControl::kNone, UIAction::kQuitConfirmed, false, {}, {}, {},
       0},
      {"cancel with the cross button overridden quits without asking", WorkflowState::SHOWING_WELCOME_SCREEN,
       UIAction::kCancel, 1, 1, 0, false, WorkflowState::SHOWING_WELCOME_SCREEN, InstallControl::kNone,
       UIAction::kQuitConfirmed, false, {}, {}, {}, 0},
      {"quit confirmed ends the workflow as cancelled", WorkflowState::SHOWING_WELCOME_SCREEN,
       UIAction::kQuitConfirmed, 1, 0, 0, false, WorkflowState::TERMINATE_BRIX, InstallControl::kQuitConfirmed,
       UIAction::kNone, false, {"showQuittingScreen()", "updateCancelButtonState(false)"}, {},
       {"brix-quit-clicked"}, 215},
      {"quit confirmed keeps an error code that is set", WorkflowState::CHECK_FOR_NETWORK, UIAction::kQuitConfirmed,
       1, 0, 212, false, WorkflowState::TERMINATE_BRIX, InstallControl::kQuitConfirmed, UIAction::kNone, false,
       {"showQuittingScreen()", "updateCancelButtonState(false)"}, {}, {"brix-quit-clicked"}, 212},
      {"quit confirmed while the desktop application installs leaves the state to its thread",
       WorkflowState::INSTALLING_MLM, UIAction::kQuitConfirmed, 1, 0, 0, true, WorkflowState::INSTALLING_MLM,
       InstallControl::kQuitConfirmed, UIAction::kNone, false,
       {"showQuittingScreen()", "updateCancelButtonState(false)"}, {}, {"brix-quit-clicked"}, 0},
      {"quit declined on the sign-in screen starts sign-in again", WorkflowState::SHOWING_SIGNIN_SCREEN,
       UIAction::kQuitDeclined, 1, 0, 0, false, WorkflowState::START_SIGNIN_WORKFLOW, InstallControl::kNone,
       UIAction::kNone, true, {"updateCancelButtonState(true)"}, {}, {}, 0},
      {"quit declined in the type-3 sign-in window starts sign-in again", WorkflowState::SHOWING_TYPE3_SIGNIN_SCREEN,
       UIAction::kQuitDeclined, 1, 0, 0, false, WorkflowState::START_SIGNIN_WORKFLOW, InstallControl::kNone,
       UIAction::kNone, true, {"updateCancelButtonState(true)"}, {}, {}, 0},
      {"quit declined while the product installs goes on", WorkflowState::INSTALLING_PRODUCT,
       UIAction::kQuitDeclined, 1, 0, 0, true, WorkflowState::INSTALLING_PRODUCT, InstallControl::kNone,
       UIAction::kNone, true, {"updateCancelButtonState(true)"}, {}, {}, 0},
      {"quit declined while the library runs answers it", WorkflowState::INSTALLING_MLM, UIAction::kQuitDeclined, 1,
       0, 0, false, WorkflowState::INSTALLING_MLM, InstallControl::kQuitDeclined, UIAction::kNone, true,
       {"updateCancelButtonState(true)"}, {}, {}, 0},
      {"unused action 2 is cleared and the step goes on", WorkflowState::ACQUIRE_LOCKS, static_cast<UIAction>(2), 1,
       0, 0, true, WorkflowState::ACQUIRE_LOCKS, InstallControl::kNone, UIAction::kNone, false, {}, {}, {}, 0},
      {"action 9 is cleared and the step goes on", WorkflowState::ACQUIRE_LOCKS, static_cast<UIAction>(9), 1, 0, 0,
       true, WorkflowState::ACQUIRE_LOCKS, InstallControl::kNone, UIAction::kNone, false, {}, {}, {}, 0},
      {"an alert on screen holds the step", WorkflowState::CHECK_FOR_NETWORK, UIAction::kAlertShown, 1, 0, 0, false,
       WorkflowState::CHECK_FOR_NETWORK, InstallControl::kNone, UIAction::kAlertShown, false, {}, {}, {}, 0},
      {"no action lets the step run", WorkflowState::CHECK_FOR_NETWORK, UIAction::kNone, 1, 0, 0, true,
       WorkflowState::CHECK_FOR_NETWORK, InstallControl::kNone, UIAction::kNone, false, {}, {}, {}, 0},
      {"retry of the older compatible version goes on to the welcome", WorkflowState::CHECK_PRODUCT_SYSTEM_REQUIREMENTS,
       UIAction::kRetry, 1, 0, 0, true, WorkflowState::SHOW_WELCOME_SCREEN, InstallControl::kNone, UIAction::kNone,
       true, {"updateCancelButtonState(true)"}, {}, {"brix-install-previous-version"}, 0},
      {"retry on the sign-in screen shows it again", WorkflowState::SHOWING_SIGNIN_SCREEN, UIAction::kRetry, 1, 0, 0,
       true, WorkflowState::SHOWING_SIGNIN_SCREEN, InstallControl::kNone, UIAction::kNone, true,
       {"updateCancelButtonState(true)", "showSpinnerScreen()", "showSignInScreen()"}, {}, {}, 0},
      {"retry while the product installs retries in the apps panel", WorkflowState::INSTALLING_PRODUCT,
       UIAction::kRetry, 1, 0, 0, true, WorkflowState::INSTALLING_PRODUCT, InstallControl::kNone, UIAction::kNone,
       true, {"updateCancelButtonState(true)"}, {{"retry", std::nullopt, std::nullopt, std::nullopt}}, {}, 0},
      {"retry elsewhere runs the state again", WorkflowState::ACQUIRE_LOCKS, UIAction::kRetry, 1, 0, 0, true,
       WorkflowState::ACQUIRE_LOCKS, InstallControl::kNone, UIAction::kNone, true, {"updateCancelButtonState(true)"},
       {}, {}, 0},
      {"location retry with an installable location retries with it", WorkflowState::INSTALLING_PRODUCT,
       UIAction::kLocationRetry, 1, 0, 0, true, WorkflowState::INSTALLING_PRODUCT, InstallControl::kNone,
       UIAction::kNone, true, {"isInstallableLocation(/opt/Lumera)", "updateCancelButtonState(true)"},
       {{"retry", std::nullopt, std::nullopt, kLocation}}, {}, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new manager gives the row a fresh record, so an installControl or action left by the row
    // before cannot leak in. The fakes live in the fixture and outlast it, which is why their
    // recordings are handled separately below.
    workflow_ = std::make_unique<WorkflowManager>(context_);
    context_.manager = workflow_.get();
    workflow_->setInstallLocation(kLocation);
    // Cleared after the manager has been replaced, so that calls made while the old one goes away
    // or the new one starts do not count towards the row.
    context_.view.Clear();
    analytics_.Clear();
    // The applet host's list keeps growing over the rows, so its length is noted here and only the
    // commands added after it are compared.
    const auto commandsBefore = context_.applet.Commands().size();
    record().state = row.state;
    record().confirmQuit = row.confirmQuit;
    record().closeButtonOverridden = row.closeButtonOverridden;
    record().errorCode = row.errorCode;
    // A key that is not empty makes clearing visible: the check below expects "" where the action
    // clears it and "P206" where it must survive.
    record().setErrorKey("P206");
    workflow_->setCurrentUIAction(row.action);

    // True lets the step go on to perform the state; false ends the step here, either because an
    // alert is open or because the action has already decided what comes next.
    EXPECT_EQ(workflow_->processCurrentUIAction(), row.result);
    EXPECT_EQ(record().state, row.nextState);
    EXPECT_EQ(record().installControl, row.installControl);
    EXPECT_EQ(record().uiAction, row.actionAfter);
    EXPECT_EQ(record().errorKey(), row.errorKeyCleared ? "" : "P206");
    EXPECT_EQ(context_.view.Calls(), row.viewCalls);
    const auto commands = context_.applet.Commands();
    EXPECT_EQ(std::vector<Command>(commands.begin() + commandsBefore, commands.end()), row.productCommands);
    EXPECT_EQ(ServiceEvents(), row.serviceEvents);
    // The peer is not cleared between rows, so this holds for the whole table so far: none of
    // these actions sends a packet to the other process.
    EXPECT_TRUE(context_.peer.Packets().empty());
    // No thread was started, so the wait returns at once with the code on the record. The quit on
    // the welcome screen gives 215 this way.
    EXPECT_EQ(ExitStatusForErrorCode(workflow_->waitForWorkflowThread()), row.exitCode);
  }
}

// Covers the one quit that has to stop a running thread. The fake host keeps its start call
// blocked until a cancel command arrives, so if the action waited for the thread without sending
// cancel first, the test would hang instead of passing.
TEST_F(WorkflowUIActionsTest, QuitConfirmedWhileTheProductInstallsCancelsItAndWaitsForItsThread) {
  // Set before the thread starts, because the host's start call on that thread depends on it.
  context_.applet.holdStartUntilCancel = true;
  record().state = WorkflowState::INSTALLING_PRODUCT;
  ASSERT_TRUE(workflow_->startProductInstallThread());
  // Makes sure the thread is inside the host's start call before the quit is processed; otherwise
  // the cancel could come before there was anything to cancel.
  ASSERT_TRUE(context_.applet.WaitForStart());
  EXPECT_TRUE(workflow_->startProductInstallThread());  // already running: one thread
  workflow_->setCurrentUIAction(UIAction::kQuitConfirmed);

  EXPECT_FALSE(workflow_->processCurrentUIAction());
  // The thread has ended before the step went on: its last line is written.
  EXPECT_TRUE(logger_.Has(quil::QUIL_LOG_INFO, "Start LMIM workflow returned: 0"));
  EXPECT_EQ(context_.applet.Starts(), 1);
  // The command has neither credentials nor a location, although the fixture has set a location: a
  // cancel sent by a quit does not pass it on.
  EXPECT_EQ(context_.applet.Commands(), (std::vector<Command>{{"cancel", std::nullopt, std::nullopt, std::nullopt}}));
  EXPECT_EQ(record().state, WorkflowState::TERMINATE_BRIX);
  EXPECT_EQ(record().installControl, InstallControl::kQuitConfirmed);
  EXPECT_EQ(workflow_->waitForWorkflowThread(), 215);
}

// A start result other than 0, here 3, is turned into error P1 by the install thread itself. The
// detail travels only in the shared state sent to the peer; the alert shows the key and leaves its
// remaining text fields empty.
TEST_F(WorkflowUIActionsTest, AFailedProductInstallStartIsReportedWithItsDetail) {
  context_.applet.startResult = 3;
  record().state = WorkflowState::INSTALL_PRODUCT;
  ASSERT_TRUE(workflow_->startProductInstallThread());
  // From here until a new manager is made, record() must not be used, since it goes through
  // workflow_. The error is therefore read from the packet.
  workflow_.reset();  // joins the thread; what it reported stays in the fakes
  const auto packets = context_.peer.Packets(CB_PktID_WorkflowState);
  ASSERT_EQ(packets.size(), 1u);
  std::string reason;
  const auto sent = ParseSharedStatePayload(packets[0].payload, reason);
  // Checked before the result is dereferenced below; on failure the message gives the parser's
  // reason.
  ASSERT_TRUE(sent) << reason;
  EXPECT_EQ(RecordTextValue(sent->errorKey), "P1");
  EXPECT_EQ(RecordTextValue(sent->errorDetail), "LMIMStartWorkflowFailure");
  EXPECT_EQ(context_.view.Calls(), (std::vector<std::string>{"showErrorAlert(InitErrorGeneric|0|P1||||false)"}));
  // context_.manager still holds the address of the destroyed manager. A new one gives the context
  // a live manager again before the fixture's destructor sets the quit flag.
  workflow_ = std::make_unique<WorkflowManager>(context_);
  context_.manager = workflow_.get();
}

// When the view rejects the location, the retry is not sent to the applet host; a path alert
// replaces it and the state stays where it was. The error number is matched as text: "1" selects
// the root path message, while "01", "7" and an empty string fall back to the generic one. Only
// "6" has a title of its own.
TEST_F(WorkflowUIActionsTest, ARejectedLocationOnRetryShowsThePathAlertForItsErrorNumber) {
  const struct {
    const char* errorNumber;
    const char* title;
    const char* message;
  } rows[] = {
      {"1", "InstallLocationTitleGenericErr", "InstallLocationRootPathErr"},
      {"2", "InstallLocationTitleGenericErr", "InstallLocationMaxPathErr"},
      {"3", "InstallLocationTitleGenericErr", "InstallLocationFlashPathErr"},
      {"4", "InstallLocationTitleGenericErr", "InstallLocationNetworkPathErr"},
      {"5", "InstallLocationTitleGenericErr", "InstallLocationCaseSensitivePathErr"},
      {"6", "InstallLocationTitleLockedPathErr", "InstallLocationLockedPathErr"},
      {"7", "InstallLocationTitleGenericErr", "InstallLocationGenericErr"},
      {"", "InstallLocationTitleGenericErr", "InstallLocationGenericErr"},
      {"01", "InstallLocationTitleGenericErr", "InstallLocationGenericErr"},
  };
  // Set once for all rows. The Clear calls in the loop are relied on to drop recorded calls but
  // keep this answer and the error number.
  context_.view.installable = false;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.errorNumber);
    workflow_ = std::make_unique<WorkflowManager>(context_);
    context_.manager = workflow_.get();
    workflow_->setInstallLocation(kLocation);
    context_.view.locationErrorNumber = row.errorNumber;
    context_.view.Clear();
    // Needed for the count of exactly one state packet at the end of the row, since the peer would
    // otherwise add up packets over the rows.
    context_.peer.Clear();
    record().state = WorkflowState::INSTALLING_PRODUCT;
    // The code, confirmQuit and the key start with values the alert must replace: 206 becomes 0, 0
    // becomes 1 and "C133" becomes "PathError". Starting from the expected values would prove
    // nothing.
    record().errorCode = 206;
    record().confirmQuit = 0;
    record().setErrorKey("C133");
    workflow_->setCurrentUIAction(UIAction::kLocationRetry);

    EXPECT_FALSE(workflow_->processCurrentUIAction());
    EXPECT_EQ(record().state, WorkflowState::INSTALLING_PRODUCT);
    EXPECT_EQ(context_.view.Calls(),
              (std::vector<std::string>{"isInstallableLocation(/opt/Lumera)",
                                        std::string("showPathErrorAlert(") + row.title + "|" + row.message +
                                            "|/opt/Lumera|true|)"}));
    EXPECT_EQ(record().uiAction, UIAction::kAlertShown);
    EXPECT_EQ(record().errorCode, 0u);
    EXPECT_EQ(record().confirmQuit, 1);
    EXPECT_EQ(record().errorKey(), "PathError");
    EXPECT_EQ(context_.peer.Count(CB_PktID_WorkflowState), 1u);
  }
  // Checked after the loop because the applet host is not cleared in it: no row sent a retry with
  // the rejected location.
  EXPECT_TRUE(context_.applet.Commands().empty());
}

// Calls the method directly, without a pending action. The alert, the kAlertShown action that
// holds the machine, the key and the packet to the peer all come from this one call, whoever makes
// it.
TEST_F(WorkflowUIActionsTest, ALocationRejectedOnThePageIsShownWithItsArguments) {
  workflow_->showInstallLocationError("Title", "Text", "/media/stick", false, "Param");
  EXPECT_EQ(context_.view.Calls(),
            (std::vector<std::string>{"showPathErrorAlert(Title|Text|/media/stick|false|Param)"}));
  EXPECT_EQ(record().uiAction, UIAction::kAlertShown);
  EXPECT_EQ(record().errorKey(), "PathError");
  EXPECT_EQ(context_.peer.Count(CB_PktID_WorkflowState), 1u);
  // Ties kAlertShown to the number 8 in the log, so renumbering the UIAction values breaks this
  // line.
  EXPECT_TRUE(logger_.Has(quil::QUIL_LOG_TRACE, "WorkflowManager::setCurrentUIAction : Current UI action set to : 8"));
}

// Credentials entered by the user have to reach four receivers in one step, and the network check
// must then run again in that same step, hence the true result with an unchanged state. Each
// analytics back end must get them exactly once.
TEST_F(WorkflowUIActionsTest, ProxyCredentialsReachTheViewBothAnalyticsBackEndsAndTheOtherProcess) {
  context_.application.proxyUserName = "proxy user";
  // Contains &, < and >, which would break the XML packet if they were written unescaped. The view
  // and the analytics must get the plain text, and the parsed packet must give the same text back.
  context_.application.proxyPassword = "p&ss<w>rd";
  context_.SetFlag(WorkflowContext::Flag::kRememberProxy, true);
  record().state = WorkflowState::CHECK_FOR_NETWORK;
  workflow_->setCurrentUIAction(UIAction::kProxyCredentialsEntered);

  EXPECT_TRUE(workflow_->processCurrentUIAction());
  EXPECT_EQ(record().state, WorkflowState::CHECK_FOR_NETWORK);  // the check runs again on this step
  EXPECT_EQ(context_.view.Calls(),
            (std::vector<std::string>{"setProxyCredentials(proxy user|p&ss<w>rd)", "updateCancelButtonState(true)"}));
  using Credentials = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(analytics_.Calls("qelt").proxyCredentials, (Credentials{{"proxy user", "p&ss<w>rd"}}));
  EXPECT_EQ(analytics_.Calls("ravix").proxyCredentials, (Credentials{{"proxy user", "p&ss<w>rd"}}));

  const auto packets = context_.peer.Packets(CB_PktID_ProxyData);
  ASSERT_EQ(packets.size(), 1u);
  QUILUtils::XMLParser xml;
  // Reads the payload through a parser instead of comparing strings, so the test depends on the
  // values and their paths, not on how the special characters are escaped.
  ASSERT_TRUE(xml.initWithXMLString(packets[0].payload));
  std::string user, password, remember;
  EXPECT_TRUE(xml.stringValueForXQuery("/proxydata/username", user));
  EXPECT_TRUE(xml.stringValueForXQuery("/proxydata/password", password));
  EXPECT_TRUE(xml.stringValueForXQuery("/proxydata/remember", remember));
  EXPECT_EQ(user, "proxy user");
  EXPECT_EQ(password, "p&ss<w>rd");
  EXPECT_EQ(remember, "true");
}

// The user name decides whether credentials are sent. Without one, both fields are absent; with
// "user" and an empty password, the password is sent as an empty string, which is not the same as
// absent.
TEST_F(WorkflowUIActionsTest, ProductCommandsCarryTheProxyCredentialsOnlyWithAUserName) {
  workflow_->sendProductCommand("retry", true);
  context_.application.proxyUserName = "user";
  context_.application.proxyPassword = "";
  // An empty location leaves the field out of the command, although the call passes the same true
  // as the first one, which did carry the location.
  workflow_->setInstallLocation("");
  workflow_->sendProductCommand("cancel", true);
  EXPECT_EQ(context_.applet.Commands(), (std::vector<Command>{{"retry", std::nullopt, std::nullopt, kLocation},
                                                              {"cancel", "user", "", std::nullopt}}));
}

// The alert sets the record's error code back to 0, so the retry report cannot take it from there;
// the manager has to remember 207 until the user answers. Unlike a retry in INSTALLING_PRODUCT,
// this one is handed over through installControl.
TEST_F(WorkflowUIActionsTest, RetryWhileTheDesktopAppInstallsReportsTheErrorThatWasShown) {
  QELTWrapper::getInstance()->downloadStarted = true;
  // Comes back as event.value "37": the retry report includes how far the installation had got.
  workflow_->windowState().progress = 37;
  record().state = WorkflowState::INSTALLING_MLM;
  workflow_->handleInstallError(207, true);
  ASSERT_EQ(record().errorCode, 0u);  // the alert took the code off the record
  // Drops whatever was reported for the error itself, so the single event expected from each back
  // end belongs to the retry.
  analytics_.Clear();
  workflow_->setCurrentUIAction(UIAction::kRetry);

  EXPECT_TRUE(workflow_->processCurrentUIAction());
  EXPECT_EQ(record().installControl, InstallControl::kRetry);
  const auto qelt = analytics_.Events("qelt");
  ASSERT_EQ(qelt.size(), 1u);
  EXPECT_EQ(qelt[0].code, "MLMC_BOOTSTRAP_DL_RETRY");
  // This back end gets the name of the error, while the other one gets both the number 207 and the
  // name.
  EXPECT_EQ(qelt[0].Property("Error_Code"), "HARN_STATUS_DOWNLOAD_SERVER_UNRESPONSIVE");
  const auto ravix = analytics_.Events("ravix");
  ASSERT_EQ(ravix.size(), 1u);
  // Only leaves out names the event lacks, so a missing property makes the maps differ, while
  // properties not listed here may change without failing the test.
  EXPECT_EQ(Only(ravix[0], {"event.context_guid", "event.subcategory", "event.type", "event.subtype",
                            "event.error_code", "event.error_type", "event.error_desc", "event.value"}),
            (Params{{"event.context_guid", "MLMC_BOOTSTRAP_DL_RETRY"},
                    {"event.subcategory", "LMI Install"},
                    {"event.type", "error"},
                    {"event.subtype", "retry"},
                    {"event.error_code", "207"},
                    {"event.error_type", "download"},
                    {"event.error_desc", "HARN_STATUS_DOWNLOAD_SERVER_UNRESPONSIVE"},
                    {"event.value", "37"}}));
}

}  // namespace
}  // namespace workflow_test
