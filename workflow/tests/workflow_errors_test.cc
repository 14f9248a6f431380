// Error reporting to the pages: each install error code's message key, buttons, code text and parameter, the proxy
// prompt, silent runs that end at the first error, the texts stored in the record, and the exit status.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testsupport/test_files.h"
#include "workflow/exit_status.h"
#include "workflow/tests/workflow_test_fixture.h"

namespace workflow_test {
namespace {

// The trace line expected once an alert has become the record's current UI action.
constexpr char kAlertLine[] = "WorkflowManager::setCurrentUIAction : Current UI action set to : 8";

class WorkflowErrorsTest : public WorkflowTest {};

// Each row reports one code through handleInstallError and then looks at both results: the call
// the page receives and the fields left in the record. The parts of a recorded alert follow
// showError's arguments: message key, button kind, code text, parameter, header key, one more text
// and a flag.
TEST_F(WorkflowErrorsTest, EachCodeShowsItsMessageKeyButtonsCodeTextAndParameter) {
  // The version in this file is the parameter that the first row expects to see in its alert,
  // 6.2.1.
  const std::string applicationInfo = sandbox_.Join("ApplicationInfo.xml");
  testsupport::WriteFile(applicationInfo,
                         "<application><version>6.2.1</version><platform>osx10-64</platform></application>");
  const struct {
    const char* name;
    uint32_t code;
    bool recoverable;
    InstallMode mode;
    const char* sapCode;
    // What follows.
    std::string viewCall;
    // Showing an alert clears the record's code, so this is 0 in the alert rows. The proxy prompt
    // is no alert of that kind and keeps its 212.
    uint32_t errorCodeAfter;
    // The code text as shown, for example "P206" for 206. It is empty where no code text is shown:
    // the generic message for 21 and the proxy prompt.
    std::string errorKey;
    InstallControl installControl;
  } rows[] = {
      {"21 in ESD mode for the desktop application names its version", 21, false, InstallMode::kEsd, "KLMC",
       "showErrorAlert(InitErrorIncompatibleOSInESD|0|P21|6.2.1|||false)", 0, "P21", InstallControl::kNone},
      {"21 otherwise is generic without a code text", 21, false, InstallMode::kNormal, "KLMC",
       "showErrorAlert(InitErrorIncompatibleOSGeneric|0|||||false)", 0, "", InstallControl::kNone},
      {"21 in ESD mode for another product is generic", 21, false, InstallMode::kEsd, "PHSP",
       "showErrorAlert(InitErrorIncompatibleOSGeneric|0|||||false)", 0, "", InstallControl::kNone},
      {"25 names the product", 25, false, InstallMode::kNormal, "PHSP",
       "showErrorAlert(MLMInstallInvalidArchitectureMac|0|P25|Photo Suite|||false)", 0, "P25",
       InstallControl::kNone},
      {"206 recoverable offers retry", 206, true, InstallMode::kNormal, "PHSP",
       "showErrorAlert(MLMInstallNetworkUnavailable|2|P206||||false)", 0, "P206", InstallControl::kNone},
      {"212 recoverable asks for the proxy credentials", 212, true, InstallMode::kNormal, "PHSP", "showProxyAlert()",
       212, "", InstallControl::kAwaitingDecision},
      {"212 not recoverable", 212, false, InstallMode::kNormal, "PHSP",
       "showErrorAlert(MLMInstallDownloadResumableErr|0|P212||||false)", 0, "P212", InstallControl::kNone},
      {"72 shares the key of the other failed library check", 72, false, InstallMode::kNormal, "PHSP",
       "showErrorAlert(MLMInstallFileAccessErrorInstall|0|P72||||false)", 0, "P72", InstallControl::kNone},
      {"42", 42, false, InstallMode::kNormal, "PHSP",
       "showErrorAlert(MLMInstallFileAccessErrorInstall|0|P42||||false)", 0, "P42", InstallControl::kNone},
      {"81", 81, false, InstallMode::kNormal, "PHSP",
       "showErrorAlert(InitErrorAnotherInstallerRunning|0|P81||||false)", 0, "P81", InstallControl::kNone},
      {"82 recoverable", 82, true, InstallMode::kNormal, "PHSP",
       "showErrorAlert(MLMInstallWaitOrCloseOtherInstances|2|P82||||false)", 0, "P82", InstallControl::kNone},
      {"207 recoverable", 207, true, InstallMode::kNormal, "PHSP",
       "showErrorAlert(MLMInstallDownloadServerErr|2|P207||||false)", 0, "P207", InstallControl::kNone},
      {"unknown 1", 1, false, InstallMode::kNormal, "PHSP", "showErrorAlert(InitErrorGeneric|0|P1||||false)", 0, "P1",
       InstallControl::kNone},
      {"unknown 214", 214, false, InstallMode::kNormal, "PHSP", "showErrorAlert(InitErrorGeneric|0|P214||||false)", 0,
       "P214", InstallControl::kNone},
      {"unknown 999 recoverable", 999, true, InstallMode::kNormal, "PHSP",
       "showErrorAlert(InitErrorGeneric|2|P999||||false)", 0, "P999", InstallControl::kNone},
  };
  // Code 25 takes this name as its parameter. The other rows run with the same name and must not
  // show it.
  context_.application.launchConfig.setValue("productName", "Photo Suite");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new manager for each row, so that no row starts from the alert the last one left. The
    // assignment destroys the old manager, so the context's plain pointer has to be renewed right
    // after it.
    workflow_ = std::make_unique<WorkflowManager>(context_);
    context_.manager = workflow_.get();
    ASSERT_TRUE(workflow_->initializeApplicationXML(applicationInfo));
    context_.mode = row.mode;
    context_.application.launchConfig.setValue("sapCode", row.sapCode);
    // Drops whatever the set-up showed or sent, so that the exact list of view calls and the
    // packet count below belong to handleInstallError.
    context_.view.Clear();
    context_.peer.Clear();
    // Any working state would do here. It is set so that the check below can show that an alert
    // leaves the workflow where it stood.
    record().state = WorkflowState::DOWNLOAD_AND_LOAD_HARN;

    workflow_->handleInstallError(row.code, row.recoverable);
    EXPECT_EQ(context_.view.Calls(), std::vector<std::string>{row.viewCall});
    EXPECT_EQ(record().state, WorkflowState::DOWNLOAD_AND_LOAD_HARN);
    EXPECT_EQ(record().uiAction, UIAction::kAlertShown);
    EXPECT_EQ(record().errorCode, row.errorCodeAfter);
    // Follows the recoverable flag and not the kind of prompt: the proxy prompt for 212 sets it
    // too.
    EXPECT_EQ(record().confirmQuit, row.recoverable ? 1 : 0);
    EXPECT_EQ(record().errorKey(), row.errorKey);
    EXPECT_EQ(record().installControl, row.installControl);
    // The alert's several field changes reach the other process as one packet, not as one for each
    // field.
    EXPECT_EQ(context_.peer.Count(CB_PktID_WorkflowState), 1u);
  }
  EXPECT_TRUE(logger_.Has(quil::QUIL_LOG_TRACE, kAlertLine));
  EXPECT_TRUE(logger_.Has(quil::QUIL_LOG_INFO, "Prompting for proxy credentials"));
}

// The errors are reported as recoverable, yet a silent run has nobody to press retry: it prints
// one line, goes to its end and leaves the code for the exit status.
TEST_F(WorkflowErrorsTest, ASilentRunEndsAtTheFirstErrorWithItsCode) {
  context_.SetFlag(WorkflowContext::Flag::kSilent, true);
  const struct {
    uint32_t code;
    const char* line;
    int exitStatus;
  } rows[] = {
      {81, "Installation failed with error code: 81\n", 81},
      {206, "Installation failed with error code: 206\n", 206},
      {256, "Installation failed with error code: 256\n", 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.code);
    record().state = WorkflowState::ACQUIRE_LOCKS;
    testing::internal::CaptureStdout();
    workflow_->handleInstallError(row.code, true);
    // A second error after the first. The captured output must still hold the first error's line
    // alone, and no alert may appear.
    workflow_->showError("InitErrorGeneric", 2, "P1", "", "", "", false);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), row.line);
    EXPECT_EQ(record().state, WorkflowState::TERMINATE_BRIX);
    EXPECT_EQ(record().uiAction, UIAction::kNone);
    // waitForWorkflowThread hands back the stored code, which is then fitted to an exit status:
    // 206 stays 206, 256 becomes 1.
    EXPECT_EQ(ExitStatusForErrorCode(workflow_->waitForWorkflowThread()), row.exitStatus);
  }
  EXPECT_TRUE(context_.view.Calls().empty());
  EXPECT_TRUE(context_.peer.Packets().empty());
}

