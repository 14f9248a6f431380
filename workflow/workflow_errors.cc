// Error reporting to the pages: an install error code turned into the page's message key, alerts built from
// keys, the error detail, and the analytics names of error codes.
#include <cstdio>
#include <map>

#include "analytics/qelt_wrapper.h"
#include "app/launch_config.h"
#include "foundation/shared_constants.h"
#include "workflow/workflow_manager.h"
#include "workflow/workflow_view.h"

namespace {

constexpr char kInstallationFailedLine[] = "Installation failed with error code: %u\n";
constexpr char kPromptingForProxy[] = "Prompting for proxy credentials";
constexpr char kErrorCodePrefix[] = "P";
constexpr char kGenericErrorKey[] = "InitErrorGeneric";
constexpr char kIncompatibleOSInEsdKey[] = "InitErrorIncompatibleOSInESD";
constexpr char kIncompatibleOSGenericKey[] = "InitErrorIncompatibleOSGeneric";
constexpr uint32_t kIncompatibleOS = 21;
constexpr uint32_t kInvalidArchitecture = 25;
constexpr uint32_t kProxyAuthenticationRequired = 212;
constexpr unsigned kCloseButton = 0;
constexpr unsigned kRetryButton = 2;

// The page's message key of each install error code; codes not listed show kGenericErrorKey. Code 72 (the
// product installer library is not signed by the maker) shares the key of 42, the other failed library check.
const std::map<uint32_t, const char*>& ErrorKeyTable() {
  static const std::map<uint32_t, const char*> table = [] {
    std::map<uint32_t, const char*> keys;
    auto add = [&keys](std::initializer_list<uint32_t> codes, const char* key) {
      for (uint32_t code : codes) keys[code] = key;
    };
    add({22}, "InitErrorCaseSensitiveVolume");
    add({23}, "MLMInstallErrorDiskSpace");
    add({24}, "MLMInstallAdminError");
    add({kInvalidArchitecture}, "MLMInstallInvalidArchitectureMac");
    add({41, 42, 45, 46, 47, 48, 49, 72}, "MLMInstallFileAccessErrorInstall");
    add({43}, "MLMInstallFileCopyErrorInstall");
    add({44}, "MLMInstallFileCreateErrorInstall");
    add({71}, "InitErrorNetworkPath");
    add({81}, "InitErrorAnotherInstallerRunning");
    add({82, 83}, "MLMInstallWaitOrCloseOtherInstances");
    add({84, 85}, "MLMInstallWaitOrCloseOtherInstancesNotifier");
    add({86}, "MLMInstallWaitOrCloseOtherInstancesMLMC");
    add({87}, "MLMInstallAnotherMSIRunning");
    add({88}, "MLMInstallMorvaDetecPluginLoaded");
    add({201, 210, 211, 213}, "MLMInstallErrorDownloadError");
    add({202}, "MLMDownloadExtractionError");
    add({204}, "MLMInstallFileAccessError");
    add({205}, "MLMInstallSegmentValidationFailed");
    add({206}, "MLMInstallNetworkUnavailable");
    add({207}, "MLMInstallDownloadServerErr");
    add({208}, "MLMInstallDownloadDiskSpaceErr");
    add({209}, "MLMInstallDownloadPermisionErr");
    add({kProxyAuthenticationRequired}, "MLMInstallDownloadResumableErr");
    return keys;
  }();
  return table;
}

}  // namespace

void WorkflowManager::handleInstallError(uint32_t errorCode, bool recoverable) {
  handleInstallError(errorCode, recoverable, "");
}

void WorkflowManager::handleInstallError(uint32_t errorCode, bool recoverable, const std::string& messageKey) {
  sharedState_.errorCode = errorCode;
  sharedState_.confirmQuit = recoverable ? 1 : 0;
  lastReportedErrorCode_ = errorCode;
  if (context_.flag(WorkflowContext::Flag::kSilent)) {
    std::printf(kInstallationFailedLine, errorCode);
    std::fflush(stdout);
    sharedState_.state = WorkflowState::TERMINATE_BRIX;
    return;
  }
  storeUIAction(UIAction::kAlertShown);

  std::string codeText = kErrorCodePrefix + std::to_string(errorCode);
  std::string key = kGenericErrorKey;
  std::string errorParam;
  LaunchConfig& launchConfig = context_.applicationContext().getLaunchConfig();
  if (!messageKey.empty()) {
    key = messageKey;
  } else if (errorCode == kIncompatibleOS) {
    if (context_.installMode() == InstallMode::kEsd && launchConfig.isSuiteAppSapCode()) {
      key = kIncompatibleOSInEsdKey;
      errorParam = applicationsList_.applicationVersion;
    } else {
      key = kIncompatibleOSGenericKey;
      codeText.clear();
    }
  } else if (const auto found = ErrorKeyTable().find(errorCode); found != ErrorKeyTable().end()) {
    key = found->second;
    if (errorCode == kInvalidArchitecture) errorParam = launchConfig.getProductName();
  }

  if (errorCode == kProxyAuthenticationRequired && recoverable) {
    // Not an alert: the page asks for the proxy credentials and answers with UI action 1.
    sharedState_.installControl = InstallControl::kAwaitingDecision;
    log(quil::QUIL_LOG_INFO, "%s", kPromptingForProxy);
    context_.viewMediator().showProxyAlert();
    syncWorkflowStateToPeer();
    return;
  }
  showError(key, recoverable ? kRetryButton : kCloseButton, codeText, errorParam, "", "", false);
}

void WorkflowManager::showError(const std::string& errorType, unsigned buttonKind, const std::string& errorCode,
                                const std::string& errorParam, const std::string& errorTitle,
                                const std::string& moreInfoLink, bool appendParamsAtEnd) {
  if (context_.flag(WorkflowContext::Flag::kSilent)) return;
  storeUIAction(UIAction::kAlertShown);
  sharedState_.errorCode = 0;
  sharedState_.confirmQuit = buttonKind != kCloseButton ? 1 : 0;
  sharedState_.setErrorKey(errorCode);
  context_.viewMediator().showErrorAlert(errorType, buttonKind, errorCode, errorParam, errorTitle, moreInfoLink,
                                         appendParamsAtEnd);
  syncWorkflowStateToPeer();
}

void WorkflowManager::setErrorDetail(const std::string& detail) { sharedState_.setErrorDetail(detail); }

std::string WorkflowManager::getErrorCodeName(uint32_t errorCode) {
  const std::map<int32_t, std::string>& names = QELTWrapper::getInstance()->harnStatusNames;
  const auto found = names.find(static_cast<int32_t>(errorCode));
  return found == names.end() ? std::to_string(errorCode) : found->second;
}
