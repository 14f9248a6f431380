// Error reporting to the pages: an install error code turned into the page's message key, alerts built from
// keys, and the error detail.
#include <cstdio>

#include "app/launch_config.h"
#include "foundation/shared_constants.h"
#include "workflow/closing_line.h"
#include "workflow/install_errors.h"
#include "workflow/workflow_manager.h"
#include "workflow/workflow_view.h"

namespace {

constexpr char kPromptingForProxy[] = "Prompting for proxy credentials";
constexpr char kErrorCodePrefix[] = "P";
constexpr char kIncompatibleOSInEsdKey[] = "InitErrorIncompatibleOSInESD";
constexpr char kIncompatibleOSGenericKey[] = "InitErrorIncompatibleOSGeneric";

}  // namespace

// Passes an empty key, so the page's message is chosen from the code.
void WorkflowManager::handleInstallError(uint32_t errorCode, bool recoverable) {
  handleInstallError(errorCode, recoverable, "");
}

// Records the error, then takes one of three ways: a silent run prints a closing line and ends, a
// recoverable proxy error asks for credentials, and the rest goes to showError as an alert.
void WorkflowManager::handleInstallError(uint32_t errorCode, bool recoverable, const std::string& messageKey) {
  sharedState().errorCode = errorCode;
  sharedState().confirmQuit = recoverable ? 1 : 0;
  // Outlasts the shared errorCode, which showError sets back to 0.
  step_.lastReportedErrorCode = errorCode;
  if (context_.flag(WorkflowContext::Flag::kSilent)) {
    std::fputs(closing_line::SilentFailureLine(errorCode).c_str(), stdout);
    // Flushed before the state changes, since the workflow thread may end the process once it sees
    // TERMINATE_BRIX.
    std::fflush(stdout);
    sharedState().state = WorkflowState::TERMINATE_BRIX;
    return;
  }
  storeUIAction(UIAction::kAlertShown);

  // Code 42 gives "P42".
  std::string codeText = kErrorCodePrefix + std::to_string(errorCode);
  std::string key;
  std::string errorParam;
  LaunchConfig& launchConfig = context_.applicationContext().getLaunchConfig();
  // A caller's key wins over the code's own, and errorParam then stays empty.
  if (!messageKey.empty()) {
    key = messageKey;
  } else if (errorCode == install_errors::kIncompatibleOS) {
    if (context_.installMode() == InstallMode::kEsd && launchConfig.isSuiteAppSapCode()) {
      key = kIncompatibleOSInEsdKey;
      errorParam = step_.applicationsList.applicationVersion;
    } else {
      key = kIncompatibleOSGenericKey;
      // The generic message goes out without a code, so showError stores an empty error key too.
      codeText.clear();
    }
  } else {
    key = install_errors::PageKey(errorCode);
    if (errorCode == install_errors::kInvalidArchitecture) errorParam = launchConfig.getProductName();
  }

  // When not recoverable, the same code falls through to an alert with the close button.
  if (errorCode == install_errors::kProxyAuthenticationRequired && recoverable) {
    // Not an alert: the page asks for the proxy credentials and answers with UI action 1.
    sharedState().installControl = InstallControl::kAwaitingDecision;
    log(quil::QUIL_LOG_INFO, "%s", kPromptingForProxy);
    // Shown after installControl is set, so that a quick answer from the page is not overwritten.
    context_.viewMediator().showProxyAlert();
    syncWorkflowStateToPeer();
    return;
  }
  showError(key, recoverable ? alert_buttons::kRetry : alert_buttons::kClose, codeText, errorParam, "", "", false);
}

void WorkflowManager::showError(const std::string& errorType, unsigned buttonKind, const std::string& errorCode,
                                const std::string& errorParam, const std::string& errorTitle,
                                const std::string& moreInfoLink, bool appendParamsAtEnd) {
  // A silent run leaves the shared state as it was and syncs nothing.
  if (context_.flag(WorkflowContext::Flag::kSilent)) return;
  storeUIAction(UIAction::kAlertShown);
  sharedState().errorCode = 0;
  sharedState().confirmQuit = buttonKind != alert_buttons::kClose ? 1 : 0;
  sharedState().setErrorKey(errorCode);
  context_.viewMediator().showErrorAlert(errorType, buttonKind, errorCode, errorParam, errorTitle, moreInfoLink,
                                         appendParamsAtEnd);
  // Last, so that the peer gets the fields set above.
  syncWorkflowStateToPeer();
}

// Stores the text without a sync: set it before handleInstallError or showError, whose sync then
// carries it.
void WorkflowManager::setErrorDetail(const std::string& detail) { sharedState().setErrorDetail(detail); }