TEST_F(WorkflowErrorsTest, AnAlertFromKeysNeedsConfirmationToQuitUnlessItOnlyCloses) {
  workflow_->handleInstallError(206, true);  // leaves a code and a key behind
  for (unsigned buttonKind : {0u, 1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(buttonKind);
    workflow_->showError("ProductAlreadyInstalledBody", buttonKind, "", "", "ProductAlreadyInstalledHeader", "",
                         true);
    EXPECT_EQ(record().uiAction, UIAction::kAlertShown);
    EXPECT_EQ(record().errorCode, 0u);
    // Kind 0 can only be closed, so there is nothing to confirm; kinds 1 to 4 set the flag.
    EXPECT_EQ(record().confirmQuit, buttonKind != 0 ? 1 : 0);
    // The "P206" left by the call before the loop must be gone, since this alert has no code text
    // of its own.
    EXPECT_EQ(record().errorKey(), "");
    // The last call is compared because the view still holds the earlier alerts.
    EXPECT_EQ(context_.view.Calls().back(), "showErrorAlert(ProductAlreadyInstalledBody|" +
                                                std::to_string(buttonKind) + "|||ProductAlreadyInstalledHeader||true)");
  }
}

TEST_F(WorkflowErrorsTest, LongTextsAreStoredCutBetweenCharacters) {
  std::string text;
  while (text.size() < 150) text += "\xC3\xA9";  // é: the 99-byte cut falls inside a character
  workflow_->setErrorDetail(text);
  // The long text is passed as the code text, the argument that is stored as the record's error
  // key.
  workflow_->showError("InitErrorGeneric", 0, text, "", "", "", false);
  // Each character takes two bytes, so 49 of them fill 98. Byte 99 would be the first half of the
  // 50th, which is why the cut goes back to 98.
  const std::string expected = text.substr(0, 98);
  EXPECT_EQ(record().errorDetail(), expected);
  EXPECT_EQ(record().errorKey(), expected);
  const WorkflowSharedState snapshot = record().snapshot();
  // The snapshot holds the raw arrays. Index 99 must be a terminator, which leaves at most 99
  // bytes for text.
  EXPECT_EQ(snapshot.errorDetail[99], '\0');
  EXPECT_EQ(snapshot.errorKey[99], '\0');

  workflow_->setErrorDetail("");  // an empty detail leaves the one there
  EXPECT_EQ(record().errorDetail(), expected);
}

// The system keeps only the low eight bits of an exit status, so 256 and 512 would arrive as 0 and
// read as success. Codes above 255 therefore become 1, and 255 is the last one passed on
// unchanged.
TEST(ExitStatusTest, CodesThatDoNotFitAnExitStatusEndWithOne) {
  const struct {
    uint32_t code;
    int status;
  } rows[] = {{0, 0}, {1, 1}, {81, 81}, {215, 215}, {255, 255}, {256, 1}, {512, 1}, {4294967295u, 1}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.code);
    EXPECT_EQ(ExitStatusForErrorCode(row.code), row.status);
  }
}

}  // namespace
}  // namespace workflow_test
